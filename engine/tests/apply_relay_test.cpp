// The relay step of apply: when the manager starts, what later maps do, endpoints replaced by the
// loopback proxies, and the status fields it feeds.
#include <set>

#include <gtest/gtest.h>

#include "fakes.hpp"
#include "relay_handle_fake.hpp"
#include "sivex/engine/engine.hpp"
#include "util.hpp"

namespace sivex::engine {
namespace {

using test::key_n;
using test::net;
using test::FakeRelay;
using test::Starts;
using test::start_fake;

// The Engine runs against a recording host and sleeper. Every relay start goes to start_fake,
// which records it in starts.
struct Fixture {
    test::RecordingHost host;
    test::RecordingSleeper sleeper;
    StatusHandle status = std::make_shared<StatusCell>();
    test::ScriptedSource* source = nullptr;
    // source must be declared before engine: its nullptr initializer runs first, and the pointer
    // that make_source stores while engine is being built is not overwritten afterwards.
    Engine engine;
    Starts starts;
    bool interface_ready = false;

    explicit Fixture(EngineFlags flags = {})
        : engine(make_source(), test::test_config(), status, flags, EngineDeps{host, sleeper, sleeper}) {
        Starts* s = &starts;
        // starts is reached through a pointer. The fixture is never moved, so the pointer stays
        // valid for the test.
        engine.set_relay_starter([s](RelayStart start) { return start_fake(s, std::move(start)); });
    }
    std::unique_ptr<NetworkMapSource> make_source() {
        auto s = std::make_unique<test::ScriptedSource>(std::deque<test::Step>{});
        source = s.get();
        return s;
    }
    // interface_ready carries across calls, so after a successful first apply, later applies see
    // the interface as already up.
    Result<void> apply(const NetworkMap& map) {
        return test::run_sync([&](auto&) { return engine.apply_network_map(map, interface_ready); });
    }
    std::vector<Peer> synced() { return host.calls_of("sync_peers").back().peers; }
};

// With an empty payload this produces the map that NoTokenPayloadNoManager expects to start no
// manager.
RelayInfo relay(std::string payload = "payload") {
    return RelayInfo{"rels://relay.example:443", std::move(payload), "c2ln", "signal.example:10000", {"stun:stun.example"}};
}

// Only the second peer has an endpoint in the map. This lets the tests tell an endpoint that was
// replaced from one that never existed.
NetworkMap relay_map(std::optional<RelayInfo> info) {
    NetworkMap m;
    m.local_address = net("100.64.0.1/16");
    m.peers = {test::peer(key_n(1), {net("100.64.0.2/32")}), test::peer(key_n(2), {net("100.64.0.3/32")})};
    m.peers[1].endpoint = SocketAddr{*parse_ip("192.0.2.7"), 51820};
    m.relay = std::move(info);
    return m;
}

// With lazy on and ice off, the test checks that both flags, the port, the interface, the relay
// settings and the own key reach the single start. It also checks that each peer's endpoint
// becomes a loopback proxy in map order, and that lazy clears keep-alive.
TEST(ApplyRelay, StartsOnceAndPointsEveryPeerAtItsProxy) {
    Fixture f(EngineFlags{.lazy = true, .ice = false});
    ASSERT_TRUE(f.apply(relay_map(relay())));
    ASSERT_EQ(f.starts.calls.size(), 1u);
    const auto& start = f.starts.calls[0];
    EXPECT_EQ(start.port, 51820);
    EXPECT_EQ(start.iface, "wtest0");
    EXPECT_TRUE(start.lazy);
    EXPECT_FALSE(start.ice);
    EXPECT_EQ(start.relay, relay());
    EXPECT_EQ(key_to_base64(start.keys.public_key), key_to_base64(test::own_public_key(test::test_config())));
    auto peers = f.synced();
    EXPECT_EQ(fmt_socket_addr(*peers[0].endpoint), "127.0.0.1:40001");
    EXPECT_EQ(fmt_socket_addr(*peers[1].endpoint), "127.0.0.1:40002") << "the map's endpoint is replaced";
    EXPECT_EQ(peers[0].keepalive_secs, 0) << "lazy runs keep no keep-alive";
    // known lists the keys the manager was told about, in the map's order.
    EXPECT_EQ(f.starts.relay->known, (std::vector<std::string>{key_to_base64(key_n(1)), key_to_base64(key_n(2))}));
    EXPECT_TRUE(f.status->snapshot().relay_connected);

    // A later map without relay settings still updates the manager with the stored ones.
    f.starts.relay->direct = key_to_base64(key_n(2));
    // The second apply carries no relay info. No new start happens, but the manager is given the
    // stored settings a second time, and the second peer is synced with a different proxy port.
    ASSERT_TRUE(f.apply(relay_map(std::nullopt)));
    EXPECT_EQ(f.starts.calls.size(), 1u);
    ASSERT_EQ(f.starts.relay->settings.size(), 2u);
    EXPECT_EQ(f.starts.relay->settings[1], relay());
    EXPECT_EQ(fmt_socket_addr(*f.synced()[1].endpoint), "127.0.0.1:40004");
    auto st = f.status->snapshot();
    // The status direct flags follow the fake manager's direct field, which was set before the
    // apply: key 2 only.
    EXPECT_FALSE(st.peers[0].direct);
    EXPECT_TRUE(st.peers[1].direct);

    // Between applies the flag follows the manager's direct-path changes; strangers change nothing.
    ASSERT_TRUE(f.starts.relay->listener);
    // Key 2 loses its direct path and key 1 gains one. Key 9 is not in the map, so no entry is
    // added and the list stays at two.
    f.starts.relay->listener(key_to_base64(key_n(2)), false);
    f.starts.relay->listener(key_to_base64(key_n(1)), true);
    f.starts.relay->listener(key_to_base64(key_n(9)), true);
    st = f.status->snapshot();
    EXPECT_TRUE(st.peers[0].direct);
    EXPECT_FALSE(st.peers[1].direct);
    EXPECT_EQ(st.peers.size(), 2u);
}

TEST(ApplyRelay, NoTokenPayloadNoManager) {
    Fixture f;
    ASSERT_TRUE(f.apply(relay_map(relay(""))));
    EXPECT_TRUE(f.starts.calls.empty());
    EXPECT_EQ(fmt_socket_addr(*f.synced()[1].endpoint), "192.0.2.7:51820");
    EXPECT_FALSE(f.synced()[0].endpoint);
    EXPECT_FALSE(f.status->snapshot().relay_connected);
}

TEST(ApplyRelay, AFailedStartIsRetriedAndPeersWithoutAProxyAreLeftOutAndNotCounted) {
    Fixture f;
    // The first start fails, so the second apply starts again. That gives the two calls counted
    // below.
    f.starts.failures_left = 1;
    NetworkMap m = relay_map(relay());
    m.peers.push_back(test::peer(key_n(3), {net("100.64.0.4/32")}));
    testing::internal::CaptureStdout();
    ASSERT_TRUE(f.apply(m));
    // Proxies for keys 2 and 3 fail to bind on the second apply, so only key 1 is synced, still on
    // its 40001 proxy.
    f.starts.relay->failing = {key_to_base64(key_n(2)), key_to_base64(key_n(3))};
    ASSERT_TRUE(f.apply(m));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(" WARN sivex_engine: relay: manager start failed error=signal connect https://signal.example:1: "
                       "connecting to signal: refused\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(" INFO sivex_engine: relay: data-path manager started relay=rels://relay.example:443\n"),
              std::string::npos);
    // One line for the apply, however many peers it left out.
    EXPECT_NE(out.find(" WARN sivex_engine: relay: endpoint failed peers=2 peer=" + key_to_base64(key_n(2)) +
                       " error=bind loopback proxy socket: Too many open files (os error 24)\n"),
              std::string::npos)
        << out;
    // When find and rfind agree, there is exactly one "endpoint failed" line, even though two
    // peers failed.
    EXPECT_EQ(out.find("endpoint failed"), out.rfind("endpoint failed"));
    EXPECT_EQ(f.starts.calls.size(), 2u);
    // The others are applied; the map's endpoint of a peer without a proxy is never used.
    ASSERT_EQ(f.synced().size(), 1u);
    EXPECT_EQ(f.synced()[0].public_key, key_n(1));
    EXPECT_EQ(fmt_socket_addr(*f.synced()[0].endpoint), "127.0.0.1:40001");
    // Counted and listed are only the peers WireGuard got.
    auto st = f.status->snapshot();
    // The map has three peers, but the status count, the status list, the engine state and the log
    // line all count only the one that WireGuard got.
    EXPECT_EQ(st.peer_count, 1u);
    ASSERT_EQ(st.peers.size(), 1u);
    EXPECT_EQ(st.peers[0].ip, "100.64.0.2");
    EXPECT_EQ(f.engine.state().peers, 1u);
    EXPECT_NE(out.find(" INFO sivex_engine: applied network map peers=1\n"), std::string::npos) << out;
}


// This wraps on_local_networks_changed in a coroutine with a result, so it can be driven by
// run_sync like the applies.
asio::awaitable<bool> notice(Engine& engine, NetworkReading reading, bool& interface_ready) {
    co_await engine.on_local_networks_changed(std::move(reading), interface_ready);
    co_return true;
}

// start_watching records wan1 with no default route as the baseline. Each case then feeds a
// reading and checks running totals. A default route that appears, a replaced address, and a
// default route that goes away each add one. A repeated reading adds nothing.
TEST(UplinkChange, NewAddressesOrDefaultRoutesRedialTheRelayAndTestTheSource) {
    Fixture f;
    const LocalNetworks wan1{{test::net("192.0.2.0/24")}, {*parse_ip("192.0.2.10")}};
    const LocalNetworks wan2{{test::net("192.0.2.0/24")}, {*parse_ip("192.0.2.11")}};
    const std::string route = "eth0 via 192.0.2.1 metric 0\n";
    f.host.local = wan1;
    test::run_sync([&](auto&) { return f.engine.start_watching(); });  // the run's start reading
    ASSERT_TRUE(f.apply(relay_map(relay())));
    ASSERT_TRUE(f.engine.relay_manager_running());
    struct Case {
        const char* what;
        LocalNetworks local;
        std::string routes;
        std::size_t changes;  // uplink changes seen so far
    } cases[] = {
        {"as at the start", wan1, "", 0},
        {"a default route appears", wan1, route, 1},
        {"the address is replaced", wan2, route, 2},
        {"nothing new", wan2, route, 2},
        {"the default route is gone", wan2, "", 3},
    };
    for (const auto& c : cases) {
        test::run_sync([&](auto&) { return notice(f.engine, NetworkReading{c.local, c.routes}, f.interface_ready); });
        EXPECT_EQ(f.starts.relay->uplink_changes.size(), c.changes) << c.what;
        EXPECT_EQ(f.source->uplink_tests.size(), c.changes) << c.what;
    }
    // Every relay redial and every source test is given the same 5 seconds.
    for (auto d : f.starts.relay->uplink_changes) EXPECT_EQ(d, std::chrono::seconds(5));
    for (auto d : f.source->uplink_tests) EXPECT_EQ(d, std::chrono::seconds(5));
}

}  // namespace
}  // namespace sivex::engine
