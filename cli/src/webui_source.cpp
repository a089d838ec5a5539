// Which clients the web UI serves without a password: those on this host's own
// networks, never the WireGuard overlay nor anything routed from further away.
#include <ifaddrs.h>
#include <netinet/in.h>

#include <bit>

#include "webui.hpp"

namespace sivex::webui {

namespace {

bool contains(const LocalNet& net, const asio::ip::address_v4& addr) {
    const unsigned prefix = net.prefix > 32 ? 32 : net.prefix;
    const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
    return (net.address.to_uint() & mask) == (addr.to_uint() & mask);
}

}  // namespace

// An overlay hit returns at once, even when an earlier non-overlay network already matched. A
// match on any other interface only marks the client as Lan, and the loop keeps looking for an
// overlay match.
Source classify_source(const std::vector<LocalNet>& nets, std::string_view overlay_iface,
                       const asio::ip::address_v4& remote, const asio::ip::address_v4& local) {
    bool lan = false;
    for (const auto& net : nets) {
        if (net.iface == overlay_iface) {
            // A local address equal to the overlay interface's own address counts as Overlay
            // whatever the remote address is.
            if (contains(net, remote) || net.address == local) return Source::Overlay;
        } else if (contains(net, remote)) {
            lan = true;
        }
    }
    return lan ? Source::Lan : Source::Other;
}

std::vector<LocalNet> read_local_nets() {
    std::vector<LocalNet> nets;
    ifaddrs* list = nullptr;
    // If getifaddrs fails, the list comes back empty, so classify_source sees no networks and
    // returns Other.
    if (::getifaddrs(&list) != 0) return nets;
    for (ifaddrs* it = list; it; it = it->ifa_next) {
        // Only IPv4 entries that have both an address and a netmask are kept.
        if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET || !it->ifa_netmask) continue;
        const auto* addr = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
        const auto* mask = reinterpret_cast<const sockaddr_in*>(it->ifa_netmask);
        nets.push_back(LocalNet{it->ifa_name ? it->ifa_name : "",
                                asio::ip::address_v4(ntohl(addr->sin_addr.s_addr)),
                                static_cast<unsigned>(std::popcount(mask->sin_addr.s_addr))});
    }
    ::freeifaddrs(list);
    return nets;
}

}  // namespace sivex::webui
