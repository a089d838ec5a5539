// Test driver for the STUN and agent integration tests: encodes and verifies
// messages for an outside STUN stack, queries a STUN server, gathers candidates,
// and runs one agent that swaps credentials and candidates over stdin/stdout.
//
//   ice_tool check-hex KEY          a keyed peer check, hex
//   ice_tool verify KEY HEX         exit 0 when MESSAGE-INTEGRITY holds with KEY
//   ice_tool stun-query IP PORT     "mapped IP:PORT local PORT" from the server's answer
//   ice_tool gather IP PORT MS      "cand LINE" for every local candidate within MS
//   ice_tool peer controlling|controlled
//       prints "cred U:P"; reads "cred U:P" (starts the agent), "cand LINE",
//       "send TEXT", "quit"; prints "cand LINE", "nominated ADDR", "data TEXT",
//       "consent-lost", "ended".
#include <unistd.h>

#include <cstdio>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <fmt/format.h>
#include <sodium.h>

#include "sivex/core/log.hpp"
#include "sivex/ice/agent.hpp"

using namespace sivex;
using namespace sivex::ice;
using namespace std::chrono_literals;

namespace {

// Flushes after every line so a process reading through a pipe sees each message at once.
void say(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Two lowercase hex digits per byte.
std::string hex(Bytes b) {
    std::string out;
    for (auto x : b) out += fmt::format("{:02x}", std::to_integer<unsigned>(x));
    return out;
}

// Reads two characters per byte; a trailing odd character is dropped.
std::vector<std::byte> unhex(std::string_view h) {
    std::vector<std::byte> out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(std::byte(std::stoul(std::string(h.substr(i, 2)), nullptr, 16)));
    return out;
}

// Draws uniformly from the 62-character alphabet with libsodium, which main initialises before any
// command runs; the peer uses this for a 16-character ufrag and a 32-character password.
std::string random_text(std::size_t n) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += kAlphabet[randombytes_uniform(62)];
    return out;
}

udp::endpoint endpoint_of(const char* ip, const char* port) {
    return udp::endpoint(boost::asio::ip::make_address(ip), std::uint16_t(std::stoul(port)));
}

// Builds a keyed Binding request with USERNAME, PRIORITY, an 8-byte ICE-CONTROLLING value and
// USE-CANDIDATE, then prints it as one hex line.
int check_hex(const char* key) {
    StunMessage m = new_binding_request();
    std::string_view user = "remoteuf:localuf";
    auto u = std::as_bytes(std::span(user.data(), user.size()));
    m.attributes.push_back({kAttrUsername, {u.begin(), u.end()}});
    m.attributes.push_back({kAttrPriority, {std::byte{0x7E}, std::byte{0xFF}, std::byte{0xFF}, std::byte{0xFF}}});
    m.attributes.push_back({kAttrIceControlling, std::vector<std::byte>(8, std::byte{7})});
    m.attributes.push_back({kAttrUseCandidate, {}});
    say(hex(encode_stun(m, key_bytes(key))));
    return 0;
}

// Sends an unkeyed Binding request from an ephemeral IPv4 port and waits up to 3 s. Only the first
// datagram received is examined: it must be a Binding success with the same transaction id and a
// readable XOR-MAPPED-ADDRESS, otherwise the exit code is 1.
int stun_query(const char* ip, const char* port) {
    asio::io_context io;
    udp::socket socket(io, udp::endpoint(boost::asio::ip::address_v4::any(), 0));
    auto request = new_binding_request();
    socket.send_to(asio::buffer(encode_stun(request, std::nullopt)), endpoint_of(ip, port));
    std::array<std::byte, 1600> buffer;
    udp::endpoint from;
    bool done = false;
    socket.async_receive_from(asio::buffer(buffer), from, [&](boost::system::error_code ec, std::size_t n) {
        if (ec) return;
        auto m = parse_stun(std::span<const std::byte>(buffer.data(), n));
        if (!m || m->type != kBindingSuccess || m->transaction_id != request.transaction_id) return;
        auto value = find_attribute(*m, kAttrXorMappedAddress);
        auto mapped = value ? read_xor_mapped_address(*value, m->transaction_id) : std::nullopt;
        if (!mapped) return;
        say(fmt::format("mapped {} local {}", fmt_endpoint(*mapped), socket.local_endpoint().port()));
        done = true;
    });
    io.run_for(3s);
    return done ? 0 : 1;
}

// Turns agent events into output lines; an empty pop ends the loop and prints "ended".
asio::awaitable<void> print_events(std::shared_ptr<Agent> agent) {
    for (;;) {
        auto e = co_await agent->events().pop();
        if (!e) break;
        if (auto* c = std::get_if<LocalCandidate>(&*e)) say("cand " + format_candidate(c->candidate));
        if (auto* n = std::get_if<Nominated>(&*e)) say("nominated " + fmt_endpoint(n->remote));
        if (std::holds_alternative<ConsentLost>(*e)) say("consent-lost");
    }
    say("ended");
}

asio::awaitable<void> print_data(std::shared_ptr<Agent> agent) {
    for (;;) {
        auto d = co_await agent->data().pop();
        if (!d) break;
        // The payload is printed as raw text after "data ".
        say("data " + std::string(reinterpret_cast<const char*>(d->data()), d->size()));
    }
}

// Runs a controlled agent with placeholder credentials and the one STUN server for MS
// milliseconds, printing candidates as they come. It then stops the agent and runs 50 ms more so
// the agent can finish stopping. It exits 2 only if the agent fails to start.
int gather(const char* ip, const char* port, const char* ms) {
    asio::io_context io;
    AgentConfig config{.credentials = {"l", "lp", "r", "rp"}, .controlling = false,
                       .stun_servers = {endpoint_of(ip, port)}, .overlay = {}, .timings = {}};
    boost::system::error_code ec;
    auto agent = Agent::start(io.get_executor(), config, "", ec);
    if (!agent) return 2;
    asio::co_spawn(io, print_events(agent), asio::detached);
    io.run_for(std::chrono::milliseconds(std::stoul(ms)));
    agent->stop();
    io.run_for(50ms);
    return 0;
}

// Shared by read_commands: agent stays null until the first "cred" line, and early holds
// candidates that arrive before then.
struct PeerSession {
    asio::io_context& io;
    bool controlling;
    Credentials credentials;
    std::shared_ptr<Agent> agent;
    std::vector<Candidate> early;
};

asio::awaitable<void> read_commands(PeerSession& s) {
    // Hands the stream descriptor a duplicate of stdin, since the descriptor closes the handle it
    // owns.
    asio::posix::stream_descriptor in(s.io, ::dup(0));
    asio::streambuf buffer;
    for (;;) {
        boost::system::error_code ec;
        std::size_t n = co_await asio::async_read_until(in, buffer, '\n',
                                                        asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        // n counts the newline, so n - 1 drops it; consume removes the whole line so the next read
        // starts after it.
        std::string line(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + n - 1);
        buffer.consume(n);
        // Only the first "cred" line starts the agent, since later ones see s.agent set; the text
        // is split at the first colon.
        if (line.starts_with("cred ") && !s.agent) {
            auto colon = line.find(':');
            s.credentials.remote_ufrag = line.substr(5, colon - 5);
            s.credentials.remote_pwd = line.substr(colon + 1);
            AgentConfig config{.credentials = s.credentials, .controlling = s.controlling,
                               .stun_servers = {}, .overlay = {}, .timings = {}};
            boost::system::error_code start_ec;
            s.agent = Agent::start(s.io.get_executor(), config, "", start_ec);
            if (!s.agent) {
                say("start-failed " + start_ec.message());
                break;
            }
            asio::co_spawn(s.io, print_events(s.agent), asio::detached);
            asio::co_spawn(s.io, print_data(s.agent), asio::detached);
            // Replays candidates that arrived before the credentials.
            for (const auto& c : s.early) s.agent->add_remote(c);
        } else if (line.starts_with("cand ")) {
            // Lines that fail to parse are skipped silently.
            auto c = parse_candidate(line.substr(5));
            if (!c) continue;
            if (s.agent)
                s.agent->add_remote(*c);
            else
                s.early.push_back(*c);
        } else if (line.starts_with("send ") && s.agent && s.agent->selected()) {
            // Reached only once a path is selected; a "send" before nomination matches no branch
            // and is dropped.
            auto text = line.substr(5);
            s.agent->send_direct(std::as_bytes(std::span(text.data(), text.size())), *s.agent->selected());
        } else if (line == "quit") {
            break;
        }
    }
    // End of input, a read error, "quit" and a failed start all end here: the agent is stopped and
    // io is stopped, so io.run in peer returns.
    if (s.agent) s.agent->stop();
    s.io.stop();
}

int peer(const char* role) {
    asio::io_context io;
    // Any role word other than "controlling" gives a controlled agent.
    PeerSession s{io, std::string_view(role) == "controlling", {}, nullptr, {}};
    s.credentials.local_ufrag = random_text(16);
    s.credentials.local_pwd = random_text(32);
    // The local credentials are printed before any input is read, so the other side can answer
    // with its own "cred" line.
    say(fmt::format("cred {}:{}", s.credentials.local_ufrag, s.credentials.local_pwd));
    asio::co_spawn(io, read_commands(s), asio::detached);
    io.run();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // libsodium must be initialised before random_text draws from it.
    if (sodium_init() < 0) return 2;
    log::install_from_env();
    std::string_view cmd = argc > 1 ? argv[1] : "";
    // Each command needs its exact argument count, otherwise it falls through to the usage message
    // and exit code 2.
    if (cmd == "check-hex" && argc == 3) return check_hex(argv[2]);
    if (cmd == "verify" && argc == 4) return verify_integrity(unhex(argv[3]), key_bytes(argv[2])) ? 0 : 1;
    if (cmd == "stun-query" && argc == 4) return stun_query(argv[2], argv[3]);
    if (cmd == "gather" && argc == 5) return gather(argv[2], argv[3], argv[4]);
    if (cmd == "peer" && argc == 3) return peer(argv[2]);
    std::fputs("usage: ice_tool check-hex|verify|stun-query|gather|peer ...\n", stderr);
    return 2;
}
