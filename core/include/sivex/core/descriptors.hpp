// The descriptors the client keeps for itself under its soft RLIMIT_NOFILE: per-peer
// sockets (relay proxies, ICE agents) stop short of them.
#pragma once

#include <cstdint>
#include <optional>

namespace sivex {

// Descriptors per-peer sockets leave to the rest of the client: running `wg`, reading the next
// map and reconnecting need some, or a map too large for the limit could never be replaced.
inline constexpr int kDescriptorReserve = 64;

// How many descriptors at most are still free under the soft limit besides `fd`, the one just
// opened: the kernel hands out the lowest free number, so every number below it is taken. None
// when the limit is unlimited or unreadable. One getrlimit: cheap enough for every new socket.
std::optional<std::uint64_t> descriptors_free_besides(int fd);

// Whether `fd`, just opened, is one of the last kDescriptorReserve under the soft limit; its
// opener closes it and fails with "Too many open files". Never true without a finite limit.
bool in_descriptor_reserve(int fd);

}  // namespace sivex
