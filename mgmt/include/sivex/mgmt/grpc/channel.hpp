// gRPC channels over one HTTP/2 connection (plain with prior knowledge, or TLS with ALPN "h2"),
// with keep-alive PINGs and reconnection when a call finds the connection gone.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "sivex/core/error.hpp"
#include "sivex/mgmt/grpc/framing.hpp"
#include "sivex/mgmt/grpc/status.hpp"
#include "sivex/mgmt/grpc/url.hpp"

namespace sivex::mgmt::grpc {

class Connection;
class Event;
struct StreamState;

struct ChannelOptions {
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(20)};
    // A PING goes out after this long without any frame from the server, calls open or not.
    std::chrono::milliseconds keepalive_interval{std::chrono::seconds(30)};
    // The connection is closed when that PING is not answered in time.
    std::chrono::milliseconds keepalive_timeout{std::chrono::seconds(10)};
    std::size_t receive_limit = kDefaultReceiveLimit;
    // PEM roots trusted beside the compiled-in set; test drivers only, never the shipped program.
    std::string extra_roots_pem_for_test;
};

// Counters of one channel's life, for tests and measurements.
struct ChannelStats {
    std::uint64_t connections = 0;
    std::uint64_t pings_sent = 0;
    std::uint64_t bytes_sent = 0;
    std::uint64_t bytes_received = 0;
};

// One call's stream. Dropping a call that has not ended resets its stream (CANCEL).
class Call {
public:
    Call(std::shared_ptr<Connection> conn, std::shared_ptr<StreamState> state);
    Call(Call&&) noexcept;
    Call& operator=(Call&&) noexcept;
    ~Call();

    // The next message; nullopt when the stream ended with status OK; the status when it failed.
    // Abandoning the wait (cancellation) consumes nothing: queued messages stay for the next call.
    boost::asio::awaitable<std::expected<std::optional<std::string>, Status>> receive();
    // Queues one message on a bidirectional call's request side.
    void send(std::string_view message);
    // Ends the request side of a bidirectional call.
    void close_send();
    // The response headers (empty until they came).
    const Metadata& response_headers() const;

private:
    void cancel();
    std::shared_ptr<Connection> conn_;
    std::shared_ptr<StreamState> state_;
};

class Channel {
public:
    Channel(ServiceUrl url, ChannelOptions options, std::shared_ptr<ChannelStats> stats,
            std::shared_ptr<Connection> first);
    ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // One request, one reply. Metadata entries are extra request headers (lower-case names).
    // No default arguments on coroutines: GCC 12 destroys such temporaries twice.
    boost::asio::awaitable<std::expected<std::string, Status>> unary(std::string_view path, std::string request,
                                                                     Metadata metadata);
    // One request, a stream of replies; returns once the response headers came (a trailers-only
    // reply with an error status fails here).
    boost::asio::awaitable<std::expected<Call, Status>> server_streaming(std::string_view path, std::string request,
                                                                         Metadata metadata);
    // Both sides open; the request side stays open until close_send().
    boost::asio::awaitable<std::expected<Call, Status>> bidi_streaming(std::string_view path, Metadata metadata);

    // After the machine's uplink changed: a PING on the current connection now, which is closed
    // when the PING is not answered within `deadline` (the next call then reconnects).
    void test_connection(std::chrono::milliseconds deadline);

    const ChannelStats& stats() const;
    // Whether the current connection can take a new call without reconnecting.
    bool connected_for_test() const;

private:
    // The connection a call may use, reconnecting when the current one is gone; a failed reconnect
    // is UNKNOWN "Service was not ready: {}".
    boost::asio::awaitable<std::expected<std::shared_ptr<Connection>, Status>> ready();
    boost::asio::awaitable<std::expected<Call, Status>> start(std::string_view path, std::optional<std::string> request,
                                                              Metadata metadata, bool wait_headers);

    ServiceUrl url_;
    ChannelOptions options_;
    std::shared_ptr<Connection> conn_;
    std::shared_ptr<ChannelStats> stats_;
    std::shared_ptr<Event> connecting_;  // set while a reconnect is under way
};

// Parses the URL and connects now. Failures: "invalid service URL" (cause: the URL fault) or
// "connecting" (cause: the transport error, "unsupported scheme {}", "missing scheme", ...).
boost::asio::awaitable<Result<std::shared_ptr<Channel>>> connect_channel(std::string url, ChannelOptions options);
// With the default options (20 s connect, 30 s / 10 s keep-alive, 4 MiB).
boost::asio::awaitable<Result<std::shared_ptr<Channel>>> connect_channel(std::string url);

}  // namespace sivex::mgmt::grpc
