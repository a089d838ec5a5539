// TCP and TLS transports, connected within a deadline.
#include "transport.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "sivex/core/await.hpp"
#include "sivex/core/tls.hpp"
#include "sivex/core/tls_roots.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace sivex::mgmt::grpc {
namespace {


// Plain TCP transport. Each read and write returns its error code inside the pair instead of
// throwing, so the caller's loops check ec themselves.
class TcpTransport final : public Transport {
public:
    explicit TcpTransport(tcp::socket s) : socket_(std::move(s)) {}
    asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_some(asio::mutable_buffer buf) override {
        auto [ec, n] = co_await socket_.async_read_some(buf, use_tuple);
        co_return std::pair{ec, n};
    }
    asio::awaitable<std::pair<boost::system::error_code, std::size_t>> write(asio::const_buffer buf) override {
        // async_write completes only when the whole buffer is sent or an error occurs. read_some,
        // by contrast, may return fewer bytes than requested.
        auto [ec, n] = co_await asio::async_write(socket_, buf, use_tuple);
        co_return std::pair{ec, n};
    }
    // Errors are ignored because close can run on a socket that has already failed or been shut
    // down. Shutdown comes first so both directions end before the descriptor is released.
    void close() override {
        boost::system::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
    }

private:
    tcp::socket socket_;
};

// TLS over an owned TCP socket. stream() is exposed so connect_now can set SNI and ALPN before the
// handshake.
class TlsTransport final : public Transport {
public:
    TlsTransport(std::shared_ptr<tls::Context> context, tcp::socket s) : stream_(std::move(context), std::move(s)) {}
    tls::Stream& stream() { return stream_; }
    asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_some(asio::mutable_buffer buf) override {
        co_return co_await stream_.read_some(buf);
    }
    asio::awaitable<std::pair<boost::system::error_code, std::size_t>> write(asio::const_buffer buf) override {
        co_return co_await stream_.write(buf);
    }
    // TLS sends no close_notify: the peer learns from the TCP close, and nothing waits on it.
    void close() override { stream_.close(); }

private:
    tls::Stream stream_;
};

// Connect (and handshake) with errors as values, so the deadline's race can end on either branch.
asio::awaitable<Result<std::unique_ptr<Transport>>> connect_now(ServiceUrl url, std::string extra_roots) {
    // https defaults to port 443 and http to 80, unless the URL names a port.
    auto ex = co_await asio::this_coro::executor;
    bool tls = url.scheme == "https";
    std::uint16_t port = url.port.value_or(tls ? 443 : 80);
    tcp::resolver resolver(ex);
    auto [rec, endpoints] = co_await resolver.async_resolve(url.host, std::to_string(port), use_tuple);
    if (rec) co_return fail(Error::from_error_code(rec).context(fmt::format("dns error for {}", url.host)));
    tcp::socket socket(ex);
    // async_connect tries each resolved endpoint in turn and reports an error only if every
    // attempt fails.
    auto [cec, ep] = co_await asio::async_connect(socket, endpoints, use_tuple);
    if (cec) co_return fail(Error::from_error_code(cec).context(fmt::format("tcp connect to {}:{}", url.host, port)));
    // Disabling Nagle lets small HTTP/2 frames, such as PINGs and window updates, leave at once
    // instead of waiting to coalesce.
    socket.set_option(tcp::no_delay(true));
    if (!tls) co_return std::make_unique<TcpTransport>(std::move(socket));

    // Only the compiled-in roots (and a test build's extras), never the host's store.
    auto ctx = tls::trusted_context(extra_roots);
    if (!ctx) co_return fail(ctx.error());
    auto t = std::make_unique<TlsTransport>(*ctx, std::move(socket));
    // SNI and ALPN travel in the handshake's first message, so they must be set before handshake()
    // runs.
    if (auto r = t->stream().set_server_name(url.host); !r) co_return fail(r.error());
    if (auto r = t->stream().offer_alpn("h2"); !r) co_return fail(r.error());
    auto hec = co_await t->stream().handshake();
    if (hec) co_return fail(Error(tls::error_text(hec), "io").context("tls handshake"));
    std::string proto = t->stream().alpn_selected();
    // An empty ALPN result is accepted, and the session proceeds as h2. Only an explicit choice of
    // another protocol fails.
    if (!proto.empty() && proto != "h2") co_return fail("server selected a protocol other than h2");
    co_return std::unique_ptr<Transport>(std::move(t));
}

}  // namespace

// The scheme is validated before any network work, so "ftp" or an empty scheme fails without
// resolving the host.
asio::awaitable<Result<std::unique_ptr<Transport>>> open_transport(const ServiceUrl& url,
                                                                   const TransportOptions& options) {
    if (url.scheme.empty()) co_return fail("missing scheme");
    if (url.scheme != "http" && url.scheme != "https") co_return fail(fmt::format("unsupported scheme {}", url.scheme));
    // The || race cancels whichever branch loses. If the timer wins, index 1 is reported as a
    // timeout: a 3000 ms limit gives "connection timed out after 3000ms". Otherwise, connect_now's
    // own success or error is returned unchanged.
    auto outcome = co_await (connect_now(url, options.extra_roots_pem) || sleep_for(options.connect_timeout));
    if (outcome.index() == 1)
        co_return fail(Error(fmt::format("connection timed out after {}ms", options.connect_timeout.count()), "io"));
    co_return std::move(std::get<0>(outcome));
}

}  // namespace sivex::mgmt::grpc
