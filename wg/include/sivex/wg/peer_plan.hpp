// Deciding a peer sync without running anything: the wanted peers against the
// device's, as the few `wg set` clauses that close the gap, packed into runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sivex/core/ipnet.hpp"
#include "sivex/core/keys.hpp"
#include "sivex/wg/peer_dump.hpp"

namespace sivex::wg {

// "203.0.113.7:51820" or "[2001:db8::1]:51820".
std::string fmt_endpoint(const Endpoint& ep);

// One remote WireGuard peer as the host needs it.
struct Peer {
    WgKey public_key;
    std::vector<IpNet> allowed_ips;
    std::optional<Endpoint> endpoint;  // none: the device keeps whatever it has
    std::uint16_t keepalive_secs = 0;  // 0: no persistent keep-alive
};

// One `peer KEY ...` clause of `wg set`.
struct PeerClause {
    std::string key;  // base64 public key
    bool remove = false;
    std::vector<std::string> words;  // "peer" KEY and what follows
};

// The clauses after which the device holds what setting every wanted peer in
// order (`allowed-ips` replacing, `endpoint` when given, the keep-alive) and
// then removing every other peer would leave it holding:
//   - an allowed network listed by two peers ends with the later one, as the
//     device moves it on each set (so a peer keeps only the networks no later
//     peer takes); a key listed twice ends with its last settings;
//   - a wanted peer the device lacks gets the whole clause; one it has gets
//     only what differs, and nothing when nothing does;
//   - a keep-alive of 0 clears an earlier one;
//   - a peer the device holds that is not wanted is removed.
// Set clauses come in the wanted order, then removals in the device's order.
std::vector<PeerClause> plan_peer_sync(const std::vector<Peer>& wanted,
                                       const std::vector<DevicePeer>& device);

// How much one `wg set` run may carry.
struct ArgvBudget {
    std::size_t bytes;    // every argument with its terminating NUL and its argv pointer
    std::size_t clauses;  // peer clauses per run
};

// Linux guarantees at least 128 KiB for arguments and environment together
// (32 pages, whatever the stack limit; each string counted with its NUL and
// its pointer), and MIPS routers have no more; half of it leaves ample room
// for our small environment. 256 clauses keep each run's work in `wg` modest
// and bound what a failed run replays one clause at a time.
inline constexpr ArgvBudget kWgSetBudget{64 * 1024, 256};

// A run of clauses [first, last).
struct ClauseRun {
    std::size_t first;
    std::size_t last;
};

// Splits the clauses, in order, into runs of `wg set IF ...` within the
// budget; a clause too big for the budget on its own gets a run of its own.
std::vector<ClauseRun> pack_clauses(const std::string& iface,
                                    const std::vector<PeerClause>& clauses, ArgvBudget budget);

// The arguments (after the program name) of `wg set IF` with the run's clauses.
std::vector<std::string> wg_set_args(const std::string& iface,
                                     const std::vector<PeerClause>& clauses, ClauseRun run);

}  // namespace sivex::wg
