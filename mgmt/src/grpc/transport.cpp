// TCP and TLS transports, connected within a deadline.
#include "transport.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include "sivex/mgmt/roots.hpp"

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace sivex::mgmt::grpc {
namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Reads, writes and close are the same over either stream; only how it is built differs.
template <class Stream>
class StreamTransport : public Transport {
public:
    template <class... Args>
    explicit StreamTransport(Args&&... args) : stream_(std::forward<Args>(args)...) {}
    Stream& stream() { return stream_; }
    asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_some(asio::mutable_buffer buf) override {
        auto [ec, n] = co_await stream_.async_read_some(buf, use_tuple);
        co_return std::pair{ec, n};
    }
    asio::awaitable<std::pair<boost::system::error_code, std::size_t>> write(asio::const_buffer buf) override {
        auto [ec, n] = co_await asio::async_write(stream_, buf, use_tuple);
        co_return std::pair{ec, n};
    }
    void close() override {
        // TLS sends no close_notify: the peer learns from the TCP close, and nothing waits on it.
        boost::system::error_code ignored;
        stream_.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.lowest_layer().close(ignored);
    }

private:
    Stream stream_;
};

using TcpTransport = StreamTransport<tcp::socket>;

// The context outlives the stream made from it: as the first base it is built before the stream
// and destroyed after it.
struct TlsContextOwner {
    std::shared_ptr<ssl::context> ctx;
};

class TlsTransport final : private TlsContextOwner, public StreamTransport<ssl::stream<tcp::socket>> {
public:
    TlsTransport(std::shared_ptr<ssl::context> context, tcp::socket s)
        : TlsContextOwner{std::move(context)}, StreamTransport(std::move(s), *ctx) {}
};

std::string ssl_error_text(const boost::system::error_code& ec) {
    std::string text = ec.message();
    if (ec.category() == asio::error::get_ssl_category()) {
        // Verification failures carry their reason only in OpenSSL's verify result; the message
        // alone says "certificate verify failed".
        return text;
    }
    return Error::from_error_code(ec).message();
}

Result<std::shared_ptr<ssl::context>> make_tls_context(const std::string& extra_roots) {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    SSL_CTX* native = ctx->native_handle();
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION);
    // Only the compiled-in roots, never the host's store.
    X509_STORE* store = X509_STORE_new();
    SSL_CTX_set_cert_store(native, store);
    if (auto r = add_compiled_roots(store, extra_roots); !r) return fail(r.error());
    ctx->set_verify_mode(ssl::verify_peer);
    static const unsigned char alpn[] = {2, 'h', '2'};
    SSL_CTX_set_alpn_protos(native, alpn, sizeof alpn);
    return ctx;
}

// Connect (and handshake) with errors as values, so the deadline's race can end on either branch.
asio::awaitable<Result<std::unique_ptr<Transport>>> connect_now(ServiceUrl url, std::string extra_roots) {
    auto ex = co_await asio::this_coro::executor;
    bool tls = url.scheme == "https";
    std::uint16_t port = url.port.value_or(tls ? 443 : 80);
    tcp::resolver resolver(ex);
    auto [rec, endpoints] = co_await resolver.async_resolve(url.host, std::to_string(port), use_tuple);
    if (rec) co_return fail(Error::from_error_code(rec).context(fmt::format("dns error for {}", url.host)));
    tcp::socket socket(ex);
    auto [cec, ep] = co_await asio::async_connect(socket, endpoints, use_tuple);
    if (cec) co_return fail(Error::from_error_code(cec).context(fmt::format("tcp connect to {}:{}", url.host, port)));
    socket.set_option(tcp::no_delay(true));
    if (!tls) co_return std::make_unique<TcpTransport>(std::move(socket));

    auto ctx = make_tls_context(extra_roots);
    if (!ctx) co_return fail(ctx.error());
    auto t = std::make_unique<TlsTransport>(*ctx, std::move(socket));
    SSL* ssl_handle = t->stream().native_handle();
    boost::system::error_code ip_ec;
    asio::ip::make_address(url.host, ip_ec);
    if (ip_ec) SSL_set_tlsext_host_name(ssl_handle, url.host.c_str());  // SNI for names only
    t->stream().set_verify_callback(ssl::host_name_verification(url.host));
    auto [hec] = co_await t->stream().async_handshake(ssl::stream_base::client, use_tuple);
    if (hec) {
        std::string reason = ssl_error_text(hec);
        long vr = SSL_get_verify_result(ssl_handle);
        if (vr != X509_V_OK) reason += fmt::format(" ({})", X509_verify_cert_error_string(vr));
        co_return fail(Error(reason, "io").context("tls handshake"));
    }
    const unsigned char* proto = nullptr;
    unsigned proto_len = 0;
    SSL_get0_alpn_selected(ssl_handle, &proto, &proto_len);
    if (proto_len != 0 && std::string_view(reinterpret_cast<const char*>(proto), proto_len) != "h2")
        co_return fail("server selected a protocol other than h2");
    co_return std::unique_ptr<Transport>(std::move(t));
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(use_tuple);
}

}  // namespace

asio::awaitable<Result<std::unique_ptr<Transport>>> open_transport(const ServiceUrl& url,
                                                                   const TransportOptions& options) {
    if (url.scheme.empty()) co_return fail("missing scheme");
    if (url.scheme != "http" && url.scheme != "https") co_return fail(fmt::format("unsupported scheme {}", url.scheme));
    auto outcome = co_await (connect_now(url, options.extra_roots_pem) || sleep_for(options.connect_timeout));
    if (outcome.index() == 1)
        co_return fail(Error(fmt::format("connection timed out after {}ms", options.connect_timeout.count()), "io"));
    co_return std::move(std::get<0>(outcome));
}

}  // namespace sivex::mgmt::grpc
