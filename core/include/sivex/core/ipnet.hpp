// Network prefixes: an address of either family and a prefix length 0..255.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

namespace sivex {

using IpAddr = boost::asio::ip::address;

// No invariant ties the prefix to the family, and host bits are kept until a caller
// normalises with ipnet_network.
struct IpNet {
    IpAddr addr;
    std::uint8_t prefix = 0;

    friend bool operator==(const IpNet&, const IpNet&) = default;
};

// The address with its host bits cleared (prefix 0: all zeros; prefix ≥ width: unchanged).
IpAddr ipnet_network(const IpNet& net);
// True when outer covers all of inner (same family, inner no shorter, same leading bits).
bool ipnet_contains(const IpNet& outer, const IpNet& inner);
// "{addr}/{prefix}", the address in dotted decimal or RFC 5952 form.
std::string fmt_ipnet(const IpNet& net);
// The standard text form of an address (RFC 5952 for IPv6).
std::string fmt_ip(const IpAddr& addr);
// Strict address parsing: no prefix, no zone, no leading zeros in IPv4.
std::optional<IpAddr> parse_ip(std::string_view text);
// "10.1.2.3" (host prefix of its family) or "10.0.0.0/8" (an optional "+", then a
// prefix 0..255 in decimal; host bits kept). Errors: "invalid ip in {}" /
// "invalid prefix in {}" with the input as quoted_text gives it.
std::expected<IpNet, std::string> parse_ipnet(std::string_view text);

inline std::string default_wg_iface() { return "wt0"; }

}  // namespace sivex
