// The interface's peer list: set every wanted peer, then prune the others.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sivex/core/ipnet.hpp"
#include "sivex/core/keys.hpp"
#include "sivex/wg/command.hpp"

namespace sivex::wg {

struct Endpoint {
    IpAddr ip;
    std::uint16_t port = 0;
};

// "203.0.113.7:51820" or "[2001:db8::1]:51820".
std::string fmt_endpoint(const Endpoint& ep);

// One remote WireGuard peer as the host needs it.
struct Peer {
    WgKey public_key;
    std::vector<IpNet> allowed_ips;
    std::optional<Endpoint> endpoint;
    std::uint16_t keepalive_secs = 0;  // 0: none passed
};

// The `wg set` arguments for one peer (after the program name).
std::vector<std::string> peer_set_args(const std::string& iface, const Peer& peer);

// Sets every peer in order (the first failure is returned at once), then
// removes every peer the interface lists that is not wanted.
asio::awaitable<CmdResult<void>> sync_peers(Runner& runner, std::string iface, std::vector<Peer> peers);

// Per-peer (public key, connected) changes observed by the backend since the
// last call. The kernel backend observes nothing.
std::vector<std::pair<WgKey, bool>> take_peer_updates(const std::string& iface);

}  // namespace sivex::wg
