// Route splitting, stale-route detection, route merging and peer statuses.
// Lookups are hashed so a map with thousands of peers and routes stays linear.
#include "sivex/engine/plan.hpp"

#include <cstring>
#include <unordered_set>

namespace sivex::engine {

// Uses the key's leading bytes as the hash with no mixing; two keys that share those bytes only
// collide, which slows a lookup but never breaks it.
std::size_t WgKeyHash::operator()(const WgKey& k) const noexcept {
    std::size_t h;
    std::memcpy(&h, k.bytes.data(), sizeof h);  // keys are uniformly random bytes
    return h;
}

std::size_t IpNetHash::operator()(const IpNet& n) const noexcept {
    std::size_t h = 1469598103934665603ull ^ n.prefix;
    auto mix = [&h](unsigned char b) { h = (h ^ b) * 1099511628211ull; };
    if (n.addr.is_v4()) {
        for (auto b : n.addr.to_v4().to_bytes()) mix(b);
    } else {
        // An extra byte before an IPv6 address keeps its byte stream apart from any IPv4 one.
        mix(6);
        for (auto b : n.addr.to_v6().to_bytes()) mix(b);
    }
    return h;
}

namespace {

bool is_host_route(const IpNet& n) { return n.prefix == (n.addr.is_v4() ? 32 : 128); }

// Unknown local networks (null) could be anything: every route may shadow one.
bool shadows_local(const IpNet& net, const LocalNetworks* local) {
    if (!local) return true;
    if (is_host_route(net)) {
        for (const IpAddr& a : local->addresses)
            if (a == net.addr) return true;
        return false;
    }
    for (const IpNet& l : local->networks)
        if (ipnet_contains(l, net) || ipnet_contains(net, l)) return true;
    return false;
}

// `local` null: the local networks are unknown.
RouteSplit split_with(const std::vector<Route>& routes, const WgKey& own_key, const LocalNetworks* local) {
    RouteSplit out;
    for (const Route& r : routes) {
        Route copy = r;
        copy.network.addr = ipnet_network(r.network);
        // This machine's own routes are advertised whatever the local networks are; shadowing
        // routes are only counted, never kept.
        if (copy.peer == own_key) {
            out.advertised.push_back(std::move(copy));
        } else if (shadows_local(copy.network, local)) {
            ++out.skipped;
        } else {
            out.client.push_back(std::move(copy));
        }
    }
    return out;
}
}  // namespace

RouteSplit split_routes(const std::vector<Route>& routes, const WgKey& own_key,
                        const LocalNetworks& local) {
    return split_with(routes, own_key, &local);
}

std::vector<IpNet> stale_routes(const std::vector<IpNet>& old_nets, const std::vector<IpNet>& new_nets) {
    std::vector<IpNet> out;
    if (old_nets.empty()) return out;
    // A hashed set keeps the comparison linear; the old list's order is kept in the output.
    std::unordered_set<IpNet, IpNetHash> wanted(new_nets.begin(), new_nets.end());
    for (const IpNet& n : old_nets)
        if (!wanted.contains(n)) out.push_back(n);
    return out;
}

std::vector<Peer> merge_route_ips(const std::vector<Peer>& peers, std::span<const Route> route_list) {
    std::vector<Peer> out = peers;
    if (route_list.empty()) return out;
    std::unordered_map<WgKey, std::size_t, WgKeyHash> first;
    first.reserve(out.size());
    // try_emplace keeps the first position, so when two peers share a key only the first one
    // receives route networks.
    for (std::size_t i = 0; i < out.size(); ++i) first.try_emplace(out[i].public_key, i);
    for (const Route& r : route_list) {
        auto it = first.find(r.peer);
        if (it == first.end()) continue;
        auto& allowed = out[it->second].allowed_ips;
        bool present = false;
        // The scan is linear in that peer's allowed IPs, so a network listed twice, or already
        // allowed, is added once.
        for (const IpNet& n : allowed) present = present || n == r.network;
        if (!present) allowed.push_back(r.network);
    }
    return out;
}

std::vector<AclRule> acl_rules(const std::vector<AclRule>& map_rules, const std::vector<Route>& route_list) {
    std::vector<AclRule> out = map_rules;
    out.reserve(map_rules.size() + route_list.size());
    for (const Route& r : route_list)
        out.push_back(AclRule{.accept = true, .proto = AclProto::All, .port = std::nullopt, .sources = {r.network}});
    return out;
}

namespace {
// `local` null: the local networks are unknown.
ApplyPlan plan_with(const NetworkMap& map, const WgKey& own_key, const LocalNetworks* local,
                    const std::vector<IpNet>& previous_route_networks, bool lazy) {
    ApplyPlan plan;
    RouteSplit split = split_with(map.routes, own_key, local);
    plan.skipped = split.skipped;
    plan.advertised_count = split.advertised.size();
    // Advertised routes come first and client routes after; advertised_count is the boundary that
    // client_networks, advertised_routes and the subspan below all depend on.
    plan.route_list = std::move(split.advertised);
    plan.route_list.insert(plan.route_list.end(), std::make_move_iterator(split.client.begin()),
                           std::make_move_iterator(split.client.end()));
    plan.route_networks.reserve(plan.route_list.size());
    for (const Route& r : plan.route_list) plan.route_networks.push_back(r.network);
    // Only client routes go over the overlay: a network that became ours to advertise leaves its
    // client route stale, and an advertised one never had a route to remove.
    plan.stale = stale_routes(previous_route_networks, plan.client_networks());
    // Only client routes are merged: an advertised route never goes to a peer, even
    // a map that lists this machine among its peers.
    plan.peers = merge_route_ips(map.peers, std::span<const Route>(plan.route_list).subspan(plan.advertised_count));
    // Lazy mode zeroes every peer's keepalive.
    if (lazy)
        for (Peer& p : plan.peers) p.keepalive_secs = 0;
    return plan;
}
}  // namespace

ApplyPlan plan_apply(const NetworkMap& map, const WgKey& own_key, const LocalNetworks& local,
                     const std::vector<IpNet>& previous_route_networks, bool lazy) {
    return plan_with(map, own_key, &local, previous_route_networks, lazy);
}

ApplyPlan plan_apply_unread(const NetworkMap& map, const WgKey& own_key,
                            const std::vector<IpNet>& previous_route_networks, bool lazy) {
    return plan_with(map, own_key, nullptr, previous_route_networks, lazy);
}

std::vector<IpNet> ApplyPlan::client_networks() const {
    // route_networks is parallel to route_list, so skipping advertised_count entries leaves
    // exactly the client networks.
    return {route_networks.begin() + static_cast<std::ptrdiff_t>(advertised_count), route_networks.end()};
}

std::vector<Route> ApplyPlan::advertised_routes() const {
    return {route_list.begin(), route_list.begin() + static_cast<std::ptrdiff_t>(advertised_count)};
}

std::vector<PeerStatus> peer_statuses(const std::vector<Peer>& map_peers,
                                      const std::vector<std::pair<WgKey, bool>>& updates,
                                      const std::function<bool(const WgKey&)>& direct) {
    std::unordered_map<WgKey, bool, WgKeyHash> connected;
    // When a key appears twice in the updates, the later flag wins.
    for (const auto& [key, flag] : updates) connected[key] = flag;
    std::vector<PeerStatus> out;
    out.reserve(map_peers.size());
    for (const Peer& p : map_peers) {
        PeerStatus s;
        // The IP comes from the first allowed network's address; with no allowed IPs and no fqdn,
        // both ip and name stay empty.
        if (!p.allowed_ips.empty()) s.ip = fmt_ip(p.allowed_ips.front().addr);
        s.name = p.fqdn.empty() ? s.ip : p.fqdn;
        if (auto it = connected.find(p.public_key); it != connected.end()) s.connected = it->second;
        // Without a direct callback, every peer is reported as not direct.
        s.direct = direct ? direct(p.public_key) : false;
        out.push_back(std::move(s));
    }
    return out;
}

}  // namespace sivex::engine
