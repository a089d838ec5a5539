// Foundations, prefix membership and the machine's interface addresses.
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <bit>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "sivex/ice/candidate.hpp"

namespace sivex::ice {

namespace {

// One FNV-1a pass: each byte is XORed into the hash, which is then multiplied by the 64-bit FNV
// prime; the running hash is returned so calls can chain over several byte ranges.
template <typename Bytes>
std::uint64_t fnv1a(std::uint64_t h, const Bytes& bytes) {
    for (auto b : bytes) {
        h ^= std::uint64_t(static_cast<unsigned char>(b));
        h *= 0x100000001B3ULL;
    }
    return h;
}

unsigned set_bits(const unsigned char* p, std::size_t n) {
    unsigned count = 0;
    for (std::size_t i = 0; i < n; ++i) count += unsigned(std::popcount(p[i]));
    return count;
}

// None for an entry without an address or of a family other than IPv4 and IPv6; the address bytes
// are copied out of the sockaddr before building the IpNet.
std::optional<IpNet> entry_net(const ifaddrs& entry) {
    const sockaddr* a = entry.ifa_addr;
    if (a == nullptr) return std::nullopt;
    if (a->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(a);
        boost::asio::ip::address_v4::bytes_type raw;
        std::memcpy(raw.data(), &in->sin_addr, 4);
        unsigned prefix = 32;
        // Without a netmask the entry counts as a single host, /32 here and /128 below.
        if (entry.ifa_netmask != nullptr)
            prefix = set_bits(reinterpret_cast<const unsigned char*>(
                                  &reinterpret_cast<const sockaddr_in*>(entry.ifa_netmask)->sin_addr), 4);
        return IpNet{boost::asio::ip::address_v4(raw), std::uint8_t(prefix)};
    }
    if (a->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a);
        boost::asio::ip::address_v6::bytes_type raw;
        std::memcpy(raw.data(), &in6->sin6_addr, 16);
        unsigned prefix = 128;
        if (entry.ifa_netmask != nullptr)
            prefix = set_bits(reinterpret_cast<const unsigned char*>(
                                  &reinterpret_cast<const sockaddr_in6*>(entry.ifa_netmask)->sin6_addr), 16);
        return IpNet{boost::asio::ip::address_v6(raw), std::uint8_t(prefix)};
    }
    return std::nullopt;
}

// Deleter that hands the list back to freeifaddrs, so it is released on every way out of
// each_address, including an exception from `f`.
struct IfaddrsFree {
    void operator()(ifaddrs* p) const { freeifaddrs(p); }
};

// Calls f(name, net) for every address entry; nothing when the list cannot be read.
template <typename F>
void each_address(F&& f) {
    ifaddrs* raw = nullptr;
    if (getifaddrs(&raw) != 0) return;
    std::unique_ptr<ifaddrs, IfaddrsFree> list(raw);
    for (const ifaddrs* e = raw; e != nullptr; e = e->ifa_next) {
        auto net = entry_net(*e);
        // An entry without a name is passed on as an empty name.
        if (net) f(std::string_view(e->ifa_name ? e->ifa_name : ""), *net);
    }
}

}  // namespace

// Starts from the 64-bit FNV offset basis, hashes one preference byte (100 for Srflx, 126 for
// every other kind), then the 4 or 16 address bytes; only the low 32 bits are printed, in hex
// without leading zeros.
std::string candidate_foundation(CandidateKind kind, const IpAddr& address) {
    std::uint64_t h = 0xCBF29CE484222325ULL;
    unsigned char preference = kind == CandidateKind::Srflx ? 100 : 126;
    h = fnv1a(h, std::array<unsigned char, 1>{preference});
    if (address.is_v4())
        h = fnv1a(h, address.to_v4().to_bytes());
    else
        h = fnv1a(h, address.to_v6().to_bytes());
    return fmt::format("{:x}", std::uint32_t(h));
}

bool addr_in_prefixes(const IpAddr& address, const std::vector<IpNet>& prefixes) {
    for (const auto& p : prefixes) {
        // Prefixes of the other family are skipped, so an IPv4 address never matches an IPv6
        // prefix.
        if (p.addr.is_v4() != address.is_v4()) continue;
        unsigned width = address.is_v4() ? 32 : 128;
        unsigned len = std::min<unsigned>(p.prefix, width);
        if (ipnet_contains(IpNet{p.addr, std::uint8_t(len)}, IpNet{address, std::uint8_t(width)})) return true;
    }
    return false;
}

std::optional<std::string_view> candidate_refusal(const udp::endpoint& address, const std::vector<IpNet>& overlay,
                                                  bool loopback_allowed) {
    // Checks run in order and the first match is the answer, so a port-0 loopback endpoint reports
    // "port 0".
    if (address.port() == 0) return "port 0";
    IpAddr ip = address.address();
    if (ip.is_v6() && ip.to_v6().is_v4_mapped())
        ip = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6());
    if (ip.is_v4()) {
        auto b = ip.to_v4().to_bytes();
        // 0.0.0.0/8 names "this host on this network": never a destination.
        if (b[0] == 0) return "unspecified";
        if (b[0] == 127 && !loopback_allowed) return "loopback";
        // 224 through 239 is the IPv4 multicast range.
        if (b[0] >= 224 && b[0] <= 239) return "multicast";
        if (ip.to_v4() == boost::asio::ip::address_v4::broadcast()) return "broadcast";
        if (b[0] == 169 && b[1] == 254) return "link-local";
    } else {
        auto v6 = ip.to_v6();
        if (v6.is_unspecified()) return "unspecified";
        if (v6.is_loopback() && !loopback_allowed) return "loopback";
        if (v6.is_multicast()) return "multicast";
        if (v6.is_link_local()) return "link-local";
    }
    if (addr_in_prefixes(ip, overlay)) return "overlay";
    return std::nullopt;
}

std::vector<IpNet> interface_addresses(std::string_view name) {
    std::vector<IpNet> out;
    // Returning early on an empty name also keeps unnamed entries, passed on as "", from matching.
    if (name.empty()) return out;
    each_address([&](std::string_view iface, const IpNet& net) {
        if (iface == name) out.push_back(net);
    });
    return out;
}

std::vector<IpAddr> host_addresses(std::string_view skip_iface) {
    std::vector<IpAddr> out;
    each_address([&](std::string_view iface, const IpNet& net) {
        // Entries of the tunnel interface are skipped; with an empty `skip_iface` the unnamed
        // entries are skipped instead.
        if (iface == skip_iface) return;
        const auto& a = net.addr;
        if (a.is_v4()) {
            auto b = a.to_v4().to_bytes();
            if (b[0] == 127 || (b[0] == 169 && b[1] == 254)) return;
        } else {
            auto v6 = a.to_v6();
            if (v6.is_loopback() || v6.is_link_local()) return;
        }
        out.push_back(a);
    });
    return out;
}

}  // namespace sivex::ice
