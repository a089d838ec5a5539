// The firewall for advertised routes: forwarding between the overlay and the
// LANs this machine routes for the mesh, masquerading where a route asks for it,
// and taking back exactly sivex's own changes when a route is withdrawn.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "sivex/core/ipnet.hpp"
#include "sivex/wg/command.hpp"
#include "sivex/wg/firewall.hpp"

namespace sivex::wg {

struct AdvertisedRoute {
    IpNet network;  // host bits already cleared; its text is the route's key
    bool masquerade = false;
};

// The filter-table rules of one route: FORWARD -i IF -d NET -j ACCEPT, then
// FORWARD -o IF -s NET -j ACCEPT.
std::array<std::vector<std::string>, 2> forward_rule_args(std::string_view iface, std::string_view net);
// The nat-table rule: POSTROUTING -d NET -j MASQUERADE.
std::vector<std::string> masquerade_rule_args(std::string_view net);

// Installs the firewall for every route in order (the first error ends the call
// and is returned), then undoes what the state file records for routes that are
// gone or no longer masquerade. uci mode where the "uci" program exists,
// iptables mode otherwise. Ownership is recorded in the state file before each
// change is staged, and a record is dropped only after the commit that undid it.
[[nodiscard]] asio::awaitable<CmdResult<void>> apply_advertised_routes(Runner& runner, std::string iface,
                                                         std::vector<AdvertisedRoute> routes,
                                                         FirewallPaths paths);

}  // namespace sivex::wg
