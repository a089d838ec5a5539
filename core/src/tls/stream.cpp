// The TLS stream: the library works on memory buffers, and these coroutines move the bytes
// between them and the socket, so TLS never blocks and any wait can be cancelled.
#include <algorithm>
#include <climits>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "sivex/core/await.hpp"
#include "sivex/core/tls.hpp"
#include "wolf.hpp"

namespace asio = boost::asio;
using boost::system::error_code;

namespace sivex::tls {
namespace {

// One whole TLS record per socket read.
constexpr std::size_t kInputBuffer = 16 * 1024 + 512;

std::string hex(const unsigned char* p, std::size_t n) {
    std::string out;
    out.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) fmt::format_to(std::back_inserter(out), "{:02x}", p[i]);
    return out;
}

const char* tls13_label(int id) {
    switch (id) {
        case CLIENT_EARLY_TRAFFIC_SECRET: return "CLIENT_EARLY_TRAFFIC_SECRET";
        case CLIENT_HANDSHAKE_TRAFFIC_SECRET: return "CLIENT_HANDSHAKE_TRAFFIC_SECRET";
        case SERVER_HANDSHAKE_TRAFFIC_SECRET: return "SERVER_HANDSHAKE_TRAFFIC_SECRET";
        case CLIENT_TRAFFIC_SECRET: return "CLIENT_TRAFFIC_SECRET_0";
        case SERVER_TRAFFIC_SECRET: return "SERVER_TRAFFIC_SECRET_0";
        case EARLY_EXPORTER_SECRET: return "EARLY_EXPORTER_SECRET";
        case EXPORTER_SECRET: return "EXPORTER_SECRET";
        default: return nullptr;
    }
}

asio::awaitable<bool> cancelled() {
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

Stream::Stream(std::shared_ptr<Context> context, asio::ip::tcp::socket socket)
    : context_(std::move(context)),
      socket_(std::move(socket)),
      in_(kInputBuffer),
      flushed_(socket_.get_executor(), asio::steady_timer::time_point::max()) {
    ssl_ = wolfSSL_new(context_->native());
    if (!ssl_) return;  // every operation then fails
    wolfSSL_SSLSetIORecv(ssl_, &Stream::on_receive);
    wolfSSL_SSLSetIOSend(ssl_, &Stream::on_send);
    wolfSSL_SetIOReadCtx(ssl_, this);
    wolfSSL_SetIOWriteCtx(ssl_, this);
}

void Stream::enable_key_log(KeyLogFn fn) {
    if (!ssl_) return;
    key_log_ = fn;
    wolfSSL_set_tls13_secret_cb(ssl_, &Stream::on_tls13_secret, this);
}

Stream::~Stream() {
    if (ssl_) wolfSSL_free(ssl_);
}

Result<void> Stream::set_server_name(const std::string& host) {
    if (!ssl_) return fail("tls session");
    error_code ec;
    asio::ip::make_address(host, ec);
    name_is_ip_ = !ec;
    // SNI carries names only; the certificate check takes either.
    if (ec && wolfSSL_UseSNI(ssl_, WOLFSSL_SNI_HOST_NAME, host.data(), static_cast<unsigned short>(host.size())) !=
                  WOLFSSL_SUCCESS)
        return fail("server name");
    if (wolfSSL_check_domain_name(ssl_, host.c_str()) != WOLFSSL_SUCCESS) return fail("server name");
    return {};
}

Result<void> Stream::offer_alpn(std::string_view protocol) {
    std::string name(protocol);
    if (!ssl_ || wolfSSL_UseALPN(ssl_, name.data(), static_cast<unsigned>(name.size()),
                                 WOLFSSL_ALPN_CONTINUE_ON_MISMATCH) != WOLFSSL_SUCCESS)
        return fail("alpn");
    return {};
}

std::string Stream::alpn_selected() const {
    char* name = nullptr;
    unsigned short size = 0;
    if (!ssl_ || wolfSSL_ALPN_GetProtocol(ssl_, &name, &size) != WOLFSSL_SUCCESS || !name) return {};
    return std::string(name, size);
}

std::string Stream::cipher_suite() const {
    const char* name = ssl_ ? wolfSSL_get_cipher_name(ssl_) : nullptr;
    return name ? name : "";
}

void Stream::close() {
    error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
}

int Stream::on_receive(WOLFSSL*, char* buf, int size, void* self) {
    auto* s = static_cast<Stream*>(self);
    std::size_t have = s->in_end_ - s->in_begin_;
    if (have == 0) return s->in_closed_ ? WOLFSSL_CBIO_ERR_CONN_CLOSE : WOLFSSL_CBIO_ERR_WANT_READ;
    std::size_t n = std::min(have, static_cast<std::size_t>(size));
    std::memcpy(buf, s->in_.data() + s->in_begin_, n);
    s->in_begin_ += n;
    return static_cast<int>(n);
}

int Stream::on_send(WOLFSSL*, char* buf, int size, void* self) {
    auto* s = static_cast<Stream*>(self);
    s->out_.insert(s->out_.end(), buf, buf + size);
    return size;
}

int Stream::on_tls13_secret(WOLFSSL* ssl, int id, const unsigned char* secret, int size, void* self) {
    auto* s = static_cast<Stream*>(self);
    const char* label = tls13_label(id);
    unsigned char random[32];
    std::size_t n = wolfSSL_get_client_random(ssl, random, sizeof random);
    if (label && n == sizeof random)
        s->key_log_(fmt::format("{} {} {}", label, hex(random, n), hex(secret, static_cast<std::size_t>(size))));
    return 0;
}

error_code Stream::error_of(int ret) const {
    int err = wolfSSL_get_error(ssl_, ret);
    // The library words every name check as a host name's; an address deserves its own reason.
    if (err == DOMAIN_NAME_MISMATCH && name_is_ip_) err = IPADDR_MISMATCH;
    switch (err) {
        case WOLFSSL_ERROR_ZERO_RETURN: return asio::error::eof;  // close_notify
        case SOCKET_PEER_CLOSED_E:
        case WOLFSSL_ERROR_SYSCALL: return stream_truncated();
        default: return {err, category()};
    }
}

asio::awaitable<error_code> Stream::flush() {
    while (flushing_) {
        co_await flushed_.async_wait(use_tuple);
        if (co_await cancelled()) co_return asio::error::operation_aborted;
    }
    if (broken_) co_return broken_;
    flushing_ = true;
    while (!out_.empty() && !broken_) {
        // Records the library queues meanwhile go to out_, never into the buffer being sent.
        sending_.swap(out_);
        auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(sending_), use_tuple);
        sending_.clear();
        // A record sent in part cannot be resumed: the stream is unusable from here on.
        if (ec) broken_ = ec;
    }
    flushing_ = false;
    flushed_.cancel();
    co_return broken_;
}

asio::awaitable<error_code> Stream::fill() {
    in_begin_ = in_end_ = 0;  // the library takes everything before it asks again
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(in_), use_tuple);
    if (ec == asio::error::eof) {
        in_closed_ = true;  // the library tells a clean close from a truncation
        co_return error_code{};
    }
    if (ec) co_return ec;
    in_end_ = n;
    co_return error_code{};
}

asio::awaitable<error_code> Stream::handshake() {
    if (!ssl_) co_return error_code{MEMORY_E, category()};
    while (true) {
        int r = wolfSSL_connect(ssl_);
        error_code fec = co_await flush();
        if (r == WOLFSSL_SUCCESS) {
            co_return fec;
        }
        if (wolfSSL_get_error(ssl_, r) != WOLFSSL_ERROR_WANT_READ) {
            // The alert telling the server why has been sent; the reason is ours.
            co_return error_of(r);
        }
        if (fec) co_return fec;
        if (in_closed_) co_return stream_truncated();
        error_code rec = co_await fill();
        if (rec) co_return rec;
    }
}

asio::awaitable<std::pair<error_code, std::size_t>> Stream::read_some(asio::mutable_buffer buf) {
    if (!ssl_) co_return std::pair{error_code{MEMORY_E, category()}, std::size_t{0}};
    if (buf.size() == 0) co_return std::pair{error_code{}, std::size_t{0}};
    int want = static_cast<int>(std::min<std::size_t>(buf.size(), INT_MAX));
    while (true) {
        int r = wolfSSL_read(ssl_, buf.data(), want);
        // Reading may answer the server (a key update). When a writer is sending, its flush sends
        // this next; waiting for that flush here could deadlock: it may need the server to drain,
        // and the server may be waiting for this reader to drain it first.
        if (!out_.empty() && !flushing_) {
            error_code fec = co_await flush();
            if (fec) co_return std::pair{fec, std::size_t{0}};
        }
        if (r > 0) co_return std::pair{error_code{}, static_cast<std::size_t>(r)};
        if (wolfSSL_get_error(ssl_, r) != WOLFSSL_ERROR_WANT_READ) co_return std::pair{error_of(r), std::size_t{0}};
        if (in_closed_) co_return std::pair{stream_truncated(), std::size_t{0}};
        error_code rec = co_await fill();
        if (rec) co_return std::pair{rec, std::size_t{0}};
    }
}

asio::awaitable<std::pair<error_code, std::size_t>> Stream::write(asio::const_buffer buf) {
    if (!ssl_) co_return std::pair{error_code{MEMORY_E, category()}, std::size_t{0}};
    if (broken_) co_return std::pair{broken_, std::size_t{0}};
    if (buf.size() == 0) co_return std::pair{error_code{}, std::size_t{0}};
    if (buf.size() > INT_MAX) co_return std::pair{error_code{asio::error::message_size}, std::size_t{0}};
    // The send callback takes everything, so the library never stops half way.
    int r = wolfSSL_write(ssl_, buf.data(), static_cast<int>(buf.size()));
    if (r <= 0) co_return std::pair{error_of(r), std::size_t{0}};
    error_code fec = co_await flush();
    if (fec) co_return std::pair{fec, std::size_t{0}};
    co_return std::pair{error_code{}, buf.size()};
}

}  // namespace sivex::tls
