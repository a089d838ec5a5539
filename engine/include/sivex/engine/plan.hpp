// The pure part of applying a map: which routes to install, advertise or remove,
// what WireGuard gets as its peer list, the ACL rules and the peer statuses.
// Nothing here touches the host, so it is tested (and benchmarked) on its own.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sivex/core/ipnet.hpp"
#include "sivex/core/keys.hpp"
#include "sivex/engine/network_map.hpp"
#include "sivex/engine/status.hpp"

namespace sivex::engine {

// The host's IPv4 networks and addresses outside the overlay interface, in the
// order the host listed them.
struct LocalNetworks {
    std::vector<IpNet> networks;
    std::vector<IpAddr> addresses;

    friend bool operator==(const LocalNetworks&, const LocalNetworks&) = default;
};

struct RouteSplit {
    std::vector<Route> advertised;  // gateway is this machine; never filtered
    std::vector<Route> client;      // kept client routes, in map order
    std::size_t skipped = 0;        // client routes dropped for shadowing a local network
};

// Networks normalised (host bits cleared); own-key routes advertised; client
// routes dropped when a host route equals a local address or any other route
// overlaps a local network in either direction.
RouteSplit split_routes(const std::vector<Route>& routes, const WgKey& own_key,
                        const LocalNetworks& local);

// The networks of `old_nets` (in order) that are not in `new_nets`.
std::vector<IpNet> stale_routes(const std::vector<IpNet>& old_nets, const std::vector<IpNet>& new_nets);

// A copy of the peers with each route's network appended to the first peer whose
// key is the route's gateway (unless that peer already holds it).
std::vector<Peer> merge_route_ips(const std::vector<Peer>& peers, std::span<const Route> route_list);

// The map's rules followed by one "accept everything from this network" rule per route.
std::vector<AclRule> acl_rules(const std::vector<AclRule>& map_rules, const std::vector<Route>& route_list);

// Everything apply decides before it runs a host command.
struct ApplyPlan {
    std::vector<Route> route_list;       // advertised routes, then kept client routes
    std::size_t advertised_count = 0;    // the leading part of route_list
    std::size_t skipped = 0;             // client routes dropped for shadowing
    std::vector<IpNet> route_networks;   // the networks of route_list, same order
    std::vector<IpNet> stale;            // client routes of the previous apply, none now
    std::vector<Peer> peers;             // what WireGuard gets

    std::vector<IpNet> client_networks() const;
    std::vector<Route> advertised_routes() const;
};

ApplyPlan plan_apply(const NetworkMap& map, const WgKey& own_key, const LocalNetworks& local,
                     const std::vector<IpNet>& previous_route_networks, bool lazy);
// As above for a host whose local networks have not been read yet: every client route could
// shadow one of them, so none is kept (each counted in `skipped`).
ApplyPlan plan_apply_unread(const NetworkMap& map, const WgKey& own_key,
                            const std::vector<IpNet>& previous_route_networks, bool lazy);

// One status per map peer, in map order. `connected` comes from the backend's
// updates (a later entry for the same key wins); `direct` from the callback when
// one is given.
std::vector<PeerStatus> peer_statuses(const std::vector<Peer>& map_peers,
                                      const std::vector<std::pair<WgKey, bool>>& updates,
                                      const std::function<bool(const WgKey&)>& direct = {});

struct WgKeyHash {
    std::size_t operator()(const WgKey& k) const noexcept;
};
struct IpNetHash {
    std::size_t operator()(const IpNet& n) const noexcept;
};

}  // namespace sivex::engine
