// Prefix arithmetic and the canonical text forms of addresses.
#include "sivex/core/ipnet.hpp"

#include <arpa/inet.h>
#include <array>
#include <fmt/format.h>

#include "sivex/core/utf8.hpp"

namespace sivex {
namespace {

template <std::size_t N>
std::array<unsigned char, N> masked(std::array<unsigned char, N> bytes, unsigned prefix) {
    for (std::size_t i = 0; i < N; ++i) {
        unsigned bits_here = prefix >= (i + 1) * 8 ? 8 : prefix > i * 8 ? prefix - i * 8 : 0;
        bytes[i] &= static_cast<unsigned char>(bits_here == 0 ? 0 : 0xFF << (8 - bits_here));
    }
    return bytes;
}

// A prefix at or above the family's full length returns the address unchanged.
IpAddr network_at(const IpAddr& addr, unsigned prefix) {
    if (addr.is_v4()) {
        if (prefix >= 32) return addr;
        return boost::asio::ip::address_v4(masked(addr.to_v4().to_bytes(), prefix));
    }
    if (prefix >= 128) return addr;
    return boost::asio::ip::address_v6(masked(addr.to_v6().to_bytes(), prefix));
}

}  // namespace

IpAddr ipnet_network(const IpNet& net) { return network_at(net.addr, net.prefix); }

bool ipnet_contains(const IpNet& outer, const IpNet& inner) {
    if (outer.addr.is_v4() != inner.addr.is_v4()) return false;
    if (inner.prefix < outer.prefix) return false;
    return network_at(outer.addr, outer.prefix) == network_at(inner.addr, outer.prefix);
}

// An IPv4-mapped address (ten zero bytes, then ff ff) is written with a dotted tail, e.g.
// ::ffff:192.0.2.1.
std::string fmt_ip(const IpAddr& addr) {
    if (addr.is_v4()) return addr.to_v4().to_string();
    auto b = addr.to_v6().to_bytes();
    bool mapped = true;
    for (int i = 0; i < 10; ++i) mapped = mapped && b[i] == 0;
    mapped = mapped && b[10] == 0xff && b[11] == 0xff;
    if (mapped) return fmt::format("::ffff:{}.{}.{}.{}", b[12], b[13], b[14], b[15]);
    // RFC 5952: lower-case hex, the longest run of two or more zero groups as "::"
    // (the first such run on a tie), everything else in full; IPv4-compatible
    // addresses get no dotted form.
    std::array<unsigned, 8> g{};
    // Each group is two bytes, big-endian.
    for (int i = 0; i < 8; ++i) g[i] = (b[2 * i] << 8) | b[2 * i + 1];
    int best = -1, best_len = 0;
    // Strict > keeps the first of equally long zero runs: 2001:db8:0:0:1:0:0:1 becomes
    // 2001:db8::1:0:0:1.
    for (int i = 0; i < 8;) {
        if (g[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && g[j] == 0) ++j;
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j;
    }
    // A lone zero group is written as "0", not as "::".
    if (best_len < 2) best = -1;
    std::string out;
    for (int i = 0; i < 8; ++i) {
        if (i == best) {
            out += "::";
            i += best_len - 1;
            continue;
        }
        // No separator after "::" or at the start, so the run's own colons serve.
        if (!out.empty() && out.back() != ':') out += ':';
        out += fmt::format("{:x}", g[i]);
    }
    return out;
}

std::string fmt_ipnet(const IpNet& net) { return fmt::format("{}/{}", fmt_ip(net.addr), net.prefix); }

std::optional<IpAddr> parse_ip(std::string_view text) {
    // inet_pton reads up to a NUL: "1.2.3.4\0junk" must not pass as 1.2.3.4.
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    std::string s(text);
    unsigned char buf[16];
    // IPv4 is tried first, so dotted-quad text becomes a v4 address.
    if (::inet_pton(AF_INET, s.c_str(), buf) == 1) {
        std::array<unsigned char, 4> b{buf[0], buf[1], buf[2], buf[3]};
        return IpAddr(boost::asio::ip::address_v4(b));
    }
    if (::inet_pton(AF_INET6, s.c_str(), buf) == 1) {
        std::array<unsigned char, 16> b{};
        std::copy(buf, buf + 16, b.begin());
        return IpAddr(boost::asio::ip::address_v6(b));
    }
    return std::nullopt;
}

// Without a slash the prefix is the full length, 32 or 128. One leading '+' is allowed, and the
// error messages quote the input through quoted_text.
std::expected<IpNet, std::string> parse_ipnet(std::string_view text) {
    auto slash = text.find('/');
    auto ip = parse_ip(text.substr(0, slash));
    if (!ip) return std::unexpected(fmt::format("invalid ip in {}", quoted_text(text)));
    if (slash == std::string_view::npos) return IpNet{*ip, static_cast<std::uint8_t>(ip->is_v4() ? 32 : 128)};
    std::string_view digits = text.substr(slash + 1);
    if (digits.starts_with('+')) digits.remove_prefix(1);
    unsigned prefix = 0;
    bool ok = !digits.empty();
    for (char c : digits) {
        // The value is checked after each digit, so an overlong digit string fails at the point it
        // passes 255 instead of wrapping. Leading zeros are accepted: "/024" is 24.
        if (c < '0' || c > '9' || (prefix = prefix * 10 + static_cast<unsigned>(c - '0')) > 255) {
            ok = false;
            break;
        }
    }
    if (!ok) return std::unexpected(fmt::format("invalid prefix in {}", quoted_text(text)));
    return IpNet{*ip, static_cast<std::uint8_t>(prefix)};
}

}  // namespace sivex
