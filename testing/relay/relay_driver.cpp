// Drives the relay client for the Python tests: one connection attempt ("connect"), or a running
// client with proxies for the given peers ("run"), its log on standard output.
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "sivex/core/log.hpp"
#include "sivex/core/output.hpp"
#include "sivex/relay/client.hpp"

namespace asio = boost::asio;
using namespace sivex;
using namespace sivex::relay;

namespace {

// Holds the name=value arguments that follow the mode. main fills it once before any coroutine
// runs; when a name repeats, the last value wins.
std::map<std::string, std::string> g_args;

std::string arg(const std::string& name, std::string fallback = {}) {
    auto it = g_args.find(name);
    return it == g_args.end() ? fallback : it->second;
}

// An absent or empty argument yields the fallback. Otherwise the value is read as whole
// milliseconds by std::stoll, which throws on text that is not a number: auth_ms=1500 gives
// 1500ms.
std::chrono::milliseconds ms(const std::string& name, std::chrono::milliseconds fallback) {
    auto v = arg(name);
    return v.empty() ? fallback : std::chrono::milliseconds(std::stoll(v));
}

// An empty path returns an empty string without opening anything; a file that cannot be opened
// also leaves the stream, and so the result, empty.
std::string read_file(const std::string& path) {
    if (path.empty()) return {};
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// url_file=PATH: the URL is read from the file at each attempt, as the settings change under a run.
RelayCredentials credentials() {
    std::string url = arg("url");
    if (auto path = arg("url_file"); !path.empty()) {
        url = read_file(path);
        while (!url.empty() && url.back() == '\n') url.pop_back();
    }
    return {url, arg("payload"), arg("sig")};
}

// Starts from ClientTimings' own defaults and replaces only the fields whose argument was given.
ClientTimings timings() {
    ClientTimings t;
    t.auth_reply = ms("auth_ms", t.auth_reply);
    t.attempt = ms("attempt_ms", t.attempt);
    t.read_idle = ms("idle_ms", t.read_idle);
    t.backoff_first = ms("backoff_ms", t.backoff_first);
    return t;
}

// The line and its newline go out in one call, so a reader of standard output gets whole lines.
void say(const std::string& line) { out::write_stdout(line + "\n"); }

asio::awaitable<void> connect_once() {
    // io.run in main returns once this coroutine finishes and no other work is left, so one
    // attempt ends the process.
    auto conn = co_await connect_relay(credentials(), arg("key"), timings(), read_file(arg("ca")));
    if (conn) say("ok");
    else say("error " + conn.error().chain_text());
}

asio::awaitable<void> wait_forever() {
    // A timer set to time_point::max never expires, so this work stays pending and io.run never
    // runs out of work.
    asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await timer.async_wait(asio::use_awaitable);
}

// hook=pending: the hook starts work that never finishes, as re-offers to a frozen signal service.
void announce_connected(asio::io_context& io) {
    say("hook connected");
    if (arg("hook") == "pending") asio::co_spawn(io, wait_forever(), asio::detached);
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    log::install_from_env();
    if (argc < 2) return 2;
    std::string mode = argv[1];
    // Arguments without '=' are ignored. The split is at the first '=', so a value may itself
    // contain '='.
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        auto eq = a.find('=');
        if (eq != std::string::npos) g_args[a.substr(0, eq)] = a.substr(eq + 1);
    }
    asio::io_context io;
    if (mode == "connect") {
        asio::co_spawn(io, connect_once(), asio::detached);
        io.run();
        return 0;
    }
    // Any mode other than connect runs the client; std::stoi throws when wg_port is missing or not
    // a number.
    auto registry = ProxyRegistry::create(io.get_executor(), static_cast<std::uint16_t>(std::stoi(arg("wg_port"))));
    std::string peers = arg("peers");
    // Splits peers on commas: "a,b" gives keys a and b. An empty list creates no proxies, and
    // after a trailing comma start reaches the size and the loop ends.
    for (std::size_t start = 0; start < peers.size();) {
        std::size_t comma = peers.find(',', start);
        std::string key = peers.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        auto ep = registry->ensure_peer_proxy(key);
        if (!ep) {
            say("error " + ep.error().chain_text());
            return 1;
        }
        // Reports each proxy's local port so that the tests can address it.
        say("proxy " + key + " " + std::to_string(ep->port()));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    ClientOptions options;
    options.own_key = arg("key");
    // The function itself is passed, not its result, so url_file is read again each time the
    // client asks for settings.
    options.read_settings = credentials;
    options.registry = registry;
    options.timings = timings();
    options.extra_roots_pem_for_test = read_file(arg("ca"));
    // Both hooks print to standard output, where the tests read them as events.
    options.on_connected = [&io] { announce_connected(io); };
    options.on_disconnected = [] { say("hook disconnected"); };
    RelayClient client(io.get_executor(), options);
    asio::co_spawn(io, client.run(), asio::detached);
    io.run();
    return 0;
}
