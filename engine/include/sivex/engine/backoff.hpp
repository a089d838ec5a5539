// The reconnect back-off: base doubling per attempt up to a maximum.
#pragma once

#include <chrono>
#include <cstdint>

namespace sivex::engine {

struct Backoff {
    std::chrono::milliseconds base{std::chrono::seconds(1)};
    std::chrono::milliseconds max{std::chrono::seconds(60)};
    std::uint32_t attempts = 0;
};

// base·2^min(attempts,16) capped at max; counts the attempt (saturating).
std::chrono::milliseconds next_delay(Backoff& backoff);

}  // namespace sivex::engine
