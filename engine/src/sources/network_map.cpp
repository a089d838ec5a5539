// The JSON form of the network map: every record as an object or as an array of
// its field values, read through the shared strict reader.
#include "sivex/engine/network_map.hpp"

#include <array>
#include <charconv>

#include <fmt/format.h>

namespace sivex::engine {

std::string fmt_socket_addr(const SocketAddr& addr) {
    if (addr.ip.is_v6()) return fmt::format("[{}]:{}", fmt_ip(addr.ip), addr.port);
    return fmt::format("{}:{}", fmt_ip(addr.ip), addr.port);
}

// A leading '[' selects the bracketed IPv6 form. The parsed host's family must then match that
// choice, so an IPv4 host inside brackets is rejected, and so is an unbracketed IPv6 host.
std::optional<SocketAddr> parse_socket_addr(std::string_view text) {
    std::string_view host, port;
    bool v6 = !text.empty() && text.front() == '[';
    if (v6) {
        auto close = text.find(']');
        // Text that ends at the ']' (as in "[::1]") is refused here, and so is text where anything
        // but ':' follows it. "[::1]:" gets past this check and fails on the empty port below.
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return std::nullopt;
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        // The last colon splits host from port. So "::1:80" splits into "::1" and "80", parses as
        // an IPv6 host, and is then refused by the family check because it had no brackets.
        auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    // Allowing at most five digits keeps from_chars far from overflowing unsigned. "123456" is
    // refused here, while "65536" parses and is refused by the range check below.
    if (port.empty() || port.size() > 5) return std::nullopt;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The parse must consume the whole port text, so "80x" fails even though "80" would convert.
    if (ec != std::errc{} || end != port.data() + port.size() || value > 65535) return std::nullopt;
    auto ip = parse_ip(host);
    if (!ip || ip->is_v6() != v6) return std::nullopt;
    return SocketAddr{*ip, static_cast<std::uint16_t>(value)};
}

// Only a JSON string is accepted. Any other kind gets a type error, and a string that
// parse_socket_addr refuses gets a syntax error at that value. In both cases out is left as it
// was.
Result<void> read(const json::Value& v, SocketAddr& out) {
    if (v.kind() != json::Kind::String) return fail(json::invalid_type(v, "socket address"));
    auto addr = parse_socket_addr(v.str());
    if (!addr) return fail(json::error_at(v, "invalid socket address syntax"));
    out = *addr;
    return {};
}

// read_record accepts the object form, where keys may come in any order and optional ones may be
// absent, and also the positional array form in the listed order. The extra length check after it
// applies only to arrays.
Result<void> read(const json::Value& v, Peer& out) {
    auto r = json::read_record(v, "Peer",
                               {
                                   json::field("public_key", out.public_key),
                                   json::field("allowed_ips", out.allowed_ips),
                                   json::optional_field("endpoint", out.endpoint),
                                   json::optional_field("keepalive_secs", out.keepalive_secs),
                                   json::optional_field("fqdn", out.fqdn),
                               });
    if (!r) return r;
    // The endpoint may be left out of the object form only: written positionally,
    // it must be there (null for none) like the fields before it.
    if (v.kind() == json::Kind::Array && v.items().size() < 3)
        return fail(json::error_at(
            v, fmt::format("invalid length {}, expected struct Peer with 5 elements", v.items().size())));
    return {};
}

// Only network and peer are required. The metric and the masquerade flag may be absent in the
// object form.
Result<void> read(const json::Value& v, Route& out) {
    return json::read_record(v, "Route",
                             {
                                 json::field("network", out.network),
                                 json::field("peer", out.peer),
                                 json::optional_field("metric", out.metric),
                                 json::optional_field("masquerade", out.masquerade),
                             });
}

// Of the relay settings, only the STUN server list is optional. The URLs and both token parts must
// all be present.
Result<void> read(const json::Value& v, RelayInfo& out) {
    return json::read_record(v, "RelayInfo",
                             {
                                 json::field("relay_url", out.relay_url),
                                 json::field("token_payload", out.token_payload),
                                 json::field("token_signature", out.token_signature),
                                 json::field("signal_url", out.signal_url),
                                 json::optional_field("stun_servers", out.stun_servers),
                             });
}

Result<void> read(const json::Value& v, DnsRecord& out) {
    return json::read_record(v, "DnsRecord",
                             {
                                 json::field("name", out.name),
                                 json::field("ip", out.ip),
                             });
}

// read_variant yields the position of the matching name, and that position is cast straight to
// AclProto. The list's order therefore has to follow the enum's order, so "Tcp" becomes the
// enumerator at index 1.
Result<void> read(const json::Value& v, AclProto& out) {
    auto i = json::read_variant(v, {"All", "Tcp", "Udp", "Icmp"});
    if (!i) return fail(i.error());
    out = static_cast<AclProto>(*i);
    return {};
}

// The optional port sits between required fields. In the array form it still takes its slot, so
// sources is always the fourth element.
Result<void> read(const json::Value& v, AclRule& out) {
    return json::read_record(v, "AclRule",
                             {
                                 json::field("accept", out.accept),
                                 json::field("proto", out.proto),
                                 json::optional_field("port", out.port),
                                 json::field("sources", out.sources),
                             });
}

// Of the whole map, only peers is required. A map with no local address still parses; whether it
// can be applied is decided later.
Result<void> read(const json::Value& v, NetworkMap& out) {
    return json::read_record(v, "NetworkMap",
                             {
                                 json::optional_field("local_address", out.local_address),
                                 json::field("peers", out.peers),
                                 json::optional_field("routes", out.routes),
                                 json::optional_field("relay", out.relay),
                                 json::optional_field("dns", out.dns),
                                 json::optional_field("acl", out.acl),
                             });
}

// This is the whole-text entry point that StaticSource calls on each file it reads.
Result<NetworkMap> parse_network_map(std::string_view text) { return json::parse_as<NetworkMap>(text); }

}  // namespace sivex::engine
