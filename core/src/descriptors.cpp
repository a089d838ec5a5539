// The descriptor reserve under the soft RLIMIT_NOFILE, judged from a new descriptor's number.
#include "sivex/core/descriptors.hpp"

#include <sys/resource.h>

namespace sivex {

std::optional<std::uint64_t> descriptors_free_besides(int fd) {
    rlimit limit{};
    if (fd < 0 || ::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
    const auto taken = static_cast<std::uint64_t>(fd) + 1;
    return limit.rlim_cur > taken ? limit.rlim_cur - taken : 0;
}

bool in_descriptor_reserve(int fd) {
    auto free = descriptors_free_besides(fd);
    return free && *free < static_cast<std::uint64_t>(kDescriptorReserve);
}

}  // namespace sivex
