// The engine's state and the shared status record that readers (the web UI) copy.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sivex::engine {

struct EngineState {
    enum class Kind { Idle, Connecting, Connected, Reconnecting, NeedsLogin, Error };

    Kind kind = Kind::Idle;
    std::size_t peers = 0;             // Connected: peers in the applied map
    std::chrono::seconds retry_in{0};  // Reconnecting: the retry delay
    std::string error;                 // Error: display text of the apply error

    static EngineState idle() { return {}; }
    static EngineState connecting() { return of(Kind::Connecting); }
    static EngineState connected(std::size_t peer_count) {
        EngineState s = of(Kind::Connected);
        s.peers = peer_count;
        return s;
    }
    static EngineState reconnecting(std::chrono::seconds delay) {
        EngineState s = of(Kind::Reconnecting);
        s.retry_in = delay;
        return s;
    }
    static EngineState needs_login() { return of(Kind::NeedsLogin); }
    static EngineState failed(std::string text) {
        EngineState s = of(Kind::Error);
        s.error = std::move(text);
        return s;
    }

private:
    static EngineState of(Kind k) {
        EngineState s;
        s.kind = k;
        return s;
    }
};

// "idle", "connecting", "connected", "reconnecting", "needs-login" or "error".
std::string_view as_str(const EngineState& state);

struct PeerStatus {
    std::string name;
    std::string ip;
    bool connected = false;
    bool direct = false;

    friend bool operator==(const PeerStatus&, const PeerStatus&) = default;
};

struct EngineStatus {
    std::string state;            // empty until the first write
    std::uint64_t updated_at = 0;  // Unix seconds of the last write
    std::vector<PeerStatus> peers;
    std::optional<std::string> address;  // "{addr}/{prefix}"
    std::uint32_t peer_count = 0;
    bool relay_connected = false;
};

// One per run: the record behind a mutex, held only for copies in and out.
class StatusCell {
public:
    EngineStatus snapshot() const {
        std::lock_guard lock(mutex_);
        return status_;
    }
    void replace(EngineStatus status) {
        std::lock_guard lock(mutex_);
        status_ = std::move(status);
    }
    // Runs fn(EngineStatus&) under the lock; fn must not wait.
    template <class Fn>
    void update(Fn&& fn) {
        std::lock_guard lock(mutex_);
        fn(status_);
    }

private:
    mutable std::mutex mutex_;
    EngineStatus status_;
};

using StatusHandle = std::shared_ptr<StatusCell>;

// Unix time in whole seconds, 0 when the clock reads before 1970.
std::uint64_t unix_now();

}  // namespace sivex::engine
