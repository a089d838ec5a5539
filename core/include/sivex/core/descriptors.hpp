// The descriptors the client keeps for itself under its soft RLIMIT_NOFILE: per-peer
// sockets (relay proxies, ICE agents) stop short of them.
#pragma once

namespace sivex {

// Descriptors per-peer sockets leave to the rest of the client: running `wg`, reading the next
// map and reconnecting need some, or a map too large for the limit could never be replaced.
inline constexpr int kDescriptorReserve = 64;

// What ICE agents leave: twice as much. An agent is optional (its peer stays on the relay), a
// mapped peer's proxy is not, so the agents of the peers already there stop before they could take
// the descriptors that a new peer's proxy needs.
inline constexpr int kAgentDescriptorReserve = 2 * kDescriptorReserve;

// Whether `fd`, just opened, is one of the last `reserve` under the soft limit; its opener closes
// it and fails with "Too many open files". The kernel hands out the lowest free number, so every
// number below `fd` is taken: one getrlimit, cheap enough for every new socket. Never true without
// a finite limit.
bool in_descriptor_reserve(int fd, int reserve);

}  // namespace sivex
