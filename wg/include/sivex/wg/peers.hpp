// The interface's peer list: converge it on the wanted peers.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "sivex/core/keys.hpp"
#include "sivex/wg/command.hpp"
#include "sivex/wg/peer_plan.hpp"

namespace sivex::wg {

// Makes the interface's peers what setting each wanted peer in order, then
// removing every other peer, would make them (see plan_peer_sync), reading
// the device once (`wg show IF dump`) and changing only what differs, in as
// few `wg set` runs as the argument budget allows. So an unchanged map costs
// one run, and a peer removed or altered by hand is put back on the next call.
// A failed run is replayed one clause at a time, so the error returned is the
// failing peer's own and the clauses after it are not run (no removal after a
// failed set). A dump that cannot be read fails with `wg show IF dump`, status
// "unreadable output" and the reason.
asio::awaitable<CmdResult<void>> sync_peers(Runner& runner, std::string iface,
                                            std::vector<Peer> peers);

// Per-peer (public key, connected) changes observed by the backend since the
// last call. The kernel backend observes nothing.
std::vector<std::pair<WgKey, bool>> take_peer_updates(const std::string& iface);

}  // namespace sivex::wg
