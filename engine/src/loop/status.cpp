// State names and the clock of the status record.
#include "sivex/engine/status.hpp"

namespace sivex::engine {

std::string_view as_str(const EngineState& state) {
    switch (state.kind) {
        case EngineState::Kind::Idle: return "idle";
        case EngineState::Kind::Connecting: return "connecting";
        case EngineState::Kind::Connected: return "connected";
        case EngineState::Kind::Reconnecting: return "reconnecting";
        case EngineState::Kind::NeedsLogin: return "needs-login";
        case EngineState::Kind::Error: return "error";
    }
    // Reached only for a kind value outside the listed enumerators, which then also reads as
    // "error".
    return "error";
}

// Whole seconds since the Unix epoch from the system clock; a clock set before the epoch gives 0
// instead of wrapping to a huge unsigned value.
std::uint64_t unix_now() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

}  // namespace sivex::engine
