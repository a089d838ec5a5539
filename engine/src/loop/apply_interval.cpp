// The pause after an applied map, which only test builds may shorten.
#include <cstdlib>

#include "sivex/engine/engine.hpp"

namespace sivex::engine {

std::chrono::milliseconds apply_interval() {
#ifdef SIVEX_TEST_HOOKS
    if (const char* v = std::getenv("SIVEX_APPLY_INTERVAL_MS_FOR_TEST")) {
        char* end = nullptr;
        long long ms = std::strtoll(v, &end, 10);
        if (end != v && *end == '\0' && ms > 0) return std::chrono::milliseconds(ms);
    }
#endif
    return kApplyInterval;
}

}  // namespace sivex::engine
