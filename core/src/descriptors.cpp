// The descriptor reserve under the soft RLIMIT_NOFILE, judged from a new descriptor's number.
#include "sivex/core/descriptors.hpp"

#include <sys/resource.h>

namespace sivex {

bool in_descriptor_reserve(int fd, int reserve) {
    rlimit limit{};
    if (fd < 0 || ::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return false;
    return static_cast<rlim_t>(fd) + static_cast<rlim_t>(reserve) >= limit.rlim_cur;
}

}  // namespace sivex
