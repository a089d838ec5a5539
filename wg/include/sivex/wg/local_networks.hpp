// This host's own IPv4 networks, outside the overlay interface.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "sivex/core/error.hpp"
#include "sivex/core/ipnet.hpp"

namespace sivex::wg {

struct LocalNetworks {
    std::vector<IpNet> networks;   // host bits cleared
    std::vector<IpAddr> addresses;  // same order; duplicates kept
};

// Every IPv4 address of every interface except `overlay_iface`, with its
// network. Point-to-point addresses with a distinct peer are left out. An error
// when the host cannot be asked (out of descriptors or memory): never two empty
// lists, which would read as a host without networks.
Result<LocalNetworks> local_ipv4_networks(std::string_view overlay_iface);

// The IPv4 default routes of the kernel's main table as "IFACE via GATEWAY metric N" lines
// (one per route, in table order), from a routing table in the form of /proc/net/route.
std::string default_routes_v4(std::string_view route_table);
// The same for this host, read from /proc/net/route; empty without a default route, an
// error when the table cannot be read.
Result<std::string> default_routes_v4();

}  // namespace sivex::wg
