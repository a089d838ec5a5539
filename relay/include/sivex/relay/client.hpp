// The relay client: keeps one authenticated WebSocket-over-TLS connection to the relay named in the
// settings, carries the proxies' datagrams over it, and reconnects with back-off when it drops.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "sivex/core/error.hpp"
#include "sivex/relay/frame_queue.hpp"
#include "sivex/relay/proxy.hpp"

namespace sivex::relay {

// What a connection pass reads from the relay settings.
struct RelayCredentials {
    std::string relay_url;
    std::string token_payload;
    std::string token_signature;
};

// The relay instance address of the authenticated connection; empty while there is none.
class RelayUrlSlot {
public:
    void set(std::string url);
    void clear() { set({}); }
    // A copy, or none when empty (the relay address an offer carries).
    std::optional<std::string> get() const;

private:
    mutable std::mutex mutex_;
    std::string url_;
};

struct ClientTimings {
    std::chrono::milliseconds settings_poll{std::chrono::seconds(2)};
    std::chrono::milliseconds backoff_first{std::chrono::seconds(1)};
    std::chrono::milliseconds backoff_max{std::chrono::seconds(30)};
    std::chrono::milliseconds auth_reply{std::chrono::seconds(8)};   // per frame while waiting for AuthResponse
    std::chrono::milliseconds read_idle{std::chrono::seconds(45)};   // per frame once connected
    std::chrono::milliseconds attempt{std::chrono::seconds(30)};     // resolve, connect, TLS, upgrade, auth
};

struct ClientOptions {
    std::string own_key;  // this machine's public key, base64 text
    // Read at the start of every pass; an empty URL or payload waits for the next poll.
    std::function<RelayCredentials()> read_settings;
    std::shared_ptr<RelayUrlSlot> url_slot;
    std::shared_ptr<ProxyRegistry> registry;
    // Called once the proxies send through a new authenticated connection: the relay manager
    // hands its re-offers to its own tasks here. A notification, so that nothing it does can hold
    // the data path back. Empty: nothing to do.
    std::function<void()> on_connected;
    // Called when an authenticated connection has dropped, before the back-off.
    std::function<void()> on_disconnected;
    ClientTimings timings;
    std::size_t writer_queue_bytes = FrameQueue::kDefaultBytes;
    // Extra trusted roots (tests only; release callers leave it empty).
    std::string extra_roots_pem_for_test;
};

class Connection;

// One connection attempt: URL, resolve, TCP, TLS, upgrade and authentication, under the attempt
// deadline. The error is the whole chain the "relay: connect failed" line shows.
boost::asio::awaitable<Result<std::shared_ptr<Connection>>> connect_relay(RelayCredentials credentials,
                                                                          std::string own_key,
                                                                          ClientTimings timings,
                                                                          std::string extra_roots_pem);

class RelayClient {
public:
    RelayClient(boost::asio::any_io_executor ex, ClientOptions options);

    // Connect, serve, back off, forever; ends only when cancelled.
    boost::asio::awaitable<void> run();

    // Authenticated connections so far (tests and status).
    std::uint64_t connections() const { return connections_; }

    // The machine's uplink changed: the connection (or the attempt, or the back-off) in progress
    // is dropped and a new one is dialled at once, so no dead socket waits for the idle limit.
    void redial();

private:
    boost::asio::awaitable<void> serve(std::shared_ptr<Connection> conn, std::uint64_t redials_seen);
    // Completes once redial() was called after `seen` redials.
    boost::asio::awaitable<void> wait_redial(std::uint64_t seen);

    boost::asio::any_io_executor ex_;
    ClientOptions options_;
    std::uint64_t connections_ = 0;
    std::uint64_t redials_ = 0;
    boost::asio::steady_timer redial_wake_;  // an event: cancel() wakes the waiter
};

}  // namespace sivex::relay
