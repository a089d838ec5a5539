// Where a relay setting points: host, port and request path of its WebSocket URL.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "sivex/core/error.hpp"

namespace sivex::relay {

struct RelayTarget {
    std::string ws_url;  // "wss://host[:port]/.../relay"
    std::string host;    // as in the URL (brackets of an IPv6 literal removed)
    std::uint16_t port = 443;
    std::string path;  // always ends in "/relay"
};

// "rels://" -> "wss://", "rel://" refused (no plain-text relay), trailing "/" dropped, "/relay" added.
Result<RelayTarget> relay_target(std::string_view relay_url);

// Whether a text may be a TLS server name: an IP address or a DNS name of letters, digits and hyphens.
bool valid_server_name(std::string_view host);

}  // namespace sivex::relay
