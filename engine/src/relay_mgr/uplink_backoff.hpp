// The back-off of the relay manager's reconnects and lookups, which an uplink change starts over.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace sivex::engine {

// A reconnect or lookup back-off: doubling from `first` to `max`, and back at `first` after an
// uplink change, since what failed over the old uplink may work over the new one at once.
class UplinkBackoff {
public:
    UplinkBackoff(std::chrono::milliseconds first, std::chrono::milliseconds max, std::uint64_t uplink_changes)
        : first_(first), max_(max), delay_(first), seen_(uplink_changes) {}
    std::chrono::milliseconds delay() const { return delay_; }
    std::uint64_t seen_uplink_changes() const { return seen_; }
    // After a success over the uplink as it is now.
    void restart(std::uint64_t uplink_changes) {
        delay_ = first_;
        seen_ = uplink_changes;
    }
    // After a pause that ended with `uplink_changes` counted.
    void after_pause(std::uint64_t uplink_changes) {
        if (uplink_changes != seen_) {
            restart(uplink_changes);
            return;
        }
        delay_ = std::min(delay_ * 2, max_);
    }

private:
    std::chrono::milliseconds first_, max_, delay_;
    std::uint64_t seen_;
};

}  // namespace sivex::engine
