// The one TLS client every connection of the program uses (management, signal, relay, OAuth):
// TLS 1.2 or 1.3 over a connected TCP socket, the server's certificate always verified.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "sivex/core/error.hpp"

struct WOLFSSL;
struct WOLFSSL_CTX;

namespace sivex::tls {

// TLS failures as error codes; the value is the TLS library's own error number.
const boost::system::error_category& category();
// The peer closed TCP without a TLS close_notify (a clean close is asio::error::eof).
boost::system::error_code stream_truncated();
// The peer ended the connection, cleanly or not: the two ends every client here treats alike.
bool closed_by_peer(const boost::system::error_code& ec);
// True for a certificate the server presented and we refused.
bool is_verify_failure(const boost::system::error_code& ec);
// The text a failed TLS step reports: the TLS reason, or the socket's error as the OS words it.
std::string error_text(const boost::system::error_code& ec);

// Whether AES-GCM runs on the CPU's own instructions here; when not, clients offer
// ChaCha20-Poly1305 first, which is several times faster in software.
bool aes_in_hardware();

// Trusted roots and protocol settings shared by the streams made from it.
class Context {
public:
    // A client context: TLS 1.2 and 1.3, peer verification on, no roots yet.
    static Result<std::shared_ptr<Context>> client();
    ~Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    // One DER certificate; refused when it does not parse. An expired root is kept: the chain
    // check judges dates.
    Result<void> add_root_der(std::span<const std::uint8_t> der);
    // Every certificate in PEM text (a bad block costs only itself); the number added.
    std::size_t add_roots_pem(std::string_view pem);
    // A PEM bundle file, or a hashed certificate directory; the number added (0 when unreadable).
    std::size_t add_roots_file(const std::string& path);
    std::size_t add_roots_dir(const std::string& path);

    WOLFSSL_CTX* native() const { return ctx_; }

private:
    explicit Context(WOLFSSL_CTX* ctx) : ctx_(ctx) {}
    WOLFSSL_CTX* ctx_;
};

// A TLS client stream over a connected TCP socket. One read and one write may be in flight at the
// same time (a reader task and a writer task); each is a coroutine, cancelled like any asio wait.
class Stream {
public:
    Stream(std::shared_ptr<Context> context, boost::asio::ip::tcp::socket socket);
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // The name the certificate must carry: a DNS name (also sent as SNI) or an IP address.
    Result<void> set_server_name(const std::string& host);
    // Hands this session's TLS 1.3 secrets to fn, one NSS key-log line at a time (before the
    // handshake). TLS 1.2 sessions log nothing: the library keeps their master secret private.
    using KeyLogFn = void (*)(std::string_view line);
    void enable_key_log(KeyLogFn fn);
    // Offers one application protocol (ALPN); a server that picks none is accepted.
    Result<void> offer_alpn(std::string_view protocol);

    boost::asio::awaitable<boost::system::error_code> handshake();
    boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_some(boost::asio::mutable_buffer buf);
    // Writes all of buf.
    boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> write(boost::asio::const_buffer buf);

    // The protocol the server selected, empty when none.
    std::string alpn_selected() const;
    // The cipher suite the handshake settled on, in the TLS library's naming (after the handshake).
    std::string cipher_suite() const;
    // Ends the connection at the TCP level without a close_notify.
    void close();

    boost::asio::ip::tcp::socket& socket() { return socket_; }

private:
    static int on_receive(WOLFSSL* ssl, char* buf, int size, void* self);
    static int on_send(WOLFSSL* ssl, char* buf, int size, void* self);
    static int on_tls13_secret(WOLFSSL* ssl, int id, const unsigned char* secret, int size, void* self);
    // Sends what the TLS library queued; only one coroutine sends at a time, others wait for it.
    boost::asio::awaitable<boost::system::error_code> flush();
    // Reads more ciphertext from the socket for the TLS library.
    boost::asio::awaitable<boost::system::error_code> fill();
    boost::system::error_code error_of(int ret) const;

    std::shared_ptr<Context> context_;
    boost::asio::ip::tcp::socket socket_;
    WOLFSSL* ssl_ = nullptr;
    KeyLogFn key_log_ = nullptr;
    bool name_is_ip_ = false;  // the certificate must carry an IP address, not a DNS name

    std::vector<std::uint8_t> in_;
    std::size_t in_begin_ = 0;
    std::size_t in_end_ = 0;
    bool in_closed_ = false;

    std::vector<std::uint8_t> out_;      // queued by the TLS library
    std::vector<std::uint8_t> sending_;  // on its way to the socket
    bool flushing_ = false;
    boost::system::error_code broken_;  // a failed send: nothing more can go out
    boost::asio::steady_timer flushed_;  // wakes coroutines waiting for another one's flush
};

}  // namespace sivex::tls
