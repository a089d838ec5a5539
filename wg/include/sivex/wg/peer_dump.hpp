// Reading what the interface holds: the peers of `wg show IF dump`.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sivex/core/ipnet.hpp"
#include "sivex/core/keys.hpp"

namespace sivex::wg {

struct Endpoint {
    IpAddr ip;
    std::uint16_t port = 0;

    friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// One peer as the device reports it (the counters are checked, not kept).
struct DevicePeer {
    WgKey public_key;
    std::vector<IpNet> allowed_ips;
    std::optional<Endpoint> endpoint;
    // An IPv6 endpoint with a zone ("[fe80::1%eth0]:51820"): set by hand, never
    // one a network map gives, so it never counts as equal to a wanted one.
    bool endpoint_zoned = false;
    std::uint16_t keepalive_secs = 0;  // 0: "off"
};

// Parses the output of `wg show IF dump`: one interface line (private key,
// public key, listen port, fwmark) then one line per peer (public key,
// preshared key, endpoint, allowed IPs, latest handshake, received and sent
// bytes, persistent keep-alive), tab-separated, every line ending in a newline;
// read as raw bytes (anything not ASCII fails its field).
// Anything else fails with a text naming the line and the field; the key
// columns are never quoted in it (the interface line holds the private key).
std::expected<std::vector<DevicePeer>, std::string> parse_wg_dump(std::string_view out);

}  // namespace sivex::wg
