// local_ipv4_networks from getifaddrs: no program to start every 15 s on a router.
#include "sivex/wg/local_networks.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <memory>
#include <utility>

#include <fmt/format.h>

namespace sivex::wg {

Result<LocalNetworks> local_ipv4_networks(std::string_view overlay_iface) {
    LocalNetworks out;
    ifaddrs* list = nullptr;
    // It opens a netlink socket and allocates: descriptor or memory exhaustion fails it.
    if (::getifaddrs(&list) != 0) return fail(Error("reading the interface addresses", Error::from_errno(errno)));
    // The guard frees the list on every return from the loop below.
    std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> guard(list, &::freeifaddrs);
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !a->ifa_name) continue;
        // The overlay's own subnet is left out, so it is never counted as a local network.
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

std::string default_routes_v4(std::string_view table) {
    std::string out;
    bool header = true;
    while (!table.empty()) {
        const auto eol = table.find('\n');
        std::string_view line = table.substr(0, eol);
        // The line is consumed before the header check, so the header never reaches the column
        // split.
        table.remove_prefix(eol == std::string_view::npos ? table.size() : eol + 1);
        if (std::exchange(header, false)) continue;
        // Iface Destination Gateway Flags RefCnt Use Metric Mask ...
        std::vector<std::string_view> cols;
        while (!line.empty()) {
            const auto start = line.find_first_not_of(" \t");
            if (start == std::string_view::npos) break;
            line.remove_prefix(start);
            const auto end = line.find_first_of(" \t");
            cols.push_back(line.substr(0, end));
            line.remove_prefix(end == std::string_view::npos ? line.size() : end);
        }
        if (cols.size() < 8 || cols[1] != "00000000" || cols[7] != "00000000") continue;
        std::uint32_t gw = 0;
        auto [p, ec] = std::from_chars(cols[2].data(), cols[2].data() + cols[2].size(), gw, 16);
        // The whole column must be hex; a partly parsed value such as "0101A8C0x" skips the row.
        if (ec != std::errc{} || p != cols[2].data() + cols[2].size()) continue;
        // The kernel writes the gateway in network byte order as a host integer.
        const auto gateway = boost::asio::ip::address_v4(ntohl(gw));
        out += fmt::format("{} via {} metric {}\n", cols[0], gateway.to_string(), cols[6]);
    }
    return out;
}

Result<std::string> default_routes_v4() {
    constexpr const char* kPath = "/proc/net/route";
    const int fd = ::open(kPath, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(Error(fmt::format("reading {}", kPath), Error::from_errno(errno)));
    std::string text;
    char buf[4096];
    for (;;) {
        // The file is read in 4096-byte chunks until EOF, and a read interrupted by a signal is
        // retried.
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            text.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        const int err = n < 0 ? errno : 0;
        ::close(fd);
        // A read error discards whatever text was already read and fails the call.
        if (err != 0) return fail(Error(fmt::format("reading {}", kPath), Error::from_errno(err)));
        return default_routes_v4(text);
    }
}

}  // namespace sivex::wg
