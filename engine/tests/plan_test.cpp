// The pure apply plan: route splitting and shadowing, stale routes, merging
// routes into peers, ACL rules and peer statuses.
#include <gtest/gtest.h>

#include "sivex/engine/plan.hpp"
#include "util.hpp"

namespace sivex::engine {
namespace {

using test::key_n;
using test::net;

// Tests the pure planning steps that turn a network map into an apply plan. split_routes sorts
// routes by gateway: a gateway equal to the own key makes a route advertised, and any other
// gateway makes it a client route, which local networks or addresses can shadow. stale_routes
// compares old prefixes with new ones, and merge_route_ips adds client routes to peers' allowed
// IPs. plan_apply chains these steps over a copy of the map's peers, and acl_rules and
// peer_statuses derive firewall rules and display state.
const WgKey kOwn = key_n(9);
const WgKey kGw = key_n(1);

// The masquerade flag defaults to false, so only the advertised-route cases need to set it.
Route route(std::string_view network, WgKey gw, bool masquerade = false) {
    return Route{net(network), gw, 0, masquerade};
}

TEST(SplitRoutes, ShadowingByLocalNetworksAndAddresses) {
    LocalNetworks local{{net("192.168.0.0/16"), net("10.9.0.0/24")},
                        {*parse_ip("192.168.0.1"), *parse_ip("10.9.0.5")}};
    struct Case {
        const char* route;
        bool kept;
    };
    const std::vector<Case> cases = {
        {"192.168.1.0/24", false},  // inside a local network
        {"192.168.1.5/32", true},   // a host route inside one is kept...
        {"10.9.0.5/32", false},     // ...unless it is a local address
        {"10.0.0.0/8", false},      // contains a local network
        {"172.16.0.0/12", true},
        {"2001:db8::/32", true},    // no IPv6 local networks to shadow it
    };
    for (const auto& c : cases) {
        // Each route is split on its own, so skipped is always 0 or 1 and shows that route's fate.
        RouteSplit s = split_routes({route(c.route, kGw)}, kOwn, local);
        EXPECT_EQ(s.client.size(), c.kept ? 1u : 0u) << c.route;
        EXPECT_EQ(s.skipped, c.kept ? 0u : 1u) << c.route;
    }
}

TEST(SplitRoutes, NormalisesAndNeverFiltersAdvertisedRoutes) {
    LocalNetworks local{{net("192.168.0.0/16")}, {*parse_ip("192.168.0.1")}};
    RouteSplit s = split_routes({route("10.1.2.3/8", kGw), route("192.168.5.0/24", kOwn, true)}, kOwn, local);
    ASSERT_EQ(s.client.size(), 1u);
    EXPECT_EQ(s.client[0].network, net("10.0.0.0/8"));
    ASSERT_EQ(s.advertised.size(), 1u);
    EXPECT_TRUE(s.advertised[0].masquerade);
    EXPECT_EQ(s.skipped, 0u);
}

TEST(StaleRoutes, ExactPrefixesInOldOrder) {
    auto stale = stale_routes({net("10.0.0.0/8"), net("10.0.0.0/16"), net("192.0.2.0/24"), net("::/0")},
                              {net("10.0.0.0/16"), net("0.0.0.0/0")});
    EXPECT_EQ(stale, (std::vector<IpNet>{net("10.0.0.0/8"), net("192.0.2.0/24"), net("::/0")}));
}

TEST(MergeRouteIps, AppendsToTheFirstMatchingPeerOnce) {
    std::vector<Peer> peers = {test::peer(kGw, {net("100.64.0.2/32")}), test::peer(kGw, {net("100.64.0.3/32")}),
                               test::peer(key_n(2), {net("100.64.0.4/32")})};
    std::vector<Route> routes = {route("10.0.0.0/8", kGw), route("100.64.0.2/32", kGw),
                                 route("192.0.2.0/24", key_n(3))};
    auto merged = merge_route_ips(peers, routes);
    EXPECT_EQ(merged[0].allowed_ips, (std::vector<IpNet>{net("100.64.0.2/32"), net("10.0.0.0/8")}));
    EXPECT_EQ(merged[1].allowed_ips, peers[1].allowed_ips);
    EXPECT_EQ(merged[2].allowed_ips, peers[2].allowed_ips);
}

TEST(PlanApply, RouteListPeersAndLazy) {
    NetworkMap map;
    map.peers = {test::peer(kGw, {net("100.64.0.2/32")})};
    map.routes = {route("198.51.100.0/24", kGw), route("192.0.2.0/24", kOwn), route("10.1.2.3/8", kGw)};
    ApplyPlan plan = plan_apply(map, kOwn, {}, {net("203.0.113.0/24"), net("10.0.0.0/8")}, true);
    EXPECT_EQ(plan.route_networks,
              (std::vector<IpNet>{net("192.0.2.0/24"), net("198.51.100.0/24"), net("10.0.0.0/8")}));
    EXPECT_EQ(plan.client_networks(), (std::vector<IpNet>{net("198.51.100.0/24"), net("10.0.0.0/8")}));
    ASSERT_EQ(plan.advertised_routes().size(), 1u);
    EXPECT_EQ(plan.stale, std::vector<IpNet>{net("203.0.113.0/24")});
    EXPECT_EQ(plan.peers[0].allowed_ips,
              (std::vector<IpNet>{net("100.64.0.2/32"), net("198.51.100.0/24"), net("10.0.0.0/8")}));
    EXPECT_EQ(plan.peers[0].keepalive_secs, 0);
    EXPECT_EQ(map.peers[0].keepalive_secs, 25);  // the map itself is untouched
}

// Before any reading of the host, every client route could shadow a local network, a host route
// a local address: none is kept or merged into a peer. Advertised routes do not depend on it.
TEST(PlanApply, WithoutAReadingNoClientRouteIsKept) {
    NetworkMap map;
    map.peers = {test::peer(kGw, {net("100.64.0.2/32")})};
    map.routes = {route("198.51.100.0/24", kGw), route("192.0.2.0/24", kOwn), route("10.60.0.5/32", kGw),
                  route("2001:db8::/32", kGw)};
    ApplyPlan plan = plan_apply_unread(map, kOwn, {net("203.0.113.0/24")}, false);
    EXPECT_EQ(plan.route_networks, std::vector<IpNet>{net("192.0.2.0/24")});
    EXPECT_TRUE(plan.client_networks().empty());
    // All three client routes are counted here, including the IPv6 one that split_routes keeps
    // when no IPv6 local network exists.
    EXPECT_EQ(plan.skipped, 3u);
    EXPECT_EQ(plan.stale, std::vector<IpNet>{net("203.0.113.0/24")});
    EXPECT_EQ(plan.peers[0].allowed_ips, std::vector<IpNet>{net("100.64.0.2/32")});
}

TEST(AclRules, MapRulesThenOneAcceptPerRoute) {
    AclRule icmp{true, AclProto::Icmp, std::nullopt, {}};
    // Map rules are copied first, then one accept-all rule is added per route. This includes the
    // advertised route through kOwn, which becomes rules[2].
    auto rules = acl_rules({icmp}, {route("10.0.0.0/8", kGw), route("192.0.2.0/24", kOwn)});
    ASSERT_EQ(rules.size(), 3u);
    EXPECT_EQ(rules[0], icmp);
    EXPECT_EQ(rules[2], (AclRule{true, AclProto::All, std::nullopt, {net("192.0.2.0/24")}}));
    EXPECT_TRUE(acl_rules({}, {}).empty());
}

TEST(PeerStatuses, NamesAddressesAndLaterUpdatesWin) {
    std::vector<Peer> peers = {test::peer(key_n(1), {net("100.64.0.7/32")}),
                               test::peer(key_n(2), {net("100.64.0.8/32")}, "b.test"), test::peer(key_n(3), {})};
    // Updates apply in order, so key_n(1)'s later false replaces its true. A peer with no name
    // shows its first address without the prefix, and a peer with no addresses gets empty strings.
    auto st = peer_statuses(peers, {{key_n(1), true}, {key_n(2), true}, {key_n(1), false}});
    EXPECT_EQ(st[0], (PeerStatus{"100.64.0.7", "100.64.0.7", false, false}));
    EXPECT_EQ(st[1], (PeerStatus{"b.test", "100.64.0.8", true, false}));
    EXPECT_EQ(st[2], (PeerStatus{"", "", false, false}));
}

}  // namespace
}  // namespace sivex::engine
