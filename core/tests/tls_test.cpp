// The TLS client stream against an OpenSSL server on the same io_context: certificate checks,
// protocol versions, ALPN, bulk and concurrent data, the ways a connection ends, cancellation
// and the key log.
#include <openssl/ssl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "sivex/core/tls.hpp"

namespace sivex::tls {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace fs = std::filesystem;
using asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

// Makes each awaited operation return its error_code, plus any result, as a tuple instead of
// throwing. The server coroutines can then look at a failure and co_return quietly rather than let
// an exception escape.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// ---- Certificates: one test CA, a stranger CA, and the leaves the cases present. ----

fs::path g_certs;

// Google Test runs SetUp once before the first test and TearDown after the last one, so every test
// can rely on g_certs holding finished certificates. The script makes two CAs and one leaf key. It
// signs that key into a good, an expired and a stranger-issued certificate, and a self-signed one.
class Certificates : public ::testing::Environment {
public:
    void SetUp() override {
        // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array; g_certs
        // then keeps the resulting path.
        char tmpl[] = "/tmp/sivex-tls-test-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        g_certs = tmpl;
        // With set -e, any failing openssl step makes sh exit non-zero, and the assertion below
        // catches it. All four leaf certificates come from leaf.key, the one key configure loads.
        // The expired one is signed with -days -1, so its end date already lies in the past.
        std::ofstream(g_certs / "make.sh") << R"(set -e
ec="-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
openssl req -x509 $ec -keyout ca.key -out ca.pem -subj "/CN=sivex test CA" -days 30
openssl req -x509 $ec -keyout other.key -out other.pem -subj "/CN=stranger CA" -days 30
openssl req -new $ec -keyout leaf.key -out leaf.csr -subj /CN=server.test
printf 'subjectAltName=DNS:server.test,IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' > leaf.ext
sign() { openssl x509 -req -in leaf.csr -CA "$1.pem" -CAkey "$1.key" -CAcreateserial -extfile leaf.ext -days "$2" -out "$3"; }
sign ca 30 leaf.crt
sign ca -1 expired.crt
sign other 30 stranger.crt
openssl req -x509 -key leaf.key -subj /CN=server.test -addext subjectAltName=DNS:server.test,IP:127.0.0.1 -days 30 -out selfsigned.crt
)";
        // The output is discarded and only the exit status is checked.
        const std::string command = "cd '" + g_certs.string() + "' && sh make.sh >/dev/null 2>&1";
        ASSERT_EQ(std::system(command.c_str()), 0) << "openssl could not make the test certificates";
    }
    void TearDown() override {
        // The empty check covers a SetUp that failed before g_certs was set.
        if (!g_certs.empty()) fs::remove_all(g_certs);
    }
};

// Registered from a namespace-scope initializer, so it is in place before the tests run; Google
// Test takes ownership of the pointer.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new Certificates);

// Valid only after the environment's SetUp has filled g_certs.
std::string cert_path(const std::string& name) { return (g_certs / name).string(); }

// ---- Key logs: the callbacks are plain function pointers, so the lines land here. ----

std::vector<std::string> g_client_log;
// The Tls fixture clears both vectors for each test, so only the current test's handshakes are
// ever compared.
std::vector<std::string> g_server_log;

// The view is copied into a std::string, so the line does not depend on the buffer it came from.
void client_key_log(std::string_view line) { g_client_log.emplace_back(line); }
// Every server context installs this, whether or not the client logs, so the key-log test can look
// each client line up here.
void server_key_log(const SSL*, const char* line) { g_server_log.emplace_back(line); }

// ---- The OpenSSL server: handshake, then one of a few behaviours. ----

enum class After {
    echo,              // sends back whatever arrives until the client goes
    close_notify,      // a clean TLS close
    tcp_close,         // TCP closed without close_notify
    drop_in_handshake, // reads the ClientHello, then closes TCP (no TLS at all)
    send_after_go,     // waits for "go", answers "data", then waits for the client to go
};

// Tests fill this with designated initializers, which C++20 requires in declaration order, so a
// new field's position decides where callers may name it.
struct ServerSetup {
    // A file name under g_certs. The private key is always leaf.key, so this must be one of the
    // certificates signed from that key.
    std::string cert = "leaf.crt";
    int min_version = TLS1_2_VERSION;
    int max_version = TLS1_3_VERSION;
    bool alpn_h2 = false;
    // The suites the server accepts (OpenSSL's names for TLS 1.2, and TLS 1.3's own), empty:
    // OpenSSL's defaults; and whether its own order wins over the client's.
    std::string tls12_ciphers;
    std::string tls13_suites;
    bool server_order = false;
    // Echo: asks the client to update its keys every n-th message (TLS 1.3 only), so the
    // client's reading side has records of its own to send while its writer is sending.
    int key_update_every = 0;
    // Socket buffers of a few kilobytes, so a side that stops reading soon stops the other's writes.
    bool small_buffers = false;
    // Chooses what serve_tls does after the handshake; drop_in_handshake is handled in serve,
    // before any TLS starts.
    After after = After::echo;
};

// Used for both ends' send and receive buffers and for the acceptor.
constexpr int kSmallBuffer = 4096;

// Written by the server coroutine and read by the test once run_client returns. serve_once resets
// it for each new server.
struct ServerSeen {
    bool accepted = false;
    // Starts as an error, so a server that never reached its handshake cannot pass for one that
    // succeeded.
    error_code handshake = asio::error::not_connected;
    std::string sni;
    std::string version;
    std::string cipher;
    std::size_t echoed = 0;
    int key_updates = 0;
    bool done = false;
};

// ALPN select callback. h2 is in wire format, a length byte then the name. When the client's list
// has no h2, NOACK lets the handshake go on without ALPN, which the AlpnReportsTheServersChoice
// test relies on.
int select_h2(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen, void*) {
    static constexpr unsigned char h2[] = {2, 'h', '2'};
    unsigned char* selected = nullptr;
    if (SSL_select_next_proto(&selected, outlen, h2, sizeof h2, in, inlen) != OPENSSL_NPN_NEGOTIATED)
        return SSL_TLSEXT_ERR_NOACK;
    *out = selected;
    // selected points into one of the two lists, and h2 is static, so the pointer stays valid
    // after the callback returns.
    return SSL_TLSEXT_ERR_OK;
}

// Whether a server context completes a handshake with an OpenSSL client limited to the same
// versions, in memory: tells "this OpenSSL cannot speak it" from "our client refused it".
bool openssl_speaks(SSL_CTX* server_ctx, int version) {
    SSL_CTX* client_ctx = SSL_CTX_new(TLS_client_method());
    // Level 0 keeps this client's own policy from refusing old versions, so a failure reflects
    // only the server context.
    SSL_CTX_set_security_level(client_ctx, 0);
    SSL_CTX_set_min_proto_version(client_ctx, version);
    SSL_CTX_set_max_proto_version(client_ctx, version);
    SSL* client = SSL_new(client_ctx);
    SSL* server = SSL_new(server_ctx);
    BIO *client_bio = nullptr, *server_bio = nullptr;
    // An in-memory connected pair with default buffer sizes. Each SSL then owns its half, and
    // SSL_free releases it.
    BIO_new_bio_pair(&client_bio, 0, &server_bio, 0);
    SSL_set_bio(client, client_bio, client_bio);
    SSL_set_bio(server, server_bio, server_bio);
    SSL_set_connect_state(client);
    SSL_set_accept_state(server);
    bool done = false;
    // Each call advances a side until it needs the peer's next bytes (WANT_READ). Any other error
    // ends the loop with done false, and 20 rounds bound a handshake that never settles.
    for (int round = 0; round < 20 && !done; ++round) {
        int c = SSL_do_handshake(client);
        int s = SSL_do_handshake(server);
        // Success needs both ends to report a finished handshake in the same round.
        done = c == 1 && s == 1;
        if ((c != 1 && SSL_get_error(client, c) != SSL_ERROR_WANT_READ) ||
            (s != 1 && SSL_get_error(server, s) != SSL_ERROR_WANT_READ))
            break;
    }
    SSL_free(client);
    SSL_free(server);
    // server_ctx is not freed here; it belongs to the caller's ssl::context.
    SSL_CTX_free(client_ctx);
    return done;
}

// The context for a setup; false when this OpenSSL cannot be made to offer those versions.
bool configure(ssl::context& ctx, const ServerSetup& setup) {
    SSL_CTX* native = ctx.native_handle();
    if (setup.max_version < TLS1_2_VERSION) {
        // Old protocols need the lowest security level and their old cipher suites.
        if (SSL_CTX_set_cipher_list(native, "DEFAULT:@SECLEVEL=0") != 1) return false;
    }
    if (SSL_CTX_set_min_proto_version(native, setup.min_version) != 1) return false;
    if (SSL_CTX_set_max_proto_version(native, setup.max_version) != 1) return false;
    // Reading the ceiling back treats a build that accepted the call but keeps another maximum as
    // unable, so serve_once returns nothing and the Versions test skips.
    if (SSL_CTX_get_max_proto_version(native) != setup.max_version) return false;
    // These asio calls throw on a missing or unreadable file, which fails the test with the
    // exception.
    ctx.use_certificate_chain_file(cert_path(setup.cert));
    ctx.use_private_key_file(cert_path("leaf.key"), ssl::context::pem);
    if (setup.alpn_h2) SSL_CTX_set_alpn_select_cb(native, select_h2, nullptr);
    // OpenSSL keeps the TLS 1.2-and-below cipher list and the TLS 1.3 suites apart, hence two
    // calls; an empty string keeps the defaults.
    if (!setup.tls12_ciphers.empty() && SSL_CTX_set_cipher_list(native, setup.tls12_ciphers.c_str()) != 1) return false;
    if (!setup.tls13_suites.empty() && SSL_CTX_set_ciphersuites(native, setup.tls13_suites.c_str()) != 1) return false;
    // Makes the server's list order decide the suite instead of the client's; the Suites test's
    // server_order cases depend on it.
    if (setup.server_order) SSL_CTX_set_options(native, SSL_OP_CIPHER_SERVER_PREFERENCE);
    SSL_CTX_set_keylog_callback(native, server_key_log);
    // For versions below 1.2, an in-memory handshake shows whether this OpenSSL can really
    // complete one. If not, the case is skipped instead of being blamed on the client.
    if (setup.max_version < TLS1_2_VERSION) return openssl_speaks(native, setup.max_version);
    return true;
}

// Counts reads, each up to 4096 bytes, not the client's messages. With key_update_every 50, reads
// 50, 100 and so on ask for a key update, which is sent with the write that follows. On TLS 1.2,
// SSL_key_update fails and key_updates stays 0.
asio::awaitable<void> echo(ssl::stream<tcp::socket>& s, ServerSetup setup, ServerSeen* seen) {
    std::vector<char> buf(4096);
    for (int count = 1;; ++count) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), use_tuple);
        // Any error ends the echo, including the end of stream when the client goes.
        if (ec) co_return;
        if (setup.key_update_every && count % setup.key_update_every == 0 &&
            SSL_key_update(s.native_handle(), SSL_KEY_UPDATE_REQUESTED) == 1)
            ++seen->key_updates;
        // Sends back exactly the n bytes just read; echoed sums them for the duplex test's total.
        auto [wec, wn] = co_await asio::async_write(s, asio::buffer(buf.data(), n), use_tuple);
        if (wec) co_return;
        seen->echoed += wn;
    }
}

// Discards whatever arrives until an error, so the server holds the connection open until the
// client ends it.
asio::awaitable<void> drain(ssl::stream<tcp::socket>& s) {
    std::array<char, 512> buf;
    while (true) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), use_tuple);
        if (ec) co_return;
    }
}

// The stream owns the moved socket. ctx points into the fixture's contexts vector, which outlives
// every server coroutine.
asio::awaitable<void> serve_tls(tcp::socket socket, ssl::context* ctx, ServerSetup setup, ServerSeen* seen) {
    ssl::stream<tcp::socket> s(std::move(socket), *ctx);
    auto [hec] = co_await s.async_handshake(ssl::stream_base::server, use_tuple);
    // Recorded before any return, so the tests can check the server's view of a failed handshake.
    seen->handshake = hec;
    if (hec) co_return;
    // Null when the client sent no server name; the ip_address case expects an empty SNI.
    if (const char* name = SSL_get_servername(s.native_handle(), TLSEXT_NAMETYPE_host_name)) seen->sni = name;
    // OpenSSL's version text, such as "TLSv1.3", compared directly by the Versions test.
    seen->version = SSL_get_version(s.native_handle());
    seen->cipher = SSL_get_cipher_name(s.native_handle());
    switch (setup.after) {
        case After::echo: co_await echo(s, setup, seen); break;
        case After::close_notify: {
            // Completes when the client answers or goes; either is fine here.
            [[maybe_unused]] auto [ec] = co_await s.async_shutdown(use_tuple);
            break;
        }
        // Closes TCP with no close_notify; the tcp_close case expects the client to report
        // stream_truncated().
        case After::tcp_close: s.next_layer().close(); break;
        case After::send_after_go: {
            std::array<char, 2> go;
            // async_read completes only after both bytes arrive or an error occurs, so n is short
            // only together with ec.
            auto [ec, n] = co_await asio::async_read(s, asio::buffer(go), use_tuple);
            if (ec || std::string_view(go.data(), n) != "go") co_return;
            // Four bytes, without the string literal's terminating NUL.
            auto [wec, wn] = co_await asio::async_write(s, asio::buffer("data", 4), use_tuple);
            if (wec) co_return;
            // Staying in the connection after "data" means the client's read is never ended by a
            // server close.
            co_await drain(s);
            break;
        }
        // Never reached, because serve handles this case before TLS; the break keeps the switch
        // covering every value.
        case After::drop_in_handshake: break;
    }
}

// Accepts exactly one connection. done is set on every path, including a failed accept, so
// run_client's wait can end.
asio::awaitable<void> serve(tcp::acceptor* acceptor, ssl::context* ctx, ServerSetup setup, ServerSeen* seen) {
    auto [aec, socket] = co_await acceptor->async_accept(use_tuple);
    if (!aec) {
        seen->accepted = true;
        // Set on the accepted socket as well, since the acceptor only carries the receive size.
        if (setup.small_buffers) {
            socket.set_option(asio::socket_base::send_buffer_size(kSmallBuffer));
            socket.set_option(asio::socket_base::receive_buffer_size(kSmallBuffer));
        }
        // Reads whatever first arrives, normally the ClientHello, and closes without any TLS
        // alert; the read's result is ignored.
        if (setup.after == After::drop_in_handshake) {
            std::array<char, 4096> hello;
            co_await socket.async_read_some(asio::buffer(hello), use_tuple);
            socket.close();
        } else {
            co_await serve_tls(std::move(socket), ctx, setup, seen);
        }
    }
    seen->done = true;
}

// ---- The client side. ----

struct ClientSetup {
    // Matches the leaf's subjectAltName DNS entry, so the default setup passes hostname
    // verification.
    std::string name = "server.test";
    // A file name under g_certs, the one set of roots the client trusts.
    std::string roots = "ca.pem";
    bool alpn_h2 = false;
    bool key_log = false;
    bool small_buffers = false;
};

// A connected, not yet handshaken stream set up as the program sets up its own.
asio::awaitable<std::unique_ptr<Stream>> open(tcp::endpoint server, ClientSetup setup) {
    auto context = Context::client();
    if (!context) throw std::runtime_error(context.error().message());
    // Anything but 1 from add_roots_file counts as failure.
    if ((*context)->add_roots_file(cert_path(setup.roots)) != 1) throw std::runtime_error("roots");
    tcp::socket socket(co_await asio::this_coro::executor);
    // The socket has to be open before set_option; async_connect then uses it as it is, with the
    // small buffers in place from the first byte.
    if (setup.small_buffers) {
        socket.open(tcp::v4());
        socket.set_option(asio::socket_base::send_buffer_size(kSmallBuffer));
        socket.set_option(asio::socket_base::receive_buffer_size(kSmallBuffer));
    }
    co_await socket.async_connect(server, asio::use_awaitable);
    auto stream = std::make_unique<Stream>(*context, std::move(socket));
    // The server name and the other options are set before any handshake, which the caller starts.
    // This name drives both the SNI and the check of the name or IP address.
    if (!stream->set_server_name(setup.name)) throw std::runtime_error("server name");
    if (setup.alpn_h2 && !stream->offer_alpn("h2")) throw std::runtime_error("alpn");
    if (setup.key_log) stream->enable_key_log(client_key_log);
    co_return stream;
}

// Reads exactly buf.size() bytes through read_some with whatever buffer size it is given.
asio::awaitable<error_code> read_exactly(Stream* s, asio::mutable_buffer buf, std::size_t chunk) {
    std::size_t got = 0;
    while (got < buf.size()) {
        std::size_t want = std::min(chunk, buf.size() - got);
        auto [ec, n] = co_await s->read_some(asio::buffer(static_cast<char*>(buf.data()) + got, want));
        if (ec) co_return ec;
        got += n;
    }
    co_return error_code{};
}

// Servers and a client on one io_context, the client under a deadline.
class Tls : public ::testing::Test {
protected:
    // Google Test builds a fresh fixture for each test, so this clears both key logs once per
    // test.
    Tls() {
        g_client_log.clear();
        g_server_log.clear();
    }

    // Starts a server for one connection; nothing when this OpenSSL cannot serve the setup.
    std::optional<tcp::endpoint> serve_once(ServerSetup setup) {
        // Contexts and acceptors live in vectors of unique_ptr. Their addresses stay fixed while
        // the vectors grow over several serve_once calls in one test, and the spawned server keeps
        // pointers to them.
        auto& ctx = *contexts.emplace_back(std::make_unique<ssl::context>(ssl::context::tls_server));
        if (!configure(ctx, setup)) return std::nullopt;
        auto& acceptor = *acceptors.emplace_back(std::make_unique<tcp::acceptor>(io, tcp::v4()));
        // Set before listening, so the accepted socket's window starts small too.
        if (setup.small_buffers) acceptor.set_option(asio::socket_base::receive_buffer_size(kSmallBuffer));
        // Port 0 lets the system choose a free port, which local_endpoint then reports.
        acceptor.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        acceptor.listen();
        // Only one server is tracked at a time; each loop iteration's run_client waits for it
        // before the next serve_once.
        server = {};
        asio::co_spawn(io, serve(&acceptor, &ctx, setup, &server), asio::detached);
        return acceptor.local_endpoint();
    }

    // Runs the client to its end; the server gets to finish what it was doing.
    void run_client(asio::awaitable<void> client) {
        // Once an io_context has run out of work it counts as stopped, and its run functions
        // return at once until restart.
        io.restart();  // the previous client's run may have run out of work
        bool finished = false;
        std::exception_ptr failure;
        // The handler records any exception the client threw and marks it finished.
        asio::co_spawn(io, std::move(client), [&](std::exception_ptr e) {
            failure = e;
            finished = true;
        });
        // run_one_for wakes at least every 100 ms, so the conditions and the 20-second deadline
        // are re-checked even when nothing is ready.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Waits for the server too, so every ServerSeen field is final before the test reads it.
        while (!(finished && server.done) && std::chrono::steady_clock::now() < deadline)
            io.run_one_for(std::chrono::milliseconds(100));
        // A fatal failure returns only from run_client; the caller's later checks still run.
        ASSERT_TRUE(finished) << "client did not finish in time";
        if (failure) std::rethrow_exception(failure);
        EXPECT_TRUE(server.done) << "server did not finish in time";
    }

    // Client and server coroutines share this one single-threaded io_context, so ServerSeen and
    // the key-log vectors need no locking.
    asio::io_context io;
    std::vector<std::unique_ptr<ssl::context>> contexts;
    std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
    ServerSeen server;
};

// alpn may be null. When it is not, it is filled even after a failed handshake.
asio::awaitable<error_code> handshake_only(tcp::endpoint ep, ClientSetup setup, std::string* alpn) {
    auto s = co_await open(ep, setup);
    auto ec = co_await s->handshake();
    if (alpn) *alpn = s->alpn_selected();
    co_return ec;
}

// ---- Verification. ----

struct VerifyCase {
    const char* label;
    std::string cert;         // what the server presents
    std::string roots;        // what the client trusts
    std::string name;         // what the client expects
    std::string want_sni;     // what the server sees as SNI
    std::string want_reason;  // empty: the handshake succeeds
};

class Verify : public Tls, public ::testing::WithParamInterface<VerifyCase> {};

// The server presents c.cert; the client trusts c.roots and expects c.name.
TEST_P(Verify, ChecksChainNameAndDates) {
    const VerifyCase& c = GetParam();
    auto ep = serve_once({.cert = c.cert});
    ASSERT_TRUE(ep);
    error_code ec;
    // The coroutine lambda takes everything as parameters and captures nothing. Parameters are
    // copied into the coroutine frame, while captures would die with the lambda object before the
    // coroutine ran.
    run_client([](tcp::endpoint ep, ClientSetup setup, error_code* out) -> asio::awaitable<void> {
        *out = co_await handshake_only(ep, setup, nullptr);
    }(*ep, {.name = c.name, .roots = c.roots}, &ec));
    if (c.want_reason.empty()) {
        EXPECT_FALSE(ec) << error_text(ec);
        EXPECT_FALSE(server.handshake) << server.handshake.message();
        EXPECT_EQ(server.sni, c.want_sni);
    } else {
        EXPECT_TRUE(is_verify_failure(ec)) << ec.value() << " " << error_text(ec);
        EXPECT_EQ(error_text(ec), "certificate verify failed (" + c.want_reason + ")");
        EXPECT_TRUE(server.handshake) << "the server saw the handshake succeed";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Certificates, Verify,
    ::testing::Values(
        VerifyCase{"dns_name", "leaf.crt", "ca.pem", "server.test", "server.test", ""},
        VerifyCase{"ip_address", "leaf.crt", "ca.pem", "127.0.0.1", "", ""},
        VerifyCase{"untrusted_ca", "stranger.crt", "ca.pem", "server.test", "", "unable to get local issuer certificate"},
        VerifyCase{"wrong_name", "leaf.crt", "ca.pem", "other.test", "", "hostname mismatch"},
        VerifyCase{"wrong_ip", "leaf.crt", "ca.pem", "127.0.0.2", "", "IP address mismatch"},
        VerifyCase{"expired_leaf", "expired.crt", "ca.pem", "server.test", "", "certificate has expired"},
        // The library finds no issuer for it among the roots; it does not call it self-signed.
        VerifyCase{"self_signed_leaf", "selfsigned.crt", "ca.pem", "server.test", "", "unable to get local issuer certificate"}),
    [](const auto& info) { return std::string(info.param.label); });

// ---- Protocol versions. ----

struct VersionCase {
    const char* label;
    int min_version;
    int max_version;
    const char* want;  // the version the server reports; null: refused
};

class Versions : public Tls, public ::testing::WithParamInterface<VersionCase> {};

// The client keeps its default setup. refused cases must fail for another reason than
// verification, and the server must also have seen the handshake fail.
TEST_P(Versions, SpeaksOnlyTls12And13) {
    const VersionCase& c = GetParam();
    auto ep = serve_once({.min_version = c.min_version, .max_version = c.max_version});
    // configure returned false, so this OpenSSL cannot serve the range.
    if (!ep) GTEST_SKIP() << "this OpenSSL cannot offer " << c.label;
    error_code ec;
    run_client([](tcp::endpoint ep, error_code* out) -> asio::awaitable<void> {
        ClientSetup setup;
        *out = co_await handshake_only(ep, setup, nullptr);
    }(*ep, &ec));
    if (c.want) {
        EXPECT_FALSE(ec) << error_text(ec);
        EXPECT_EQ(server.version, c.want);
    } else {
        EXPECT_TRUE(ec);
        EXPECT_FALSE(is_verify_failure(ec)) << error_text(ec);
        EXPECT_TRUE(server.handshake);
    }
}

INSTANTIATE_TEST_SUITE_P(Protocols, Versions,
                         ::testing::Values(VersionCase{"tls13_only", TLS1_3_VERSION, TLS1_3_VERSION, "TLSv1.3"},
                                           VersionCase{"tls12_only", TLS1_2_VERSION, TLS1_2_VERSION, "TLSv1.2"},
                                           VersionCase{"tls11_only", TLS1_1_VERSION, TLS1_1_VERSION, nullptr},
                                           VersionCase{"tls10_to_11", TLS1_VERSION, TLS1_1_VERSION, nullptr}),
                         [](const auto& info) { return std::string(info.param.label); });

// ---- Cipher suites. ----

// A server that follows the client's order picks the AEAD this machine runs fastest; one that
// follows its own gets the other. (OpenSSL's names, as the server reports them.)
struct SuiteCase {
    const char* label;
    int version;
    bool server_order;  // the server prefers the other AEAD and its own order wins
};

class Suites : public Tls, public ::testing::WithParamInterface<SuiteCase> {};

// want_aes flips in the server-order cases. With AES in hardware, a client-order server gets
// AES-128-GCM, and a server-order one, whose list starts with ChaCha20, gets ChaCha20-Poly1305.
TEST_P(Suites, FastestAeadFirstAndTheServersChoiceAccepted) {
    const bool aes = aes_in_hardware();
    const SuiteCase& c = GetParam();
    const bool want_aes = c.server_order ? !aes : aes;
    ServerSetup setup{.min_version = c.version, .max_version = c.version, .server_order = c.server_order};
    if (c.server_order) {
        // Each server-order list puts first the AEAD the client would not pick, so the expected
        // result can only come from the server's choice. The suites are ECDSA because the leaf key
        // is P-256.
        setup.tls12_ciphers = aes ? "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-GCM-SHA256"
                                  : "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305";
        setup.tls13_suites = aes ? "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256"
                                 : "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
    }
    auto ep = serve_once(setup);
    ASSERT_TRUE(ep);
    error_code ec;
    std::string client_suite;
    run_client([](tcp::endpoint ep, error_code* out, std::string* suite) -> asio::awaitable<void> {
        ClientSetup setup;
        auto s = co_await open(ep, setup);
        *out = co_await s->handshake();
        *suite = s->cipher_suite();
    }(*ep, &ec, &client_suite));
    ASSERT_FALSE(ec) << error_text(ec);
    const char* want = c.version == TLS1_3_VERSION
                           ? (want_aes ? "TLS_AES_128_GCM_SHA256" : "TLS_CHACHA20_POLY1305_SHA256")
                           : (want_aes ? "ECDHE-ECDSA-AES128-GCM-SHA256" : "ECDHE-ECDSA-CHACHA20-POLY1305");
    // The client reports a suite name in its own format, so only a distinguishing substring is
    // checked there.
    EXPECT_EQ(server.cipher, want) << "AES instructions here: " << aes;
    EXPECT_NE(client_suite.find(want_aes ? "AES128-GCM" : "CHACHA20"), std::string::npos) << client_suite;
}

INSTANTIATE_TEST_SUITE_P(Order, Suites,
                         ::testing::Values(SuiteCase{"tls13_client_order", TLS1_3_VERSION, false},
                                           SuiteCase{"tls12_client_order", TLS1_2_VERSION, false},
                                           SuiteCase{"tls13_server_order", TLS1_3_VERSION, true},
                                           SuiteCase{"tls12_server_order", TLS1_2_VERSION, true}),
                         [](const auto& info) { return std::string(info.param.label); });

// ---- ALPN. ----

TEST_F(Tls, AlpnReportsTheServersChoice) {
    // Each round starts a fresh server and resets the server record.
    for (bool server_alpn : {true, false}) {
        SCOPED_TRACE(server_alpn ? "server selects h2" : "server without ALPN");
        auto ep = serve_once({.alpn_h2 = server_alpn});
        ASSERT_TRUE(ep);
        error_code ec;
        // Starts non-empty, so a case where nothing was written differs from an empty ALPN result.
        std::string alpn = "unset";
        run_client([](tcp::endpoint ep, error_code* out, std::string* alpn) -> asio::awaitable<void> {
            ClientSetup setup{.alpn_h2 = true};
            *out = co_await handshake_only(ep, setup, alpn);
        }(*ep, &ec, &alpn));
        EXPECT_FALSE(ec) << error_text(ec);
        // An empty string means the server sent no ALPN answer.
        EXPECT_EQ(alpn, server_alpn ? "h2" : "");
    }
}

// ---- Data. ----

std::vector<char> pattern(std::size_t size, unsigned seed) {
    // Deterministic bytes that depend on the seed. For seed 7, bytes 0, 1 and 2 are 7, 138 and 13
    // (262 + 7 = 269, masked to 8 bits). Each message index makes its own content, so a lost or
    // reordered message fails the comparison.
    std::vector<char> out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + seed + i / 251) & 0xff);
    return out;
}

struct Transfer {
    error_code write;
    error_code read;
    std::size_t written = 0;
    std::vector<char> received;
};

// A handshake error lands in t->write, so the test's first assertion reports it.
asio::awaitable<void> write_all_then_read(tcp::endpoint ep, std::vector<char> data, std::size_t chunk, Transfer* t) {
    ClientSetup setup;
    auto s = co_await open(ep, setup);
    auto hec = co_await s->handshake();
    if (hec) {
        t->write = hec;
        co_return;
    }
    auto [wec, n] = co_await s->write(asio::buffer(data));
    t->write = wec;
    t->written = n;
    if (wec) co_return;
    // The buffer is sized to what was written, and read_exactly fills all of it.
    t->received.resize(data.size());
    t->read = co_await read_exactly(s.get(), asio::buffer(t->received), chunk);
}

TEST_F(Tls, LargeWriteComesBackWholeThroughSmallReads) {
    auto ep = serve_once({});
    ASSERT_TRUE(ep);
    // With 333-byte reads, 204800 bytes take 615 full reads and a last one of 5, so records are
    // split across many read_some calls.
    const auto data = pattern(200 * 1024, 7);
    Transfer t;
    run_client(write_all_then_read(*ep, data, 333, &t));
    ASSERT_FALSE(t.write) << error_text(t.write);
    EXPECT_EQ(t.written, data.size());
    ASSERT_FALSE(t.read) << error_text(t.read);
    // EXPECT_TRUE instead of EXPECT_EQ keeps a failure from printing two 200 KiB vectors.
    EXPECT_TRUE(t.received == data) << "the echo differs from what was written";
}

constexpr std::size_t kMessages = 1500;
constexpr std::size_t kMessageSize = 1200;  // 1.8 MB each way: more than the sockets buffer

struct Duplex {
    error_code write;
    error_code read;
    // Left at kMessages when every message came back right.
    std::size_t bad_message = kMessages;  // the first message that came back wrong
    bool writer_done = false;
    bool reader_done = false;
};

std::vector<char> message(std::size_t i) { return pattern(kMessageSize, static_cast<unsigned>(i)); }

asio::awaitable<void> writer(Stream* s, Duplex* d) {
    // Stops at the first failed write; the error stays in d->write.
    for (std::size_t i = 0; i < kMessages && !d->write; ++i) {
        auto m = message(i);
        auto [ec, n] = co_await s->write(asio::buffer(m));
        d->write = ec;
    }
    d->writer_done = true;
}

asio::awaitable<void> reader(Stream* s, Duplex* d) {
    std::vector<char> got(kMessageSize);
    for (std::size_t i = 0; i < kMessages; ++i) {
        // Each 1200-byte message is read as 1000 bytes, then 200, so message boundaries never line
        // up with reads.
        d->read = co_await read_exactly(s, asio::buffer(got), 1000);
        if (d->read) break;
        if (got != message(i)) {
            d->bad_message = i;
            break;
        }
    }
    d->reader_done = true;
}

asio::awaitable<void> duplex(tcp::endpoint ep, Duplex* d) {
    ClientSetup setup{.small_buffers = true};
    auto s = co_await open(ep, setup);
    auto hec = co_await s->handshake();
    if (hec) {
        d->write = hec;
        co_return;
    }
    // A read and a write are in flight on one stream at the same time. The expression completes
    // once both coroutines finish; errors come back as values, not exceptions.
    co_await (writer(s.get(), d) && reader(s.get(), d));
}

TEST_F(Tls, ConcurrentReaderAndWriterLoseAndReorderNothing) {
    // 0 means no key updates; 50 asks for one on every 50th server read.
    for (int key_update_every : {0, 50}) {
        SCOPED_TRACE(key_update_every ? "server requests key updates" : "plain");
        // TLS 1.3 only, because key updates exist only there.
        ServerSetup setup{.min_version = TLS1_3_VERSION, .key_update_every = key_update_every, .small_buffers = true};
        auto ep = serve_once(setup);
        ASSERT_TRUE(ep);
        Duplex d;
        run_client(duplex(*ep, &d));
        EXPECT_TRUE(d.writer_done && d.reader_done);
        EXPECT_FALSE(d.write) << error_text(d.write);
        EXPECT_FALSE(d.read) << error_text(d.read);
        EXPECT_EQ(d.bad_message, kMessages);
        // The server must have echoed every byte of every message.
        EXPECT_EQ(server.echoed, kMessages * kMessageSize);
        if (key_update_every) {
            EXPECT_GT(server.key_updates, 0);
        }
    }
}

// ---- Ends. ----

struct EndCase {
    const char* label;
    After after;
    bool during_handshake;
    error_code want;  // empty: any error
};

class Ends : public Tls, public ::testing::WithParamInterface<EndCase> {};

// Reads until the first error and records it; no data is expected from these servers.
asio::awaitable<void> read_to_end(tcp::endpoint ep, error_code* handshake, error_code* read) {
    ClientSetup setup;
    auto s = co_await open(ep, setup);
    *handshake = co_await s->handshake();
    if (*handshake) co_return;
    std::array<char, 64> buf;
    while (true) {
        auto [ec, n] = co_await s->read_some(asio::buffer(buf));
        if (ec) {
            *read = ec;
            co_return;
        }
    }
}

TEST_P(Ends, ReportsHowTheServerWent) {
    const EndCase& c = GetParam();
    // Each case runs once for TLS 1.3 and once for TLS 1.2, with a fresh server each time.
    for (int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
        SCOPED_TRACE(version == TLS1_3_VERSION ? "TLS 1.3" : "TLS 1.2");
        ServerSetup setup{.min_version = version, .max_version = version, .after = c.after};
        auto ep = serve_once(setup);
        ASSERT_TRUE(ep);
        error_code handshake, read;
        run_client(read_to_end(*ep, &handshake, &read));
        // Here only the handshake's failure is checked, not which error it was.
        if (c.during_handshake) {
            EXPECT_TRUE(handshake) << "a handshake the server broke off succeeded";
            continue;
        }
        ASSERT_FALSE(handshake) << error_text(handshake);
        // A clean close_notify must read as eof, and a bare TCP close as stream_truncated().
        EXPECT_EQ(read, c.want) << error_text(read);
    }
}

INSTANTIATE_TEST_SUITE_P(Connection, Ends,
                         ::testing::Values(EndCase{"close_notify", After::close_notify, false, asio::error::eof},
                                           EndCase{"tcp_close", After::tcp_close, false, stream_truncated()},
                                           EndCase{"tcp_close_in_handshake", After::drop_in_handshake, true, {}}),
                         [](const auto& info) { return std::string(info.param.label); });

// ---- Cancellation. ----

struct Cancelled {
    error_code handshake;
    std::size_t winner = 0;  // 0: the read, 1: the timer
    error_code after;
    std::string data;
};

// The server sends nothing until it gets "go", so the 50 ms timer wins the race and cancels the
// pending read. The later write and 4-byte read then show that the cancellation consumed and broke
// nothing.
asio::awaitable<void> cancel_then_read(tcp::endpoint ep, Cancelled* c) {
    ClientSetup setup;
    auto s = co_await open(ep, setup);
    c->handshake = co_await s->handshake();
    if (c->handshake) co_return;
    std::array<char, 64> buf;
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
    // The result is a variant: index 0 means the read finished first, index 1 the timer.
    auto raced = co_await (s->read_some(asio::buffer(buf)) || timer.async_wait(asio::use_awaitable));
    c->winner = raced.index();
    auto [wec, wn] = co_await s->write(asio::buffer("go", 2));
    if (wec) {
        c->after = wec;
        co_return;
    }
    std::array<char, 4> data;
    // Reads exactly the four bytes "data" in a single chunk.
    c->after = co_await read_exactly(s.get(), asio::buffer(data), data.size());
    c->data.assign(data.data(), data.size());
}

TEST_F(Tls, CancelledReadLeavesTheStreamUsable) {
    for (int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
        SCOPED_TRACE(version == TLS1_3_VERSION ? "TLS 1.3" : "TLS 1.2");
        ServerSetup setup{.min_version = version, .max_version = version, .after = After::send_after_go};
        auto ep = serve_once(setup);
        ASSERT_TRUE(ep);
        Cancelled c;
        run_client(cancel_then_read(*ep, &c));
        ASSERT_FALSE(c.handshake) << error_text(c.handshake);
        EXPECT_EQ(c.winner, 1u) << "the read finished before the timer";
        EXPECT_FALSE(c.after) << error_text(c.after);
        EXPECT_EQ(c.data, "data");
    }
}

// ---- Key log. ----

TEST_F(Tls, KeyLogWritesTheTls13SecretsAsNssLines) {
    // The ceiling stays at its default of TLS 1.3, so this handshake is TLS 1.3 only.
    auto ep = serve_once({.min_version = TLS1_3_VERSION});
    ASSERT_TRUE(ep);
    error_code ec;
    run_client([](tcp::endpoint ep, error_code* out) -> asio::awaitable<void> {
        ClientSetup setup{.key_log = true};
        *out = co_await handshake_only(ep, setup, nullptr);
    }(*ep, &ec));
    ASSERT_FALSE(ec) << error_text(ec);

    // The label, 64 hex digits for the 32-byte client random, then the secret in hex, whose length
    // follows the suite's hash. EXPORTER_SECRET is allowed but not required.
    const std::regex line("(CLIENT_HANDSHAKE_TRAFFIC_SECRET|SERVER_HANDSHAKE_TRAFFIC_SECRET|CLIENT_TRAFFIC_SECRET_0|"
                          "SERVER_TRAFFIC_SECRET_0|EXPORTER_SECRET) ([0-9a-f]{64}) ([0-9a-f]+)");
    std::set<std::string> labels;
    for (const auto& l : g_client_log) {
        std::smatch m;
        // regex_match must cover the whole line, so any extra text, a line break included, fails
        // the check.
        EXPECT_TRUE(std::regex_match(l, m, line)) << l;
        // After a failed match, m[1] is empty and an empty label is inserted; the EXPECT above has
        // already failed.
        labels.insert(m[1]);
    }
    for (const char* want : {"CLIENT_HANDSHAKE_TRAFFIC_SECRET", "SERVER_HANDSHAKE_TRAFFIC_SECRET",
                             "CLIENT_TRAFFIC_SECRET_0", "SERVER_TRAFFIC_SECRET_0"})
        EXPECT_TRUE(labels.count(want)) << want << " missing";
    // The server derived the same secrets for the same client random: each line is one of its own.
    for (const auto& l : g_client_log)
        EXPECT_NE(std::find(g_server_log.begin(), g_server_log.end(), l), g_server_log.end()) << l;
}

}  // namespace
}  // namespace sivex::tls
