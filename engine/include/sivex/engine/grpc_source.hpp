// The network-map source backed by the mesh management service: it keeps one
// connection (client, server key, Sync stream) between calls and yields the map of
// each Sync frame that carries one.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "management.pb.h"
#include "sivex/core/keys.hpp"
#include "sivex/engine/source.hpp"
#include "sivex/mgmt/client.hpp"
#include "sivex/mgmt/grpc/channel.hpp"

namespace sivex::mgmt::grpc {
class Event;
}

namespace sivex::engine {

inline constexpr std::chrono::milliseconds kSyncFrameWait{std::chrono::seconds(600)};

// The frame wait of the program: kSyncFrameWait. Builds with tests let the variable
// SIVEX_SYNC_FRAME_WAIT_MS_FOR_TEST shorten it for end-to-end tests.
std::chrono::milliseconds sync_frame_wait();

// Whether a failed login's text says the service wants a (new) login.
bool is_needs_login(std::string_view failure_text);

// Test hooks: a shorter frame wait, channel timers.
struct GrpcSourceTuning {
    std::chrono::milliseconds frame_wait = sync_frame_wait();
    mgmt::grpc::ChannelOptions channel;
};

class GrpcSource final : public NetworkMapSource {
public:
    enum class State { Disconnected, Keyed, Streaming };

    GrpcSource(std::string url, KeyPair keys, std::string setup_key, std::string hostname,
               std::uint16_t keepalive_secs, GrpcSourceTuning tuning = {});
    ~GrpcSource() override;
    GrpcSource(const GrpcSource&) = delete;
    GrpcSource& operator=(const GrpcSource&) = delete;

    // Connects, logs in and opens the Sync stream when the connection is missing,
    // then waits for the next frame with a map. Yields NeedsLogin or Other. An
    // abandoned call keeps what it stored; a frame it had already taken off the
    // stream is kept for the next call.
    asio::awaitable<SourceResult> next_map() override;
    void on_uplink_changed(std::chrono::milliseconds deadline) override;

    State state() const;

private:
    // The connection; every failure that invalidates it drops all parts at once.
    struct ConnState {
        std::optional<mgmt::ManagementClient> client;
        std::optional<WgKey> server_key;
        std::optional<mgmt::grpc::Call> stream;
        std::optional<management::EncryptedMessage> taken;  // off the stream, not yet delivered
    };
    class Guard;

    asio::awaitable<Guard> lock();
    asio::awaitable<std::optional<SourceError>> connect();
    asio::awaitable<std::optional<SourceError>> open_stream();
    asio::awaitable<SourceResult> next_frame_map();
    SourceError reset_with(std::string text);
    SourceError reset_with(const Error& error);  // keeps its causes

    // Held by one next_map call across all its suspension points.
    bool locked_ = false;
    std::shared_ptr<mgmt::grpc::Event> unlocked_;
    ConnState conn_;

    KeyPair keys_;  // the private half is wiped on destruction
    const std::string url_;
    std::string setup_key_;  // wiped on destruction
    const std::string hostname_;
    const std::uint16_t keepalive_secs_;
    const GrpcSourceTuning tuning_;
};

}  // namespace sivex::engine
