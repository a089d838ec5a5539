// apply_network_map against a recording host: step order, the busy-port retry,
// which failures end an apply, stale routes and the status written afterwards.
#include <gtest/gtest.h>

#include "fakes.hpp"
#include "sivex/engine/engine.hpp"
#include "util.hpp"

namespace sivex::engine {
namespace {

using test::key_n;
using test::net;

// This is the relay test's fixture without the relay starter. The config can be passed in so a
// test can start from another port, such as 65535.
struct Fixture {
    test::RecordingHost host;
    test::RecordingSleeper sleeper;
    StatusHandle status = std::make_shared<StatusCell>();
    Engine engine;
    bool interface_ready = false;

    explicit Fixture(EngineFlags flags = {}, Config config = test::test_config())
        : engine(std::make_unique<test::ScriptedSource>(std::deque<test::Step>{}), std::move(config), status,
                 flags, EngineDeps{host, sleeper, sleeper}) {}

    Result<void> apply(const NetworkMap& map) {
        return test::run_sync([&](auto&) { return engine.apply_network_map(map, interface_ready); });
    }
};

NetworkMap two_peer_map() {
    NetworkMap m;
    m.local_address = net("100.64.0.1/16");
    m.peers = {test::peer(key_n(1), {net("100.64.0.2/32")}, "b.test"), test::peer(key_n(2), {net("100.64.0.3/32")})};
    m.routes = {Route{net("198.51.100.0/24"), key_n(1), 0, false}};
    return m;
}

// With acl on, a first apply runs every step once in this order. The route's network is appended
// to its gateway peer's allowed IPs after the peer's own /32.
TEST(Apply, FirstApplyRunsTheStepsInOrderAndWritesTheStatus) {
    Fixture f(EngineFlags{.acl = true});
    NetworkMap m = two_peer_map();
    m.dns = {DnsRecord{"b.test", *parse_ip("100.64.0.2")}};
    auto r = f.apply(m);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(f.host.ops(), (std::vector<std::string>{"interface_up", "ensure_overlay_zone", "local_ipv4_networks",
                                                      "sync_peers", "add_routes", "apply_advertised_routes",
                                                      "apply_acl", "publish_dns_records", "take_peer_updates"}));
    auto up = f.host.calls_of("interface_up")[0];
    EXPECT_EQ(up.iface, "wtest0");
    EXPECT_EQ(up.port, 51820);
    // interface_up receives the map's local address as the interface's only network.
    EXPECT_EQ(up.networks, std::vector<IpNet>{net("100.64.0.1/16")});
    auto synced = f.host.calls_of("sync_peers")[0].peers;
    EXPECT_EQ(synced[0].allowed_ips, (std::vector<IpNet>{net("100.64.0.2/32"), net("198.51.100.0/24")}));
    EXPECT_TRUE(f.interface_ready);
    EXPECT_EQ(as_str(f.engine.state()), "connected");

    EngineStatus st = f.status->snapshot();
    EXPECT_EQ(st.state, "connected");
    EXPECT_GT(st.updated_at, 0u);
    EXPECT_EQ(st.address, "100.64.0.1/16");
    EXPECT_EQ(st.peer_count, 2u);
    ASSERT_EQ(st.peers.size(), 2u);
    EXPECT_EQ(st.peers[0].name, "b.test");
    // A peer with no name is listed under its first allowed IP without the prefix length.
    EXPECT_EQ(st.peers[1].name, "100.64.0.3");
    EXPECT_TRUE(f.engine.last_map());

    // A second apply leaves the interface alone, even without a local address, and
    // a map without DNS records leaves the published ones in place.
    f.host.calls.clear();
    NetworkMap second = two_peer_map();
    second.local_address.reset();
    ASSERT_TRUE(f.apply(second));
    // No interface call happens, although a first apply without an address fails before any host
    // call, as OtherInterfaceErrorsAndAMissingAddressEndTheApply shows.
    EXPECT_TRUE(f.host.calls_of("interface_up").empty());
    // dns_calls stays at the first apply's single publish.
    EXPECT_EQ(f.host.dns_calls.size(), 1u);
}

// The busy port is tried once. The next port is then used, and it also becomes the config's
// wg_port for the rest of the run.
TEST(Apply, BusyPortMovesToTheNextOneForThisRun) {
    Fixture f;
    f.host.busy_ports = {51820};
    ASSERT_TRUE(f.apply(two_peer_map()));
    auto ups = f.host.calls_of("interface_up");
    ASSERT_EQ(ups.size(), 2u);
    EXPECT_EQ(ups[1].port, 51821);
    EXPECT_EQ(f.engine.config().wg_port, 51821);
}

// With ports 51820 to 51830 all busy, there is one try plus ten retries, so eleven interface_up
// calls, the last on 51830. The last busy error is returned, and wg_port stays at 51820.
TEST(Apply, TenRetriesThenTheLastBusyErrorEndsTheApply) {
    Fixture f;
    for (std::uint16_t p = 51820; p <= 51830; ++p) f.host.busy_ports.insert(p);
    auto r = f.apply(two_peer_map());
    ASSERT_FALSE(r);
    auto ups = f.host.calls_of("interface_up");
    ASSERT_EQ(ups.size(), 11u);
    EXPECT_EQ(ups.back().port, 51830);
    EXPECT_EQ(r.error().message(),
              "wireguard: command `wg set private-key` failed (status exit status: 1): Unable to modify "
              "interface: Address already in use");
    EXPECT_FALSE(f.interface_ready);
    EXPECT_EQ(f.engine.config().wg_port, 51820);
    EXPECT_EQ(f.host.ops().size(), 11u);  // nothing after the interface step

    // Port 65535 busy is not retried past the end of the range.
    Fixture top({}, test::test_config(65535));
    top.host.busy_ports = {65535};
    ASSERT_FALSE(top.apply(two_peer_map()));
    EXPECT_EQ(top.host.calls_of("interface_up").size(), 1u);
}

// Any error other than a busy port is not retried. One interface_up call, and the apply fails with
// that command's text.
TEST(Apply, OtherInterfaceErrorsAndAMissingAddressEndTheApply) {
    Fixture f;
    f.host.interface_error = wg::CommandError::command("ip link set up dev wtest0", "exit status: 1", "boom");
    auto r = f.apply(two_peer_map());
    ASSERT_FALSE(r);
    EXPECT_EQ(f.host.calls_of("interface_up").size(), 1u);
    EXPECT_TRUE(r.error().message().starts_with("wireguard: command `ip link set up dev wtest0`"));

    Fixture g;
    NetworkMap no_addr = two_peer_map();
    no_addr.local_address.reset();
    auto e = g.apply(no_addr);
    ASSERT_FALSE(e);
    // Without a local address, the first apply fails before calling the host at all.
    EXPECT_EQ(e.error().message(), "config: network map has no local address");
    EXPECT_TRUE(g.host.calls.empty());
}

// The second map drops the route and peer 2, and its peer sync fails. The route decision already
// made is kept, so route_networks is empty. last_map is still the first map with two peers, and
// the status is unchanged.
TEST(Apply, PeerSyncFailureKeepsTheRoutesItDecidedButNotTheMap) {
    Fixture f;
    ASSERT_TRUE(f.apply(two_peer_map()));
    EngineStatus before = f.status->snapshot();

    f.host.sync_error = wg::CommandError::command("wg set wtest0 peer x", "exit status: 1", "nope");
    NetworkMap next = two_peer_map();
    next.routes.clear();
    next.peers.pop_back();
    auto r = f.apply(next);
    ASSERT_FALSE(r);
    EXPECT_EQ(f.host.ops().back(), "sync_peers");  // no routes, no status after it
    EXPECT_TRUE(f.engine.route_networks().empty());
    EXPECT_EQ(f.engine.last_map()->peers.size(), 2u);
    EXPECT_EQ(f.status->snapshot().peer_count, before.peer_count);
}

// The firewall step follows apply_advertised_routes. Its failure leaves last_map unset, and the
// status was never written, so its state is still empty.
TEST(Apply, AFirewallFailureEndsTheApplyBeforeTheStatus) {
    Fixture f;
    f.host.firewall_error = wg::CommandError::command("iptables -A FORWARD", "non-zero", "");
    auto r = f.apply(two_peer_map());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("wireguard: command `iptables -A FORWARD`"));
    EXPECT_EQ(f.host.ops().back(), "apply_advertised_routes");
    EXPECT_FALSE(f.engine.last_map());
    EXPECT_EQ(f.status->snapshot().state, "");
}

// The old policy, a withdrawn grant included, stays in force until the chain is
// replaced: the apply fails (and is retried) rather than counting as applied.
TEST(Apply, AnAclFailureEndsTheApply) {
    // An empty rule list still replaces the chain, so its failure must fail the apply.
    Fixture f(EngineFlags{.acl = true});
    f.host.acl_error = wg::CommandError::command("iptables-restore -w --noflush", "exit status: 4", "lock");
    NetworkMap m = two_peer_map();
    m.acl = std::vector<AclRule>{};
    auto r = f.apply(m);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("wireguard: command `iptables-restore -w --noflush`"))
        << r.error().message();
    EXPECT_EQ(f.host.ops().back(), "apply_acl");
    EXPECT_FALSE(f.engine.last_map());
    f.host.acl_error.reset();
    ASSERT_TRUE(f.apply(m));
    // The failed call is recorded too, so the successful retry makes two.
    EXPECT_EQ(f.host.acl_calls.size(), 2u);
}

TEST(Apply, AclOnlyWithTheFlagAndWithOneRulePerRoute) {
    Fixture off;
    ASSERT_TRUE(off.apply(two_peer_map()));
    EXPECT_TRUE(off.host.acl_calls.empty());

    Fixture f(EngineFlags{.acl = true});
    ASSERT_TRUE(f.apply(two_peer_map()));  // no acl field: the chain is removed
    NetworkMap m = two_peer_map();
    m.acl = std::vector<AclRule>{};
    m.routes.push_back(Route{net("10.1.2.3/8"), key_n(2), 0, false});
    ASSERT_TRUE(f.apply(m));
    ASSERT_EQ(f.host.acl_calls.size(), 2u);
    EXPECT_FALSE(f.host.acl_calls[0]);
    ASSERT_TRUE(f.host.acl_calls[1]);
    EXPECT_EQ(*f.host.acl_calls[1],
              (std::vector<AclRule>{AclRule{true, AclProto::All, std::nullopt, {net("198.51.100.0/24")}},
                                    AclRule{true, AclProto::All, std::nullopt, {net("10.0.0.0/8")}}}));
}

// Removal happens on the first map without the route. The third apply finds nothing left to
// remove.
TEST(Apply, StaleRoutesAreRemovedOnce) {
    Fixture f;
    ASSERT_TRUE(f.apply(two_peer_map()));
    NetworkMap without = two_peer_map();
    without.routes.clear();
    ASSERT_TRUE(f.apply(without));
    ASSERT_TRUE(f.apply(without));
    auto removed = f.host.calls_of("remove_routes");
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0].networks, std::vector<IpNet>{net("198.51.100.0/24")});
}

TEST(Apply, ShadowedClientRouteIsNotInstalledAndBecomesStale) {
    Fixture f;
    ASSERT_TRUE(f.apply(two_peer_map()));
    f.host.local = LocalNetworks{{net("198.51.100.0/24")}, {*parse_ip("198.51.100.1")}};
    ASSERT_TRUE(f.apply(two_peer_map()));
    EXPECT_EQ(f.host.calls_of("add_routes").size(), 1u);  // only the first apply
    auto removed = f.host.calls_of("remove_routes");
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0].networks, std::vector<IpNet>{net("198.51.100.0/24")});
    EXPECT_EQ(f.host.calls_of("sync_peers")[1].peers[0].allowed_ips, std::vector<IpNet>{net("100.64.0.2/32")});
}

TEST(Apply, AdvertisedRoutesAreNeitherInstalledNorMerged) {
    Config c = test::test_config();
    WgKey own = test::own_public_key(c);
    Fixture f({}, c);
    NetworkMap m = two_peer_map();
    // A route whose gateway is this machine's own key is advertised rather than installed. Its
    // last field sets masquerade.
    m.routes = {Route{net("192.168.8.0/24"), own, 0, true}};
    m.peers.push_back(test::peer(own, {net("100.64.0.1/32")}));
    ASSERT_TRUE(f.apply(m));
    EXPECT_TRUE(f.host.calls_of("add_routes").empty());
    EXPECT_EQ(f.host.calls_of("enable_ip_forward").size(), 1u);
    EXPECT_EQ(f.host.calls_of("apply_advertised_routes")[0].networks, std::vector<IpNet>{net("192.168.8.0/24")});

    // Forwarding that cannot be switched on ends the apply before the firewall.
    f.host.forward_error = wg::CommandError::spawn("write /proc/sys/net/ipv4/ip_forward",
                                                   std::make_error_code(std::errc::read_only_file_system));
    f.host.calls.clear();
    ASSERT_FALSE(f.apply(m));
    EXPECT_EQ(f.host.ops().back(), "enable_ip_forward");
    auto synced = f.host.calls_of("sync_peers");
    // An advertised network is not merged into any peer, so each peer keeps only its own /32.
    for (const Peer& p : synced[0].peers) EXPECT_EQ(p.allowed_ips.size(), 1u);
    // No route over the overlay holds it, so none is recorded as the host's.
    EXPECT_TRUE(f.engine.route_networks().empty());
}

// A network changes hands between a peer and this machine (a highly available route moving its
// gateway). What the host holds over the overlay is what the engine records: a client route it
// installed is removed once the network is this machine's to advertise (left, it pulled the
// network's traffic, forwarded traffic included, back into the tunnel), and an advertised one
// never had a route over the overlay to remove.
TEST(Apply, ANetworkThatChangesHandsKeepsOnlyTheRoutesTheHostHolds) {
    Config c = test::test_config();
    const WgKey own = test::own_public_key(c);
    const IpNet kNet = net("198.51.100.0/24");
    struct Case {
        const char* what;
        WgKey before, after;  // the network's gateway in the first map, then in the second
        std::vector<IpNet> removed, installed;  // by the second apply
        std::vector<IpNet> recorded;            // after it
    };
    // Each case gives the removals and installs that the second apply makes, and then what
    // route_networks holds.
    for (const Case& k : {Case{"a peer's, then ours", key_n(1), own, {kNet}, {}, {}},
                          Case{"ours, then a peer's", own, key_n(1), {}, {kNet}, {kNet}},
                          Case{"ours, then withdrawn", own, key_n(9), {}, {}, {}}}) {
        SCOPED_TRACE(k.what);
        Fixture f({}, c);
        NetworkMap m = two_peer_map();
        m.routes = {Route{kNet, k.before, 0, false}};
        ASSERT_TRUE(f.apply(m));
        f.host.calls.clear();
        m.routes = {Route{kNet, k.after, 0, false}};
        // key_n(9) marks the withdrawn case: the route is dropped from the second map instead of
        // pointing at key 9.
        if (k.after == key_n(9)) m.routes.clear();
        ASSERT_TRUE(f.apply(m));
        std::vector<IpNet> removed, installed;
        for (const auto& call : f.host.calls_of("remove_routes"))
            removed.insert(removed.end(), call.networks.begin(), call.networks.end());
        for (const auto& call : f.host.calls_of("add_routes"))
            installed.insert(installed.end(), call.networks.begin(), call.networks.end());
        EXPECT_EQ(removed, k.removed);
        EXPECT_EQ(installed, k.installed);
        EXPECT_EQ(f.engine.route_networks(), k.recorded);
    }
}

// With lazy on, every synced peer has keep-alive 0, whatever the map set.
TEST(Apply, LazyPeersGetNoKeepAlive) {
    Fixture f(EngineFlags{.lazy = true});
    ASSERT_TRUE(f.apply(two_peer_map()));
    auto synced = f.host.calls_of("sync_peers");
    for (const Peer& p : synced[0].peers) EXPECT_EQ(p.keepalive_secs, 0);
}

// "Published" only when a running dnsmasq was told; otherwise the log says what happened,
// and records that did not go out fail the apply so that its retry publishes them.
TEST(Apply, DnsIsPublishedOnlyWhenDnsmasqWasTold) {
    // Each case pairs a publish outcome with its expected log line. An empty line means no line is
    // checked, as for NoHostsDir.
    struct Case {
        wg::CmdResult<wg::DnsPublish> result;
        const char* line;
    };
    const Case cases[] = {
        {wg::DnsPublish::Reloaded, " INFO sivex_engine: dns: published overlay records records=1\n"},
        {wg::DnsPublish::NoDnsmasq, " INFO sivex_engine: dns: overlay records written, no dnsmasq to reload records=1\n"},
        {wg::DnsPublish::NoHostsDir, ""},
        {std::unexpected(wg::CommandError::spawn("killall", std::make_error_code(std::errc::no_such_file_or_directory))),
         " WARN sivex_engine: dns: apply failed error=io error running `killall`: "},
    };
    for (const Case& c : cases) {
        Fixture f;
        f.host.dns_result = c.result;
        NetworkMap m = two_peer_map();
        m.dns = {DnsRecord{"b.test", *parse_ip("100.64.0.2")}};
        testing::internal::CaptureStdout();
        auto r = f.apply(m);
        std::string out = testing::internal::GetCapturedStdout();
        // Only an error fails the apply and leaves last_map unset. NoDnsmasq and NoHostsDir still
        // count as applied.
        EXPECT_EQ(bool(r), bool(c.result));
        EXPECT_EQ(bool(f.engine.last_map()), bool(c.result));
        if (*c.line) EXPECT_NE(out.find(c.line), std::string::npos) << out;
        // The word "published" appears only for Reloaded.
        if (!c.result || *c.result != wg::DnsPublish::Reloaded)
            EXPECT_EQ(out.find("published"), std::string::npos) << out;
        if (c.result) continue;
        EXPECT_TRUE(r.error().message().starts_with("wireguard: io error running `killall`")) << r.error().message();
        // After the error, the retry publishes the same records again, giving a second DNS call.
        f.host.dns_result = wg::DnsPublish::Reloaded;
        ASSERT_TRUE(f.apply(m));
        EXPECT_EQ(f.host.dns_calls.size(), 2u);
    }
}

// Writing i across two key bytes keeps all 1001 keys distinct. The count must reach 1001 in full
// in the log, the engine state and the status.
TEST(Apply, ManyPeersAreCountedInFull) {
    Fixture f;
    NetworkMap m = two_peer_map();
    m.peers.clear();
    for (int i = 0; i < 1001; ++i) {
        WgKey k;
        k.bytes[0] = static_cast<std::uint8_t>(i);
        k.bytes[1] = static_cast<std::uint8_t>(i >> 8);
        m.peers.push_back(test::peer(k, {}));
    }
    testing::internal::CaptureStdout();
    ASSERT_TRUE(f.apply(m));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(" INFO sivex_engine: applied network map peers=1001\n"), std::string::npos) << out;
    EXPECT_EQ(f.engine.state().peers, 1001u);
    EXPECT_EQ(f.status->snapshot().peer_count, 1001u);
}

TEST(Apply, RelaySettingsAreKeptFromTheLatestMapThatHadThem) {
    Fixture f;
    NetworkMap m = two_peer_map();
    // Only the first map has relay settings. The second map, without them, must not clear them.
    m.relay = RelayInfo{"rels://r:443", "p", "s", "https://s", {}};
    ASSERT_TRUE(f.apply(m));
    ASSERT_TRUE(f.apply(two_peer_map()));
    ASSERT_TRUE(f.engine.relay_info());
    EXPECT_EQ(f.engine.relay_info()->relay_url, "rels://r:443");
    // No relay manager in this build: the peers keep the endpoints of the map.
    EXPECT_EQ(f.host.calls_of("sync_peers")[1].peers[0].endpoint, m.peers[0].endpoint);
}

}  // namespace
}  // namespace sivex::engine
