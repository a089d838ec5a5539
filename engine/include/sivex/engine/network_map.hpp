// The desired state both network-map sources produce and apply consumes, and the
// reader of its JSON form (the static network-map file).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sivex/core/error.hpp"
#include "sivex/core/ipnet.hpp"
#include "sivex/core/json.hpp"
#include "sivex/core/keys.hpp"

namespace sivex::engine {

// An IP address and a UDP port; no host names.
struct SocketAddr {
    IpAddr ip;
    std::uint16_t port = 0;

    friend bool operator==(const SocketAddr&, const SocketAddr&) = default;
};

// "203.0.113.7:51820" or "[2001:db8::1]:51820".
std::string fmt_socket_addr(const SocketAddr& addr);
// The inverse of fmt_socket_addr; none for anything else (host names, zones, bad ports).
std::optional<SocketAddr> parse_socket_addr(std::string_view text);

struct Peer {
    WgKey public_key;
    std::vector<IpNet> allowed_ips;
    std::optional<SocketAddr> endpoint;
    std::uint16_t keepalive_secs = 0;  // 0: no persistent keep-alive
    std::string fqdn;

    friend bool operator==(const Peer&, const Peer&) = default;
};

// A route through a peer; naming this machine's own key marks a route it advertises.
struct Route {
    IpNet network;
    WgKey peer;
    std::uint32_t metric = 0;
    bool masquerade = false;

    friend bool operator==(const Route&, const Route&) = default;
};

// Relay, signal and STUN settings. The token travels only to the relay; never log it.
struct RelayInfo {
    std::string relay_url;
    std::string token_payload;
    std::string token_signature;
    std::string signal_url;
    std::vector<std::string> stun_servers;

    friend bool operator==(const RelayInfo&, const RelayInfo&) = default;
};

struct DnsRecord {
    std::string name;
    IpAddr ip;

    friend bool operator==(const DnsRecord&, const DnsRecord&) = default;
};

enum class AclProto : std::uint8_t { All, Tcp, Udp, Icmp };

struct AclRule {
    bool accept = false;
    AclProto proto = AclProto::All;
    std::optional<std::uint16_t> port;  // only meaningful with Tcp and Udp
    std::vector<IpNet> sources;         // empty: any source

    friend bool operator==(const AclRule&, const AclRule&) = default;
};

struct NetworkMap {
    std::optional<IpNet> local_address;
    std::vector<Peer> peers;
    std::vector<Route> routes;
    std::optional<RelayInfo> relay;
    std::vector<DnsRecord> dns;
    // None removes the inbound rule chain; a list, even an empty one, installs it.
    std::optional<std::vector<AclRule>> acl;

    friend bool operator==(const NetworkMap&, const NetworkMap&) = default;
};

// Parses the JSON form of a map; the error is the reader's positioned JSON error.
Result<NetworkMap> parse_network_map(std::string_view text);

// Readers of the records, found by lookup from json::read of lists and optionals.
Result<void> read(const json::Value& v, SocketAddr& out);
Result<void> read(const json::Value& v, Peer& out);
Result<void> read(const json::Value& v, Route& out);
Result<void> read(const json::Value& v, RelayInfo& out);
Result<void> read(const json::Value& v, DnsRecord& out);
Result<void> read(const json::Value& v, AclProto& out);
Result<void> read(const json::Value& v, AclRule& out);
Result<void> read(const json::Value& v, NetworkMap& out);

}  // namespace sivex::engine
