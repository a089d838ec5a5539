// Conversion of the management service's network map into the engine's NetworkMap:
// the rules for what is kept, dropped or refused live here, free of any I/O.
#include "sivex/engine/map_convert.hpp"

#include <algorithm>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <fmt/format.h>

#include "sivex/core/keys.hpp"
#include "sivex/core/log.hpp"
#include "sivex/core/utf8.hpp"

namespace sivex::engine {
namespace {

// One optional leading "+", then decimal digits only, within `max`.
std::optional<unsigned> parse_unsigned(std::string_view text, unsigned max) {
    // "+8080" gives 8080; "" and "+" give nothing; "80a" gives nothing; checking against max after
    // each digit stops "70000" at 70000 before the value can grow further.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > max) return std::nullopt;
    }
    return value;
}

// "peer.example." gives "peer.example"; a name of dots only gives "".
std::string strip_trailing_dots(std::string_view name) {
    while (!name.empty() && name.back() == '.') name.remove_suffix(1);
    return std::string(name);
}

constexpr const char* kLogTarget = "sivex_engine::grpc_source";

// Only codes 2, 3 and 4 map to a protocol; 1 and every other value read as All, which
// unreadable_accept refuses for accepting rules outside 1 to 4.
AclProto acl_proto(std::int32_t protocol) {
    switch (protocol) {
        case 2: return AclProto::Tcp;
        case 3: return AclProto::Udp;
        case 4: return AclProto::Icmp;
        default: return AclProto::All;
    }
}

// A single address as a network: /32 for IPv4, /128 for IPv6.
IpNet host_prefix(const IpAddr& ip) { return IpNet{ip, static_cast<std::uint8_t>(ip.is_v4() ? 32 : 128)}; }

// A prefix longer than its family names no network: no filter holds it.
bool prefix_fits(const IpNet& net) { return net.prefix <= (net.addr.is_v4() ? 32 : 128); }

// `unreadable` counts the packed prefixes that could not be read (bad size or length).
AclRule convert_rule(const management::FirewallRule& rule, int& unreadable) {
    AclRule out;
    // Action 0 accepts; any other value drops.
    out.accept = rule.action() == 0;
    out.proto = acl_proto(rule.protocol());
    // An empty or unparsable port leaves out.port empty, which stands for every port.
    if (auto port = parse_unsigned(rule.port(), 65535)) out.port = static_cast<std::uint16_t>(*port);
    auto it = rule.source_prefixes().begin();
    // Entries of a wrong size are skipped by next_packed_ipnet and too-long prefixes here; both
    // count as unreadable by difference below. Example: three entries, one of 6 bytes and one IPv4
    // /40, keep one source and count 2.
    while (auto net = next_packed_ipnet(it, rule.source_prefixes().end()))
        if (prefix_fits(*net)) out.sources.push_back(*net);
    unreadable = rule.source_prefixes_size() - static_cast<int>(out.sources.size());
    // peer_ip stands in only when no prefix was kept; an unparsable peer_ip leaves the sources
    // empty.
    if (out.sources.empty() && !rule.peer_ip().empty()) {
        if (auto ip = parse_ip(rule.peer_ip())) out.sources.push_back(host_prefix(*ip));
    }
    return out;
}

// What an accepting rule says but the conversion could not read, or null when it reads exactly.
// Each of these would otherwise read as "any" (any protocol, port or source) and open more of the
// machine than the rule allows; a dropping rule that widens only drops more, so it is not asked.
const char* unreadable_accept(const management::FirewallRule& rule, const AclRule& out) {
    // Outside 1 to 4, acl_proto reads the protocol as All, which would accept every protocol.
    if (rule.protocol() < 1 || rule.protocol() > 4) return "protocol";
    const bool has_port = out.proto == AclProto::Tcp || out.proto == AclProto::Udp;
    // Example: port "http" on a TCP rule leaves out.port empty and would accept every port; ICMP
    // and All rules carry no port, so theirs is not checked.
    if (has_port && !rule.port().empty() && !out.port) return "port";
    // No source read would mean every source.
    if (out.sources.empty()) return "sources";
    return nullptr;
}

// Left out, the rule accepts nothing: the chain's final DROP covers what it meant to let in.
void warn_left_out(int index, std::string_view what, const management::FirewallRule& rule) {
    constexpr std::string_view kLeftOut = "acl: accept rule left out";
    // The value logged is whichever field could not be read; for sources, the peer address text
    // and the count of packed prefixes.
    if (what == "protocol")
        log::warn(kLogTarget, kLeftOut, {{"index", index}, {"unreadable", what}, {"value", rule.protocol()}});
    else if (what == "port")
        log::warn(kLogTarget, kLeftOut, {{"index", index}, {"unreadable", what}, {"value", log::quoted(rule.port())}});
    else
        log::warn(kLogTarget, kLeftOut,
                  {{"index", index}, {"unreadable", what}, {"value", log::quoted(rule.peer_ip())},
                   {"prefixes", rule.source_prefixes_size()}});
}

// Only the first relay URL is used; with no server config, no relay or no relay URLs the map has
// no relay settings, and a missing signal config leaves the signal URL empty.
std::optional<RelayInfo> relay_settings(const management::SyncResponse& response) {
    if (!response.has_server_config()) return std::nullopt;
    const auto& server = response.server_config();
    if (!server.has_relay() || server.relay().urls().empty()) return std::nullopt;
    RelayInfo relay;
    relay.relay_url = server.relay().urls(0);
    relay.token_payload = server.relay().token_payload();
    relay.token_signature = server.relay().token_signature();
    if (server.has_signal()) relay.signal_url = server.signal().uri();
    for (const auto& stun : server.stuns()) relay.stun_servers.push_back(stun.uri());
    return relay;
}

}  // namespace

// Advances `it` past the entry it returns, so repeated calls walk the list; 5 bytes are an IPv4
// address plus prefix, 17 an IPv6 address plus prefix, and entries of any other size are skipped
// without a trace. The prefix is not checked here.
std::optional<IpNet> next_packed_ipnet(PackedIter& it, PackedIter end) {
    for (; it != end; ++it) {
        const std::string& packed = *it;
        if (packed.size() == 5) {
            boost::asio::ip::address_v4::bytes_type b;
            std::copy_n(packed.begin(), 4, b.begin());
            auto prefix = static_cast<std::uint8_t>(packed[4]);
            ++it;
            return IpNet{boost::asio::ip::address_v4(b), prefix};
        }
        if (packed.size() == 17) {
            boost::asio::ip::address_v6::bytes_type b;
            std::copy_n(packed.begin(), 16, b.begin());
            auto prefix = static_cast<std::uint8_t>(packed[16]);
            ++it;
            return IpNet{boost::asio::ip::address_v6(b), prefix};
        }
    }
    return std::nullopt;
}

// An unparsable local address, peer key or allowed IP refuses the whole map; bad routes, DNS
// records and firewall rules are skipped or left out one by one.
std::expected<NetworkMap, std::string> convert_sync_response(const management::SyncResponse& response,
                                                            std::uint16_t keepalive_secs) {
    const management::NetworkMap& in = response.network_map();
    NetworkMap map;

    // An empty address leaves local_address unset rather than refusing the map.
    if (in.has_peer_config() && !in.peer_config().address().empty()) {
        auto local = parse_ipnet(in.peer_config().address());
        if (!local) return std::unexpected(std::move(local.error()));
        map.local_address = *local;
    }

    map.peers.reserve(static_cast<std::size_t>(in.remote_peers_size()));
    for (const auto& remote : in.remote_peers()) {
        Peer peer;
        auto key = key_from_base64(remote.wg_pub_key());
        if (!key)
            return std::unexpected(
                fmt::format("remote peer key {}: {}", quoted_text(remote.wg_pub_key()), key.error().message()));
        peer.public_key = *key;
        for (const auto& allowed : remote.allowed_ips()) {
            auto net = parse_ipnet(allowed);
            if (!net) return std::unexpected(std::move(net.error()));
            peer.allowed_ips.push_back(*net);
        }
        peer.fqdn = strip_trailing_dots(remote.fqdn());
        peer.keepalive_secs = keepalive_secs;
        map.peers.push_back(std::move(peer));
    }

    for (const auto& route : in.routes()) {
        // A route missing its network or peer, or with either unreadable, is skipped without a
        // log.
        if (route.network().empty() || route.peer().empty()) continue;
        auto network = parse_ipnet(route.network());
        if (!network) continue;
        auto peer = key_from_base64(route.peer());
        if (!peer) continue;
        // A negative metric is clamped to 0.
        map.routes.push_back(Route{
            .network = *network,
            .peer = *peer,
            .metric = route.metric() < 0 ? 0u : static_cast<std::uint32_t>(route.metric()),
            .masquerade = route.masquerade(),
        });
    }

    map.relay = relay_settings(response);

    if (in.has_dns_config()) {
        for (const auto& zone : in.dns_config().custom_zones()) {
            for (const auto& record : zone.records()) {
                // Only A (1) and AAAA (28) records with an address that parses are kept; names
                // lose their trailing dots like peer names.
                if (record.type() != 1 && record.type() != 28) continue;
                if (record.r_data().empty()) continue;
                auto ip = parse_ip(record.r_data());
                if (!ip) continue;
                map.dns.push_back(DnsRecord{strip_trailing_dots(record.name()), *ip});
            }
        }
    }

    // With no rules map.acl is left as it is; with rules that are all skipped it is set to an
    // empty list.
    if (!in.firewall_rules_is_empty()) {
        std::vector<AclRule> rules;
        for (int i = 0; i < in.firewall_rules_size(); ++i) {
            const auto& rule = in.firewall_rules(i);
            // Only direction 0 is converted; rules of any other direction are skipped.
            if (rule.direction() != 0) continue;
            int unreadable = 0;
            AclRule out = convert_rule(rule, unreadable);
            // Only accepting rules are checked for unreadable parts; an accept with any unreadable
            // part is logged and left out.
            if (const char* what = out.accept ? unreadable_accept(rule, out) : nullptr) {
                warn_left_out(i, what, rule);
                continue;
            }
            // A drop kept to the prefixes that read would let the others through to a later accept.
            if (!out.accept && unreadable > 0) {
                log::warn(kLogTarget, "acl: drop rule widened to any source", {{"index", i}, {"prefixes", unreadable}});
                // Empty sources read as any source, so the drop now covers the prefixes that could
                // not be read as well.
                out.sources.clear();
            }
            rules.push_back(std::move(out));
        }
        map.acl = std::move(rules);
    }
    return map;
}

}  // namespace sivex::engine
