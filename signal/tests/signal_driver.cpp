// Test driver: signal client operations named on stdin lines, one result line each, while its
// io_context keeps the channel and the stream alive between commands.
// argv: own private key (base64), Send deadline (ms), stream header wait (ms).
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <cstdio>
#include <sstream>
#include <unistd.h>
#include <vector>

#include "sivex/mgmt/crypto.hpp"
#include "sivex/mgmt/messages.hpp"
#include "sivex/signal/client.hpp"
#include "sivex/signal/messages.hpp"
#include "../../mgmt/tests/hex.hpp"
#include "../../mgmt/tests/command_lines.hpp"

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace sivex;
using namespace sivex::signal;

namespace {

// as_tuple makes the timer report cancellation as a value instead of throwing, so losing the race
// to next() does not raise an exception.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

using sivex::testing::hex;
using sivex::testing::unhex;

// A missing word yields an empty string instead of an out-of-range access.
std::string arg(const std::vector<std::string>& w, std::size_t i) { return i < w.size() ? w[i] : std::string(); }

// "type=1 payload=u:p port=51820 agent=... relay=<hex>|- session=<hex>|-".
std::string describe(const signalexchange::Body& b) {
    // The payload is printed as hex. Relay and session print "-" only when the field is absent, so
    // a field set to an empty value stays distinguishable from one that is absent.
    return fmt::format("type={} payload={} port={} agent={} relay={} session={}", b.type(), hex(b.payload()),
                       b.wg_listen_port(), b.agent_version(),
                       b.has_relay_server_address() ? hex(b.relay_server_address()) : "-",
                       b.has_session_id() ? hex(b.session_id()) : "-");
}

// body TYPE PAYLOADHEX PORT [relay=HEX] [session=HEX]
signalexchange::Body body_from(const std::vector<std::string>& w, std::size_t at) {
    // TYPE is passed as a raw integer, so values outside BodyType reach the body unchanged. PORT
    // is cut to 16 bits, so 70000 becomes 4464.
    auto body = new_signal_body(std::stoi(w[at]), unhex(arg(w, at + 1)), static_cast<std::uint16_t>(std::stoi(w[at + 2])));
    // Unknown words are ignored, and a repeated option overwrites the earlier one.
    for (std::size_t i = at + 3; i < w.size(); ++i) {
        if (w[i].starts_with("relay=")) body.set_relay_server_address(unhex(w[i].substr(6)));
        if (w[i].starts_with("session=")) body.set_session_id(unhex(w[i].substr(8)));
    }
    return body;
}

// Holds the state shared between commands. send and open use the client from an earlier connect,
// and next uses the stream from an earlier open.
struct Driver {
    KeyPair keys;
    SignalTimeouts timeouts;
    std::shared_ptr<SignalClient> client;
    std::unique_ptr<IncomingStream> stream;

    // Handles one command, given as its words, and returns its single result line.
    asio::awaitable<std::string> run(std::vector<std::string> w) {
        const std::string& cmd = w[0];
        if (cmd == "connect") {
            mgmt::grpc::ChannelOptions options;
            auto c = co_await connect_signal(w[1], keys, timeouts, options);
            if (!c) co_return "err " + c.error().chain_text();
            // Replaces any earlier client. A stream opened from the earlier client remains in
            // stream until the next open or close.
            client = *c;
            co_return "ok";
        }
        if (cmd == "encode") co_return "ok " + hex(encode(body_from(w, 1)));
        if (cmd == "decode") {
            auto b = decode_body(unhex(arg(w, 1)));
            if (!b) co_return "err decode";
            co_return "ok " + describe(*b);
        }
        if (cmd == "send") {
            // The recipient key is checked before the body words are parsed, and a bad key answers
            // "err key".
            auto to = key_from_base64(w[1]);
            if (!to) co_return "err key";
            auto body = body_from(w, 2);
            auto r = co_await client->send(*to, std::move(body));
            if (!r) co_return "err " + r.error().chain_text();
            co_return "ok";
        }
        if (cmd == "open") {
            // The old stream is dropped before the new open, and also when the open fails, so a
            // failed open leaves no stream.
            stream.reset();
            auto s = co_await client->open_stream();
            if (!s) co_return "err " + s.error().chain_text();
            stream = std::move(*s);
            co_return "ok";
        }
        if (cmd == "close") {
            stream.reset();
            co_return "ok";
        }
        if (cmd == "next") {
            // w[1] is the wait in milliseconds. A "timeout" abandons next(), which loses no
            // message, so a later next can still return it.
            asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(std::stol(w[1])));
            auto race = stream->next() || timer.async_wait(use_tuple);
            auto got = co_await std::move(race);
            if (got.index() == 1) co_return "timeout";
            auto& item = std::get<0>(got);
            if (!item) co_return "status " + mgmt::grpc::to_text(item.error());
            if (!*item) co_return "end";
            const auto& m = **item;
            std::string opened = "-";
            // The body is opened with the own private key and the sender key from the envelope. If
            // the key or the body cannot be read, "-" is printed, but the two keys are still
            // reported.
            if (auto sender = key_from_base64(m.key())) {
                auto plain = mgmt::open_box(keys.private_key, *sender, m.body());
                if (plain)
                    if (auto b = decode_body(*plain)) opened = describe(*b);
            }
            co_return fmt::format("msg {} {} {}", m.key(), m.remote_key(), opened);
        }
        co_return "err unknown command";
    }

    // After the command lines end, the stream is dropped while the client, and the channel it
    // holds, are still alive.
    asio::awaitable<void> loop() {
        co_await sivex::testing::serve_command_lines(*this);
        stream.reset();
        client.reset();
    }
};

}  // namespace

int main(int argc, char** argv) {
    // Exit code 2 means fewer than three arguments or a private key that does not decode. A
    // non-numeric timeout makes std::stol throw.
    if (argc < 4) return 2;
    mgmt::silence_protobuf_logging();
    Driver driver;
    auto key = key_from_base64(argv[1]);
    if (!key) return 2;
    driver.keys = keypair_from_private(*key);
    driver.timeouts.send = std::chrono::milliseconds(std::stol(argv[2]));
    driver.timeouts.stream_headers = std::chrono::milliseconds(std::stol(argv[3]));
    asio::io_context io;
    // The handler rethrows any exception from loop out of io.run, so the process fails instead of
    // ending quietly.
    asio::co_spawn(io, driver.loop(), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
    // Returns once loop has finished and no other work is left on the context.
    io.run();
    return 0;
}
