// local_ipv4_networks from getifaddrs: no program to start every 15 s on a router.
#include "sivex/wg/local_networks.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <bit>
#include <memory>

namespace sivex::wg {

LocalNetworks local_ipv4_networks(std::string_view overlay_iface) {
    LocalNetworks out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> guard(list, &::freeifaddrs);
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !a->ifa_name) continue;
        if (overlay_iface == a->ifa_name) continue;
        auto local = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr;
        // A point-to-point address names its peer instead of a subnet.
        if ((a->ifa_flags & IFF_POINTOPOINT) && a->ifa_dstaddr && a->ifa_dstaddr->sa_family == AF_INET &&
            reinterpret_cast<const sockaddr_in*>(a->ifa_dstaddr)->sin_addr.s_addr != local)
            continue;
        std::uint8_t prefix = 32;
        if (a->ifa_netmask && a->ifa_netmask->sa_family == AF_INET)
            prefix = static_cast<std::uint8_t>(
                std::popcount(ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr)));
        IpAddr addr = boost::asio::ip::address_v4(ntohl(local));
        IpNet net{addr, prefix};
        out.networks.push_back(IpNet{ipnet_network(net), prefix});
        out.addresses.push_back(addr);
    }
    return out;
}

}  // namespace sivex::wg
