// Drives one GrpcSource from the Python tests: one command line in, log lines and one
// "RESULT ..." line out. Lets a test abandon calls the way the engine's race does.
//
//   grpc_source_driver URL PRIVATE_KEY SETUP_KEY FRAME_WAIT_MS
//   commands: next | pair | abandon MS | race-yields N | settle MS | state | quit
#include <chrono>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "sivex/core/log.hpp"
#include "sivex/core/output.hpp"
#include "sivex/engine/grpc_source.hpp"

namespace asio = boost::asio;
using namespace sivex;
using namespace sivex::engine;
using namespace asio::experimental::awaitable_operators;

namespace {

// Renders a next_map result as one line: "err needs_login TEXT" or "err other TEXT" on failure, or
// "map local=ADDR peers=N" (with "-" when there is no local address) followed by each peer's
// base64 public key.
std::string describe(const SourceResult& r) {
    if (!r) {
        const char* kind = r.error().kind() == SourceError::Kind::NeedsLogin ? "needs_login" : "other";
        return fmt::format("err {} {}", kind, r.error().text());
    }
    std::string out = fmt::format("map local={} peers={}", r->local_address ? fmt_ipnet(*r->local_address) : "-",
                                  r->peers.size());
    for (const auto& p : r->peers) out += " " + key_to_base64(p.public_key);
    return out;
}

// Posts to its own executor n times, giving other ready handlers a turn each time, so race-yields
// can abandon next_map after a set number of scheduler turns rather than after a wall-clock delay.
asio::awaitable<void> yields(int n) {
    for (int i = 0; i < n; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

asio::awaitable<void> sleep_ms(int ms) {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
    // as_tuple keeps a cancelled wait from throwing, so when next_map wins and the timer is
    // cancelled, this coroutine just returns.
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// The engine's shape: the other branch first, next_map second; the loser is cancelled.
asio::awaitable<std::string> race(GrpcSource& source, asio::awaitable<void> other) {
    // With operator || the first branch to finish wins and the other is cancelled; variant index 0
    // means the other branch finished first, so next_map was abandoned mid-call.
    auto outcome = co_await (std::move(other) || source.next_map());
    if (outcome.index() == 0) co_return std::string("abandoned");
    co_return describe(std::get<1>(outcome));
}

// Two callers at once: the second waits for the first to release the connection.
asio::awaitable<std::string> pair(GrpcSource& source) {
    // Operator && runs both calls concurrently on the same source and waits for both results, so
    // the printed order is the order of the calls, not of their completion.
    auto [first, second] = co_await (source.next_map() && source.next_map());
    co_return describe(first) + " | " + describe(second);
}

asio::awaitable<std::string> plain(GrpcSource& source) {
    SourceResult r = co_await source.next_map();
    co_return describe(r);
}

const char* state_name(GrpcSource::State s) {
    switch (s) {
        case GrpcSource::State::Disconnected: return "disconnected";
        case GrpcSource::State::Keyed: return "keyed";
        case GrpcSource::State::Streaming: return "streaming";
    }
    // Reached only for a value outside the three listed states.
    return "?";
}

}  // namespace

int main(int argc, char** argv) {
    // Exit code 2 marks a wrong argument count here, and below a private key that does not decode.
    if (argc != 5) {
        std::cerr << "usage: grpc_source_driver URL PRIVATE_KEY SETUP_KEY FRAME_WAIT_MS\n";
        return 2;
    }
    log::install_from_env();
    auto priv = key_from_base64(argv[2]);
    if (!priv) return 2;
    GrpcSourceTuning tuning;
    tuning.frame_wait = std::chrono::milliseconds(std::stoi(argv[4]));
    // The context outlives the source: the source's stream holds the context's objects.
    asio::io_context io(1);
    GrpcSource source(argv[1], keypair_from_private(*priv), argv[3], "driver-host", 25, tuning);

    // Spawns one operation and pumps the context one handler at a time, up to 100 ms each, until
    // the completion handler stores a result or 30 s pass; an exception becomes "exception" and an
    // overrun "timeout".
    auto run = [&](asio::awaitable<std::string> op) {
        std::optional<std::string> result;
        asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, std::string v) {
            result = e ? std::string("exception") : std::move(v);
        });
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!result && std::chrono::steady_clock::now() < deadline) {
            // run_one_for leaves the context stopped once it runs out of work, and a stopped
            // context runs nothing until restarted.
            io.restart();
            io.run_one_for(std::chrono::milliseconds(100));
        }
        return result.value_or("timeout");
    };

    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string cmd;
        int n = 0;
        // A command without a number leaves n at 0, so a bare "abandon" races next_map against a
        // zero-length sleep.
        words >> cmd >> n;
        std::string result;
        // quit ends the loop without printing a RESULT line.
        if (cmd == "quit") break;
        if (cmd == "next") result = run(plain(source));
        else if (cmd == "abandon") result = run(race(source, sleep_ms(n)));
        else if (cmd == "pair") result = run(pair(source));
        else if (cmd == "race-yields") result = run(race(source, yields(n)));
        else if (cmd == "settle") {
            // Runs whatever is pending, such as the cleanup left by an abandoned call, for n ms
            // without spawning an operation.
            io.restart();
            io.run_for(std::chrono::milliseconds(n));
            result = "settled";
        } else if (cmd == "state") result = state_name(source.state());
        else result = "unknown command";
        // Every command other than quit prints exactly one RESULT line, which the test reads as
        // its answer.
        out::print("RESULT {}\n", result);
    }
    return 0;
}
