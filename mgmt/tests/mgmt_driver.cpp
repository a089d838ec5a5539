// Test driver: runs management client operations named on stdin lines, one result line each, while
// its io_context keeps the channel alive between commands. Used by the Python tests against the fakes.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <vector>

#include "sivex/mgmt/client.hpp"
#include "sivex/mgmt/crypto.hpp"
#include "sivex/mgmt/messages.hpp"
#include "sivex/mgmt/oauth.hpp"
#include "sivex/mgmt/session_keeper.hpp"
#include "hex.hpp"
#include "command_lines.hpp"

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace sivex;
using namespace sivex::mgmt;

namespace {

// Awaited operations hand back their error code instead of throwing, so a cancelled timer or
// failed read is an ordinary result.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

using sivex::testing::hex;
using sivex::testing::unhex;

// Copies the decoded bytes into the key from its first byte on.
WgKey key_from_hex(std::string_view text) {
    WgKey k;
    std::string raw = unhex(text);
    std::copy(raw.begin(), raw.end(), k.bytes.begin());
    return k;
}

// An unreadable path gives an empty string rather than an error.
std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

using Factory = std::function<std::unique_ptr<google::protobuf::MessageLite>()>;
// Each call of a Factory builds a fresh message, so every roundtrip parses into an empty object.
template <class T>
Factory make() {
    return [] { return std::make_unique<T>(); };
}

// Built once on first use and shared by every later roundtrip command; a name missing from it is
// answered as an unknown message.
const std::map<std::string, Factory>& messages() {
    static const std::map<std::string, Factory> table{
        {"Empty", make<management::Empty>()},
        {"EncryptedMessage", make<management::EncryptedMessage>()},
        {"Timestamp", make<management::Timestamp>()},
        {"ServerKeyResponse", make<management::ServerKeyResponse>()},
        {"LoginRequest", make<management::LoginRequest>()},
        {"PeerKeys", make<management::PeerKeys>()},
        {"LoginResponse", make<management::LoginResponse>()},
        {"SyncRequest", make<management::SyncRequest>()},
        {"SyncResponse", make<management::SyncResponse>()},
        {"ServerConfig", make<management::ServerConfig>()},
        {"HostConfig", make<management::HostConfig>()},
        {"RelayConfig", make<management::RelayConfig>()},
        {"PeerConfig", make<management::PeerConfig>()},
        {"AutoUpdateSettings", make<management::AutoUpdateSettings>()},
        {"SshConfig", make<management::SshConfig>()},
        {"RemotePeerConfig", make<management::RemotePeerConfig>()},
        {"NetworkMap", make<management::NetworkMap>()},
        {"Route", make<management::Route>()},
        {"FirewallRule", make<management::FirewallRule>()},
        {"DnsConfig", make<management::DnsConfig>()},
        {"NameServerGroup", make<management::NameServerGroup>()},
        {"NameServer", make<management::NameServer>()},
        {"CustomZone", make<management::CustomZone>()},
        {"SimpleRecord", make<management::SimpleRecord>()},
        {"DeviceAuthorizationFlow", make<management::DeviceAuthorizationFlow>()},
        {"PkceAuthorizationFlow", make<management::PkceAuthorizationFlow>()},
        {"ProviderConfig", make<management::ProviderConfig>()},
        {"ExtendAuthSessionRequest", make<management::ExtendAuthSessionRequest>()},
        {"ExtendAuthSessionResponse", make<management::ExtendAuthSessionResponse>()},
        {"PeerSystemMeta", make<management::PeerSystemMeta>()},
        {"NetworkAddress", make<management::NetworkAddress>()},
        {"Environment", make<management::Environment>()},
        {"File", make<management::File>()},
        {"Flags", make<management::Flags>()},
    };
    return table;
}

// std::stol skips the spaces after "VmRSS:" and stops at the unit, so the value is in KiB; -1
// means the line was not found.
long rss_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// GCC 12 mishandles temporaries made inside co_await expressions: arguments are named first.
std::string arg(const std::vector<std::string>& w, std::size_t i) { return i < w.size() ? w[i] : std::string(); }

// State carried from one command to the next: own is fixed for the driver's life, client comes
// from connect, server_key from server_key, stream from sync, stream or bidi, and keeper from
// keeper_cycle; commands that dereference these need the command that fills them to run first.
struct Driver {
    KeyPair own = generate_keypair();
    std::optional<ManagementClient> client;
    std::optional<WgKey> server_key;
    std::optional<grpc::Call> stream;
    std::optional<KeeperState> keeper;

    // The timer's error is dropped, so when it loses a race and is cancelled the coroutine simply
    // returns.
    asio::awaitable<void> sleep_ms(long ms) {
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
        co_await t.async_wait(use_tuple);
    }

    // A frame wait that gives up after the timeout, to check that giving up loses nothing.
    asio::awaitable<std::string> frame(long timeout_ms) {
        // The || operator runs both and cancels the loser; index 0 is the frame result and index 1
        // the timer.
        auto race = co_await (next_sync_frame(*stream) || sleep_ms(timeout_ms));
        if (race.index() == 1) co_return "timeout";
        auto& item = std::get<0>(race);
        // item holds either an error or an optional frame, where an empty optional means the
        // server ended the stream.
        if (!item) co_return "err " + grpc::to_text(item.error());
        if (!*item) co_return "ok end";
        // The frame body is a sealed box from the server, so server_key must have been fetched
        // first.
        auto plain = open_box(own.private_key, *server_key, (*item)->body());
        if (!plain) co_return fmt::format("err {}", to_string(plain.error()));
        management::SyncResponse response;
        if (!response.ParseFromString(*plain)) co_return "err decoding SyncResponse";
        co_return fmt::format("ok frame serial={}", response.network_map().serial());
    }

    // Words are taken by value so they live in the coroutine frame across every suspension, which
    // keeps the cmd reference valid.
    asio::awaitable<std::string> run(std::vector<std::string> w) {
        const std::string& cmd = w[0];
        if (cmd == "pubkey") co_return "ok " + key_to_base64(own.public_key);
        if (cmd == "connect") {
            grpc::ChannelOptions options;
            // Options follow the URL as key=value words, for example ka=500 sets a 500 ms
            // keepalive interval; a word without '=' gives npos, so both k and v become the whole
            // word, and keys that are not listed are ignored.
            for (std::size_t i = 2; i < w.size(); ++i) {
                auto eq = w[i].find('=');
                std::string k = w[i].substr(0, eq), v = w[i].substr(eq + 1);
                if (k == "ca") options.extra_roots_pem_for_test = read_file(v);
                if (k == "ka") options.keepalive_interval = std::chrono::milliseconds(std::stol(v));
                if (k == "kt") options.keepalive_timeout = std::chrono::milliseconds(std::stol(v));
                if (k == "ct") options.connect_timeout = std::chrono::milliseconds(std::stol(v));
            }
            std::string url = arg(w, 1);
            auto c = co_await connect_management(url, options);
            if (!c) co_return "err " + c.error().chain_text();
            // A second connect replaces the earlier client.
            client.emplace(std::move(*c));
            co_return "ok";
        }
        if (cmd == "drop") {
            // The stream is dropped before the client it was opened on.
            stream.reset();
            client.reset();
            co_return "ok";
        }
        if (cmd == "server_key") {
            auto k = co_await get_server_key(*client);
            if (!k) co_return "err " + k.error().chain_text();
            server_key = *k;
            co_return "ok " + key_to_base64(*k);
        }
        if (cmd == "login") {
            // A lone "-" stands for no setup key.
            std::string setup = arg(w, 1) == "-" ? std::string() : arg(w, 1);
            std::string jwt;
            auto meta = system_meta("driver-host");
            auto r = co_await login_peer(*client, *server_key, own, setup, jwt, meta);
            if (!r) co_return "err " + r.error().chain_text();
            co_return "ok " + r->peer_config().address();
        }
        if (cmd == "device_flow") {
            auto r = co_await get_device_authorization_flow(*client, *server_key, own);
            if (!r) co_return "err " + r.error().chain_text();
            co_return "ok " + r->client_id();
        }
        if (cmd == "post_form") {
            // The third argument bounds the request in seconds, 30 when absent.
            long bound = w.size() > 3 ? std::stol(w[3]) : 30;
            auto r = co_await oauth::post_form_within(arg(w, 1), arg(w, 2), std::chrono::seconds(bound));
            if (!r) co_return "err " + r.error().chain_text();
            // Answers the status, the full body length and at most the first 64 bytes of the body.
            co_return fmt::format("ok {} {} {}", r->status, r->body.size(), r->body.substr(0, 64));
        }
        if (cmd == "keeper_cycle" || cmd == "keeper_again") {
            // One renewal with this driver's key: keeper_cycle MGMT_URL CONFIG_PATH REFRESH_TOKEN starts a
            // keeper; keeper_again runs its next cycle, with what the earlier ones left in its state.
            if (cmd == "keeper_cycle") keeper.emplace(KeeperState{arg(w, 1), own, "driver-host", arg(w, 2), arg(w, 3)});
            // keeper_again without an earlier keeper_cycle has no state to continue.
            if (!keeper) co_return "err no keeper";
            KeeperState& state = *keeper;
            auto r = co_await renew_session_once(state);
            if (!r) {
                // The rejected marker is decided by the error's kind, not by its text, and the
                // token left in state is reported either way.
                bool rejected = r.error().has_kind(oauth::kRefreshRejectedKind);
                co_return fmt::format("err{} {} token={}", rejected ? " rejected" : "", r.error().chain_text(),
                                      state.refresh_token);
            }
            // A successful cycle may yield no value, which is answered as "none".
            co_return fmt::format("ok {} token={}", *r ? std::to_string(**r) : "none", state.refresh_token);
        }
        if (cmd == "sync") {
            auto meta = system_meta("driver-host");
            auto s = co_await open_sync(*client, *server_key, own, meta);
            if (!s) co_return "err " + s.error().chain_text();
            stream.emplace(std::move(*s));
            co_return "ok";
        }
        if (cmd == "frame") {
            // Timeout in milliseconds, 10000 when not given.
            long timeout = w.size() > 1 ? std::stol(w[1]) : 10000;
            co_return co_await frame(timeout);
        }
        if (cmd == "unary") {
            // The request body arrives as hex and is decoded before sending.
            std::string path = arg(w, 1), request = unhex(arg(w, 2));
            grpc::Metadata metadata;
            auto r = co_await client->channel().unary(path, request, metadata);
            if (!r) co_return "err " + grpc::to_text(r.error());
            co_return fmt::format("ok len={}", r->size());
        }
        if (cmd == "stream") {
            std::string path = arg(w, 1), request = unhex(arg(w, 2));
            grpc::Metadata metadata;
            auto r = co_await client->channel().server_streaming(path, request, metadata);
            if (!r) co_return "err " + grpc::to_text(r.error());
            stream.emplace(std::move(*r));
            co_return "ok";
        }
        if (cmd == "recv") {
            // Needs a stream from sync, stream or bidi; an empty result means the server finished
            // the stream.
            auto r = co_await stream->receive();
            if (!r) co_return "err " + grpc::to_text(r.error());
            if (!*r) co_return "ok end";
            co_return "ok " + **r;
        }
        if (cmd == "bidi") {
            std::string path = arg(w, 1);
            grpc::Metadata metadata;
            for (std::size_t i = 2; i < w.size(); ++i) {
                auto eq = w[i].find('=');
                // Each word after the path becomes a metadata pair split at its first '='.
                metadata.emplace_back(w[i].substr(0, eq), w[i].substr(eq + 1));
            }
            auto r = co_await client->channel().bidi_streaming(path, metadata);
            if (!r) co_return "err " + grpc::to_text(r.error());
            stream.emplace(std::move(*r));
            co_return "ok";
        }
        if (cmd == "send") {
            // The word is sent as it stands, without hex decoding.
            stream->send(arg(w, 1));
            co_return "ok";
        }
        if (cmd == "close_send") {
            stream->close_send();
            co_return "ok";
        }
        if (cmd == "drop_stream") {
            stream.reset();
            co_return "ok";
        }
        if (cmd == "stats") {
            const auto& s = client->channel().stats();
            co_return fmt::format("ok connections={} pings={} sent={} received={} connected={}", s.connections,
                                  s.pings_sent, s.bytes_sent, s.bytes_received, client->channel().connected_for_test());
        }
        if (cmd == "sleep") {
            long ms = std::stol(w[1]);
            co_await sleep_ms(ms);
            co_return "ok";
        }
        if (cmd == "rss") co_return fmt::format("ok {}", rss_kib());
        if (cmd == "seal") {
            // The nonce is copied into a zeroed array, so a shorter nonce leaves its remaining
            // bytes zero.
            std::string nonce = unhex(w[3]);
            std::array<std::uint8_t, kNonceLen> n{};
            std::copy(nonce.begin(), nonce.end(), n.begin());
            // Arguments are the sender's private key, the receiver's public key, the nonce and an
            // optional plaintext, all in hex.
            auto r = seal_box_with_nonce_for_test(key_from_hex(w[1]), key_from_hex(w[2]), n, unhex(arg(w, 4)));
            if (!r) co_return fmt::format("err {}", to_string(r.error()));
            co_return "ok " + hex(*r);
        }
        if (cmd == "seal_random") {
            // Same as seal but with a nonce drawn by seal_box, so the output differs on every
            // call.
            auto r = seal_box(key_from_hex(w[1]), key_from_hex(w[2]), unhex(arg(w, 3)));
            if (!r) co_return fmt::format("err {}", to_string(r.error()));
            co_return "ok " + hex(*r);
        }
        if (cmd == "open") {
            auto r = open_box(key_from_hex(w[1]), key_from_hex(w[2]), unhex(arg(w, 3)));
            if (!r) co_return fmt::format("err {}", to_string(r.error()));
            co_return "ok " + hex(*r);
        }
        if (cmd == "roundtrip") {
            auto it = messages().find(w[1]);
            if (it == messages().end()) co_return "err unknown message";
            auto m = it->second();
            if (!m->ParseFromString(unhex(arg(w, 2)))) co_return "err decode";
            // Decodes and re-encodes, so the answer shows exactly what the encoder writes for the
            // fields the decoder kept.
            co_return "ok " + hex(encode(*m));
        }
        if (cmd == "system_meta") co_return "ok " + hex(encode(system_meta(arg(w, 1))));
        co_return "err unknown command";
    }

    // After quit or end of input, the stream and then the client are released while the io_context
    // is still running.
    asio::awaitable<void> loop() {
        co_await sivex::testing::serve_command_lines(*this);
        stream.reset();
        client.reset();
    }
};

}  // namespace

int main() {
    silence_protobuf_logging();
    asio::io_context io;
    Driver driver;
    // Rethrowing from the completion handler lets an exception escaping the driver leave io.run
    // and end the process.
    asio::co_spawn(io, driver.loop(), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
    // Returns once the command loop has finished and no other work remains.
    io.run();
    return 0;
}
