// The HTTPS client for identity-provider endpoints: one TLS connection, one form POST, the reply
// read by ReplyReader. Certificates are always verified, against the compiled-in roots and the
// host's certificate store.
#include <array>
#include <cstdlib>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "sivex/core/await.hpp"
#include "sivex/core/tls.hpp"
#include "sivex/core/tls_roots.hpp"
#include "sivex/mgmt/oauth.hpp"

namespace sivex::mgmt::oauth {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

// The connect bound covers name resolution and the TCP connect only; the request bound, used by
// post_form, covers the whole exchange, connect included.
constexpr std::chrono::seconds kConnectBound{10};
constexpr std::chrono::seconds kRequestBound{30};

// Bundles and hashed directories of the common Linux and BSD layouts, after the two variables.
constexpr std::array kBundleFiles = {
    "/etc/ssl/certs/ca-certificates.crt",                 // Debian, OpenWrt, Alpine
    "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // RHEL 7+
    "/etc/ssl/ca-bundle.pem",                             // openSUSE
    "/etc/ssl/cert.pem",                                  // Alpine, macOS, OpenBSD
    "/usr/local/share/certs/ca-root-nss.crt",             // FreeBSD
};
constexpr std::array kBundleDirs = {"/etc/ssl/certs", "/etc/pki/tls/certs"};

// The store is gathered per request so a certificate installed while `up` runs is seen;
// unreadable or missing files are expected and ignored.
void add_system_roots(tls::Context& context) {
    // Each environment variable is honoured only when set and non-empty, and every fixed path
    // below is tried whether or not an earlier one added anything.
    if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f) context.add_roots_file(f);
    if (const char* d = std::getenv("SSL_CERT_DIR"); d && *d) context.add_roots_dir(d);
    for (const char* f : kBundleFiles) context.add_roots_file(f);
    for (const char* d : kBundleDirs) context.add_roots_dir(d);
}

// No key log is enabled: SSLKEYLOGFILE has no effect on this client.
Result<std::shared_ptr<tls::Context>> make_context() {
    // The compiled-in roots are required, so failing to add them fails the request; the system
    // store only adds to them.
    auto context = tls::Context::client();
    if (!context) return fail(context.error());
    if (auto r = tls::add_compiled_roots(**context); !r) return fail(r.error());
    add_system_roots(**context);
    return context;
}

// Checks host name syntax: at most 253 characters, labels of 1 to 63 letters, digits, '-' or '_'.
// "a..b" and ".a" fail on the empty label, while a single trailing dot as in "a.b." passes.
bool valid_dns_name(std::string_view host) {
    if (host.empty() || host.size() > 253) return false;
    std::size_t label = 0;
    for (char c : host) {
        if (c == '.') {
            if (label == 0) return false;
            label = 0;
            continue;
        }
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok || ++label > 63) return false;
    }
    return true;
}

asio::awaitable<Result<tcp::socket>> connect_tcp(std::string host, std::uint16_t port) {
    auto ex = co_await asio::this_coro::executor;
    tcp::resolver resolver(ex);
    std::string context = fmt::format("tcp connect {}:{}", host, port);
    // A resolve error and an empty result both fail, each tagged with "tcp connect host:port".
    auto [rec, endpoints] = co_await resolver.async_resolve(host, std::to_string(port), use_tuple);
    if (rec) co_return fail(Error::from_error_code(rec).context(context));
    if (endpoints.empty()) co_return fail(Error("could not resolve to any address").context(context));
    tcp::socket socket(ex);
    // async_connect tries the resolved endpoints in turn and succeeds with the first that accepts.
    auto [cec, ep] = co_await asio::async_connect(socket, endpoints, use_tuple);
    if (cec) co_return fail(Error::from_error_code(cec).context(context));
    co_return std::move(socket);
}

// A peer that drops the connection during the handshake is reported with the fixed text "tls
// handshake eof" instead of the library's message.
std::string handshake_error(const boost::system::error_code& ec) {
    if (tls::closed_by_peer(ec)) return "tls handshake eof";
    return tls::error_text(ec);
}

}  // namespace

// Steps run in a fixed order: split the URL, build the trust context, check the host, connect,
// handshake, write one request, then read until ReplyReader reports the reply complete or the peer
// closes. Each failure returns at once, with no retry.
asio::awaitable<Result<Reply>> https_post_form(std::string url, std::string body) {
    auto target = split_url(url);
    if (!target) co_return fail(target.error());
    auto ctx = make_context();
    if (!ctx) co_return fail(ctx.error());
    boost::system::error_code ip_ec;
    // An IP literal skips the DNS-name check; any other host must pass valid_dns_name before a
    // connection is attempted.
    asio::ip::make_address(target->host, ip_ec);
    bool is_ip = !ip_ec;
    if (!is_ip && !valid_dns_name(target->host)) co_return fail("invalid server name");

    // The connect races the timer: index 1 means the sleep finished first and the connect
    // coroutine was cancelled.
    auto connected = co_await (connect_tcp(target->host, target->port) || sleep_for(kConnectBound));
    if (connected.index() == 1)
        co_return fail(fmt::format("tcp connect to {}:{} timed out", target->host, target->port));
    auto socket = std::move(std::get<0>(connected));
    if (!socket) co_return fail(socket.error());

    tls::Stream stream(*ctx, std::move(*socket));
    // The host name is set on the stream before the handshake so that the handshake carries it.
    if (auto r = stream.set_server_name(target->host); !r) co_return fail("invalid server name");
    auto hec = co_await stream.handshake();
    if (hec) co_return fail(Error(handshake_error(hec)).context("tls handshake"));

    // Connection: close lets the end of the stream delimit a reply that has neither Content-Length
    // nor chunked encoding.
    std::string request = fmt::format(
        "POST {} HTTP/1.1\r\nHost: {}\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        "Content-Length: {}\r\nAccept: application/json\r\nConnection: close\r\n\r\n{}",
        target->path, target->host, body.size(), body);
    auto [wec, wn] = co_await stream.write(asio::buffer(request));
    if (wec) co_return fail(Error::from_error_code(wec));

    ReplyReader reader;
    std::array<char, ReplyReader::kReadPiece> piece;
    for (;;) {
        auto [rec, n] = co_await stream.read_some(asio::buffer(piece));
        // Bytes that arrive together with an error are fed first; only an empty read carrying an
        // error leaves the loop here.
        if (n == 0 && rec) {
            // A peer that closes without close_notify ends the stream like a clean close.
            if (tls::closed_by_peer(rec)) break;
            co_return fail(Error::from_error_code(rec));
        }
        auto done = reader.feed(std::string_view(piece.data(), n));
        if (!done) co_return fail(done.error());
        // true means the body is complete or over its cap, so no further read is needed.
        if (*done) break;
    }
    // finish also runs after an early close, and then fails only if the headers never arrived.
    co_return reader.finish();
}

// The whole post, connect and handshake included, races the bound; on timeout the post is
// cancelled and the error names the URL and the bound in seconds.
asio::awaitable<Result<Reply>> post_form_within(std::string url, std::string body, std::chrono::seconds bound) {
    auto outcome = co_await (https_post_form(url, std::move(body)) || sleep_for(bound));
    if (outcome.index() == 1) co_return fail(fmt::format("request to {} timed out after {}s", url, bound.count()));
    co_return std::move(std::get<0>(outcome));
}

// Fixes the bound at kRequestBound, so a timeout reads "... timed out after 30s".
asio::awaitable<Result<Reply>> post_form(std::string url, std::string body) {
    auto r = co_await post_form_within(std::move(url), std::move(body), kRequestBound);
    co_return r;
}

}  // namespace sivex::mgmt::oauth
