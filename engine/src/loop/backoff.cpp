// next_delay: saturating arithmetic so no attempt count can overflow the delay.
#include "sivex/engine/backoff.hpp"

#include <algorithm>
#include <limits>

namespace sivex::engine {

std::chrono::milliseconds next_delay(Backoff& backoff) {
    using Rep = std::chrono::milliseconds::rep;
    // The shift is capped at 16, so factor is at most 65536; with a 1000 ms base after 3 attempts
    // the delay is 8000 ms, before the cap.
    const unsigned n = std::min<std::uint32_t>(backoff.attempts, 16);
    const Rep base = backoff.base.count();
    const Rep factor = Rep{1} << n;
    const Rep limit = std::numeric_limits<Rep>::max();
    // Comparing base against limit / factor saturates at the largest count instead of overflowing
    // the multiplication.
    const Rep d = base > limit / factor ? limit : base * factor;
    if (backoff.attempts != std::numeric_limits<std::uint32_t>::max()) ++backoff.attempts;
    return std::chrono::milliseconds(std::min(d, backoff.max.count()));
}

}  // namespace sivex::engine
