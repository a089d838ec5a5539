// The run loop with a scripted source, a recording host and recording sleepers:
// back-off and its reset, needs-login, the retry of a map not applied in full (a
// failed apply, peers without a proxy) and the re-apply that takes that map,
// abandonment of a pending fetch, a notification ending the pause (an uplink change
// also starting the back-off over), the local-network watch, and readings of the host
// that fail.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <functional>
#include <new>
#include <set>
#include <stdexcept>
#include <utility>

#include "fakes.hpp"
#include "relay_handle_fake.hpp"
#include "sivex/engine/engine.hpp"
#include "util.hpp"

namespace sivex::engine {
namespace {

using namespace std::chrono_literals;
using test::key_n;
using test::net;
using test::Step;

NetworkMap one_peer_map() {
    NetworkMap m;
    m.local_address = net("100.64.0.1/16");
    m.peers = {test::peer(key_n(1), {net("100.64.0.2/32")})};
    return m;
}

// Three peers on the relay path, so each needs a proxy.
NetworkMap relay_map() {
    NetworkMap m = one_peer_map();
    m.peers.push_back(test::peer(key_n(2), {net("100.64.0.3/32")}));
    m.peers.push_back(test::peer(key_n(3), {net("100.64.0.4/32")}));
    m.relay = RelayInfo{"rels://relay.example:443", "payload", "c2ln", "signal.example:10000", {"stun:stun.example"}};
    return m;
}

std::vector<std::string> keys_of(const std::vector<Peer>& peers) {
    std::vector<std::string> out;
    for (const auto& p : peers) out.push_back(key_to_base64(p.public_key));
    return out;
}

Step io_error() { return Step::error(SourceError::io(Error::from_errno(2))); }
Step needs_login() { return Step::error(SourceError::needs_login()); }

std::vector<long> seconds(const std::vector<std::chrono::milliseconds>& ds) {
    std::vector<long> out;
    for (auto d : ds) out.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
    return out;
}

const LocalNetworks kLanA{{net("192.168.1.0/24")}, {*parse_ip("192.168.1.1")}};
const LocalNetworks kLanB{{net("192.168.1.0/24"), net("198.51.100.0/24")},
                          {*parse_ip("192.168.1.1"), *parse_ip("198.51.100.1")}};

// Runs Engine::run until the script is used up (or stop() is called), then
// cancels it and lets the watch task end.
struct Loop {
    asio::io_context io{1};
    test::RecordingHost host;
    test::RecordingSleeper sleeper;
    test::RecordingSleeper watch_sleeper;
    StatusHandle status = std::make_shared<StatusCell>();
    test::ScriptedSource* source = nullptr;
    std::unique_ptr<Engine> engine;
    asio::cancellation_signal signal;
    bool ended = false;
    std::exception_ptr error;  // how the run ended
    std::string out;  // what the run logged

    explicit Loop(std::deque<Step> steps) {
        auto src = std::make_unique<test::ScriptedSource>(std::move(steps));
        source = src.get();
        source->on_exhausted = [this] { stop(); };
        engine = std::make_unique<Engine>(std::move(src), test::test_config(), status, EngineFlags{},
                                          EngineDeps{host, sleeper, watch_sleeper});
    }
    void stop() {
        asio::post(io, [this] { signal.emit(asio::cancellation_type::terminal); });
    }
    // Apply points peers at the fake manager's proxies.
    void with_relay(test::Starts& starts) {
        engine->set_relay_starter([s = &starts](RelayStart start) { return test::start_fake(s, std::move(start)); });
    }
    void run() {
        asio::co_spawn(io, engine->run(),
                       asio::bind_cancellation_slot(signal.slot(), [this](std::exception_ptr e, Result<void>) {
                           ended = true;
                           error = e;
                       }));
        testing::internal::CaptureStdout();
        io.run_for(10s);
        out = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(ended) << "the run did not end before the deadline";
        ASSERT_TRUE(io.stopped()) << "a task (the watch?) outlived the run";
        EXPECT_EQ(out.find("watch ended unexpectedly"), std::string::npos) << "a stop is not a failure of the watch";
    }
};

TEST(RunLoop, BackoffDoublesToSixtyAndResetsAfterASuccessfulApply) {
    std::deque<Step> steps;
    for (int i = 0; i < 8; ++i) steps.push_back(io_error());
    steps.push_back(Step::map(one_peer_map()));
    steps.push_back(io_error());
    Loop loop(std::move(steps));
    std::vector<std::string> states;
    loop.sleeper.on_sleep = [&](auto) { states.push_back(loop.status->snapshot().state); };
    loop.run();
    EXPECT_EQ(seconds(loop.sleeper.durations), (std::vector<long>{1, 2, 4, 8, 16, 32, 60, 60, 10, 1}));
    EXPECT_EQ(states[0], "reconnecting");
    EXPECT_EQ(states[8], "connected");
    EXPECT_EQ(states[9], "reconnecting");
    // A reconnecting status still shows what the last apply set up.
    EngineStatus last = loop.status->snapshot();
    EXPECT_EQ(last.address, "100.64.0.1/16");
    EXPECT_EQ(last.peer_count, 1u);
    EXPECT_EQ(as_str(loop.engine->state()), "reconnecting");
    EXPECT_EQ(loop.engine->state().retry_in, 1s);
}

TEST(RunLoop, NeedsLoginWaitsFiveSecondsAndKeepsTheBackoffCount) {
    Loop loop({Step::map(one_peer_map()), io_error(), io_error(), needs_login(), needs_login(), needs_login(),
               io_error()});
    std::vector<EngineStatus> seen;
    loop.sleeper.on_sleep = [&](auto) { seen.push_back(loop.status->snapshot()); };
    loop.run();
    EXPECT_EQ(seconds(loop.sleeper.durations), (std::vector<long>{10, 1, 2, 5, 5, 5, 4}));
    ASSERT_EQ(seen.size(), 7u);
    EXPECT_EQ(seen[2].state, "reconnecting");
    EXPECT_EQ(seen[2].address, "100.64.0.1/16");
    EXPECT_EQ(seen[3].state, "needs-login");
    EXPECT_FALSE(seen[3].address);
    EXPECT_EQ(seen[3].peer_count, 0u);
    EXPECT_TRUE(seen[3].peers.empty());
}

TEST(RunLoop, AFailedApplyIsPublishedAsErrorAndKeepsTheLastStatus) {
    Loop loop({Step::map(one_peer_map()), Step::map(one_peer_map())});
    loop.sleeper.hold = {1s};  // the retry's first wait, beside the pause
    loop.sleeper.on_sleep = [&](auto) {
        loop.host.sync_error = wg::CommandError::command("wg show wtest0 peers", "exit status: 1", "gone");
    };
    loop.run();
    EXPECT_EQ(seconds(loop.sleeper.durations), (std::vector<long>{10, 1, 10}));
    EngineStatus st = loop.status->snapshot();
    EXPECT_EQ(st.state, "error");
    EXPECT_EQ(st.address, "100.64.0.1/16");
    EXPECT_EQ(loop.engine->state().error,
              "wireguard: command `wg show wtest0 peers` failed (status exit status: 1): gone");
}

wg::CommandError wg_gone() { return wg::CommandError::command("wg show wtest0 peers", "exit status: 1", "gone"); }

TEST(RunLoop, AFailedApplyIsRetriedWithTheLastMapOnTheBackoffUntilItSucceeds) {
    Loop loop({Step::map(one_peer_map())});
    loop.sleeper.hold = {10s};  // the source is not asked again: only the retry applies
    int syncs = 0;
    loop.host.on_sync = [&](const std::vector<Peer>& peers) {
        EXPECT_EQ(peers.size(), 1u);
        loop.host.sync_error.reset();
        if (++syncs <= 8) loop.host.sync_error = wg_gone();
        else loop.stop();
    };
    std::vector<long> retry_waits;
    std::set<std::string> states_while_retrying;
    loop.sleeper.on_sleep = [&](std::chrono::milliseconds d) {
        if (d == 10s) return;
        retry_waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
        states_while_retrying.insert(loop.status->snapshot().state);
    };
    loop.run();
    EXPECT_EQ(loop.source->calls, 1);
    EXPECT_EQ(syncs, 9);
    EXPECT_EQ(retry_waits, (std::vector<long>{1, 2, 4, 8, 16, 32, 60, 60}));
    EXPECT_EQ(states_while_retrying, (std::set<std::string>{"error"}));
    EXPECT_EQ(loop.status->snapshot().state, "connected");
    ASSERT_TRUE(loop.engine->last_map());
    EXPECT_EQ(loop.engine->last_map()->peers.size(), 1u);
}

TEST(RunLoop, ANewerMapWinsOverTheRetryOfAFailedOne) {
    NetworkMap newer = one_peer_map();
    newer.peers.push_back(test::peer(key_n(2), {net("100.64.0.3/32")}));
    Loop loop({Step::map(one_peer_map()), Step::map(newer)});
    // The older map always fails; once the newer one is applied, nothing may apply the older again.
    std::vector<std::size_t> synced;
    asio::steady_timer settle(loop.io);
    loop.host.on_sync = [&](const std::vector<Peer>& peers) {
        synced.push_back(peers.size());
        loop.host.sync_error.reset();
        if (peers.size() == 1) loop.host.sync_error = wg_gone();
        if (peers.size() != 2) return;
        // Long enough for every retry the older map could still have (at most 64 s nominal).
        loop.sleeper.hold = {10s};
        settle.expires_after(200ms);
        settle.async_wait([&](auto) { loop.stop(); });
    };
    loop.run();
    ASSERT_FALSE(synced.empty());
    EXPECT_EQ(synced.back(), 2u);
    EXPECT_EQ(std::count(synced.begin(), synced.end(), 2u), 1);
    EXPECT_GE(synced.size(), 3u) << "the older map was not retried during the pause";
    EXPECT_EQ(loop.status->snapshot().state, "connected");
    EXPECT_EQ(loop.engine->last_map()->peers.size(), 2u);
}

TEST(RunLoop, AReapplyAfterANetworkChangeAppliesTheNewerMapWaitingForItsRetry) {
    NetworkMap newer = one_peer_map();
    newer.peers.push_back(test::peer(key_n(2), {net("100.64.0.3/32")}));
    Loop loop({Step::map(one_peer_map()), Step::map(newer)});
    loop.source->on_exhausted = nullptr;
    loop.sleeper.hold = {1s};  // the retry never comes by itself: only the re-apply can apply the newer map
    loop.host.local = kLanA;
    bool newer_failed = false;
    std::vector<std::vector<std::string>> synced;
    loop.host.on_sync = [&](const std::vector<Peer>& peers) {
        synced.push_back(keys_of(peers));
        loop.host.sync_error.reset();
        if (peers.size() == 2 && !newer_failed) {
            newer_failed = true;
            loop.host.sync_error = wg_gone();
        }
        if (synced.size() == 3) loop.stop();
    };
    // The host's networks change once the newer map waits, never before the watch's baseline.
    int watch_sleeps = 0;
    loop.watch_sleeper.on_sleep = [&](auto) {
        if (++watch_sleeps >= 2 && newer_failed) loop.host.local = kLanB;
    };
    loop.run();
    ASSERT_EQ(synced.size(), 3u);
    EXPECT_EQ(synced[2], keys_of(newer.peers)) << "the re-apply went back to the older map";
    EngineStatus st = loop.status->snapshot();
    EXPECT_EQ(st.state, "connected");
    EXPECT_EQ(st.peer_count, 2u);
    ASSERT_TRUE(loop.engine->last_map());
    EXPECT_EQ(loop.engine->last_map()->peers.size(), 2u);
    EXPECT_EQ(loop.engine->local_networks(), kLanB);
}

TEST(RunLoop, PeersLeftOutForWantOfAProxyAreRetriedOnTheBackoffAndNotCountedMeanwhile) {
    Loop loop({Step::map(relay_map())});
    test::Starts starts;
    loop.with_relay(starts);
    loop.sleeper.hold = {10s};  // the source is not asked again: only the retry applies
    const std::string second = key_to_base64(key_n(2)), third = key_to_base64(key_n(3));
    starts.relay->failing = {second};
    std::vector<std::vector<std::string>> synced;
    loop.host.on_sync = [&](const std::vector<Peer>& peers) {
        synced.push_back(keys_of(peers));
        if (synced.size() == 2) starts.relay->failing.clear();  // descriptors are free again for the third try
        if (peers.size() == 3) loop.stop();
    };
    std::vector<EngineStatus> waiting;
    loop.sleeper.on_sleep = [&](std::chrono::milliseconds d) {
        if (d == 10s) return;
        // A direct-path change between applies finds its entry among the listed peers.
        if (starts.relay->listener) starts.relay->listener(third, d == 1s);
        waiting.push_back(loop.status->snapshot());
    };
    loop.run();
    const std::string& out = loop.out;

    const std::vector<std::string> applied{key_to_base64(key_n(1)), third};
    ASSERT_EQ(synced.size(), 3u);
    EXPECT_EQ(synced[0], applied) << "the peers that have their proxies are applied at once";
    EXPECT_EQ(synced[1], applied);
    EXPECT_EQ(synced[2], keys_of(relay_map().peers));
    EXPECT_EQ(seconds(loop.sleeper.durations), (std::vector<long>{1, 10, 2}));
    ASSERT_EQ(waiting.size(), 2u);
    for (const auto& st : waiting) {
        EXPECT_EQ(st.state, "connected");
        EXPECT_EQ(st.peer_count, 2u);
        ASSERT_EQ(st.peers.size(), 2u);
        EXPECT_EQ(st.peers[0].ip, "100.64.0.2");
        EXPECT_EQ(st.peers[1].ip, "100.64.0.4");
    }
    EXPECT_TRUE(waiting[0].peers[1].direct);
    EXPECT_FALSE(waiting[0].peers[0].direct);
    EngineStatus last = loop.status->snapshot();
    EXPECT_EQ(last.state, "connected");
    EXPECT_EQ(last.peer_count, 3u);
    EXPECT_EQ(last.peers.size(), 3u);
    EXPECT_EQ(loop.engine->state().peers, 3u);
    ASSERT_TRUE(loop.engine->last_map());
    EXPECT_EQ(loop.engine->last_map()->peers.size(), 3u);
    // One line per try that fell short, carrying the wait.
    EXPECT_NE(out.find(" INFO sivex_engine: applied network map peers=2\n"), std::string::npos) << out;
    EXPECT_NE(out.find(" WARN sivex_engine: peers left out of the apply — retrying peers=1 retry_in=1s\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(" WARN sivex_engine: peers left out of the apply — retrying peers=1 retry_in=2s\n"),
              std::string::npos);
    EXPECT_EQ(out.find("retry_in=4s"), std::string::npos);
}

TEST(RunLoop, AReapplyOfAMapStillShortOfProxiesKeepsItWaitingForItsRetry) {
    Loop loop({Step::map(relay_map())});
    loop.source->on_exhausted = nullptr;
    test::Starts starts;
    loop.with_relay(starts);
    loop.sleeper.hold = {10s, 1s};  // neither the pause nor the retry ends by itself
    starts.relay->failing = {key_to_base64(key_n(2))};
    loop.host.local = kLanA;
    std::vector<std::size_t> synced;
    loop.host.on_sync = [&](const std::vector<Peer>& peers) {
        synced.push_back(peers.size());
        if (synced.size() == 2) starts.relay->failing.clear();
        if (synced.size() == 3) loop.stop();
    };
    // After each of the first two applies the host's networks change (after the watch's baseline).
    int watch_sleeps = 0;
    loop.watch_sleeper.on_sleep = [&](auto) {
        if (++watch_sleeps < 2) return;
        if (synced.size() == 1) loop.host.local = kLanB;
        if (synced.size() == 2) loop.host.local = kLanA;
    };
    loop.run();
    EXPECT_EQ(synced, (std::vector<std::size_t>{2, 2, 3}));
    // The re-apply still short of a proxy armed no wait of its own: the retry's first wait goes on.
    EXPECT_EQ(seconds(loop.sleeper.durations), (std::vector<long>{1, 10}));
    EXPECT_EQ(loop.status->snapshot().peer_count, 3u);
    ASSERT_TRUE(loop.engine->last_map());
    EXPECT_EQ(loop.engine->last_map()->peers.size(), 3u);
}

TEST(RunLoop, ANotificationAbandonsAPendingFetchWithoutLosingWhatItStored) {
    Loop loop({Step::block(), Step::map(one_peer_map())});
    loop.host.local_script = {kLanA, kLanB};  // the run's start (the watch's baseline), a change
    loop.run();
    EXPECT_EQ(loop.source->stored, 1);
    EXPECT_EQ(loop.source->cancelled, 1);           // the call saw its cancellation
    EXPECT_EQ(loop.source->entered_while_locked, 0);  // its lock was released
    EXPECT_EQ(loop.source->calls, 3);               // a fresh call followed and yielded the map
    EXPECT_EQ(loop.host.calls_of("sync_peers").size(), 1u);
    // Before any apply the change was only remembered: the first sleep is the pause after the map.
    EXPECT_EQ(seconds(loop.sleeper.durations), (std::vector<long>{10}));
}

TEST(RunLoop, ANotificationEndsThePauseAndTheNextFetchStartsAtOnce) {
    Loop loop({Step::map(one_peer_map()), Step::map(one_peer_map())});
    loop.sleeper.hold = {10s};  // the pause ends only through a notification
    loop.host.local_script = {kLanA, kLanA, kLanA, kLanB};
    int pauses = 0;
    loop.sleeper.on_sleep = [&](auto) {
        if (++pauses == 2) loop.stop();
    };
    loop.run();
    EXPECT_EQ(loop.source->calls, 2);
    // The first map, the re-apply after the change, the second map.
    EXPECT_EQ(loop.host.calls_of("sync_peers").size(), 3u);
    EXPECT_EQ(loop.engine->local_networks(), kLanB);
}

// A management reconnect sleeping in its longest pause when the host's networks change. Any change
// ends the pause; only a new uplink (an address, a default route) also starts the back-off over,
// since what failed over the old uplink may work over the new one at once. That holds before the
// first map too: a router often starts before its WAN is up, and fails its fetches until it is.
TEST(RunLoop, AnUplinkChangeWakesAReconnectInItsLongestPauseAndStartsItsBackoffOver) {
    const std::string kRoute = "wan via 192.168.1.254 metric 0\n";
    const LocalNetworks kLanWider{{net("192.168.1.0/24"), net("10.9.0.0/16")}, {*parse_ip("192.168.1.1")}};
    struct Case {
        const char* what;
        bool map_first;
        std::string routes_at_start;
        LocalNetworks local;  // after the change
        std::string routes;
        std::vector<long> pauses;  // after the change
        std::size_t uplink_tests;
    };
    for (const Case& c : {
             Case{"a new address", true, kRoute, kLanB, kRoute, {1, 2}, 1},
             Case{"a new default route", true, kRoute, kLanA, "wan via 192.168.1.253 metric 0\n", {1, 2}, 1},
             Case{"a network beside the same address and route", true, kRoute, kLanWider, kRoute, {60, 60}, 0},
             Case{"the WAN route appearing before the first map", false, "", kLanA, kRoute, {1, 2}, 1},
             Case{"a new address before the first map", false, kRoute, kLanB, kRoute, {1, 2}, 1},
             Case{"a network beside the same uplink before the first map", false, kRoute, kLanWider, kRoute,
                  {60, 60}, 0},
         }) {
        std::deque<Step> steps;
        if (c.map_first) steps.push_back(Step::map(one_peer_map()));
        for (int i = 0; i < 9; ++i) steps.push_back(io_error());
        const int fetches = static_cast<int>(steps.size()) + 1;
        Loop loop(std::move(steps));
        loop.host.local = kLanA;
        loop.host.routes = c.routes_at_start;
        loop.sleeper.hold = {60s};  // the longest pause ends only when something wakes it
        bool in_long_pause = false, changed = false;
        std::vector<std::chrono::milliseconds> before, after;
        loop.sleeper.on_sleep = [&](std::chrono::milliseconds d) {
            (changed ? after : before).push_back(d);
            in_long_pause = d == 60s;
        };
        // The change comes after the watch's baseline, while the reconnect sleeps its 60 s.
        int watch_sleeps = 0;
        loop.watch_sleeper.on_sleep = [&](auto) {
            if (++watch_sleeps < 2 || !in_long_pause || changed) return;
            changed = true;
            loop.sleeper.hold.clear();
            loop.host.local = c.local;
            loop.host.routes = c.routes;
        };
        loop.run();
        std::vector<long> expected_before{1, 2, 4, 8, 16, 32, 60};
        if (c.map_first) expected_before.insert(expected_before.begin(), 10);
        EXPECT_EQ(seconds(before), expected_before) << c.what;
        EXPECT_EQ(seconds(after), c.pauses) << c.what;
        EXPECT_EQ(loop.source->calls, fetches) << c.what;
        EXPECT_EQ(loop.source->uplink_tests.size(), c.uplink_tests) << c.what;
        EXPECT_EQ(loop.status->snapshot().state, "reconnecting") << c.what;
    }
}

// A router's WAN address that comes up in the first moments of a run, after the run has read
// the host as it starts: the first reading without it, every later one with it. The management
// connection fails until it is there, so its reconnect has reached its longest pause when the
// watch reads again; the WAN must count as a new uplink then, not be the watch's baseline.
TEST(RunLoop, AWanThatComesUpAsTheRunStartsIsAnUplinkChange) {
    std::deque<Step> steps;
    for (int i = 0; i < 9; ++i) steps.push_back(io_error());
    Loop loop(std::move(steps));
    loop.host.local_script = {kLanA, kLanB};
    loop.sleeper.hold = {60s};        // the longest pause ends only when something wakes it
    loop.watch_sleeper.hold = {15s};  // only kernel notices wake the watch
    bool noticed = false;
    loop.sleeper.on_sleep = [&](std::chrono::milliseconds d) {
        if (d != 60s || std::exchange(noticed, true)) return;
        loop.host.kernel_notice();
    };
    // Once the watch has read after the notice and waits again, a pause that nothing woke ends
    // as if its time had come, so a missed change shows as the back-off going on.
    int watch_waits = 0;
    loop.watch_sleeper.on_sleep = [&](std::chrono::milliseconds d) {
        if (d == 15s && ++watch_waits == 2) loop.sleeper.release();
    };
    loop.run();
    EXPECT_EQ(seconds(loop.sleeper.durations), (std::vector<long>{1, 2, 4, 8, 16, 32, 60, 1, 2}));
    EXPECT_EQ(loop.source->uplink_tests.size(), 1u);
    EXPECT_EQ(loop.source->calls, 10);
}

// The WAN comes up just as the run has read the host, while the first fetch waits: its notice must
// wake the watch, as the watch's period never ends here.
TEST(RunLoop, AChangeJustAfterTheStartReadingIsNoticed) {
    Loop loop({Step::block(), io_error()});
    loop.host.local_script = {kLanA, kLanB};
    loop.host.on_local_read = [&](int n) {
        if (n == 1) loop.host.kernel_notice();
    };
    loop.watch_sleeper.hold = {15s};
    loop.run();
    EXPECT_EQ(loop.source->cancelled, 1) << "the notification abandons the waiting fetch";
    EXPECT_EQ(loop.source->uplink_tests.size(), 1u);
    EXPECT_EQ(seconds(loop.sleeper.durations), (std::vector<long>{1}));
}

// The watch's settle wait after a kernel notice throws (out of memory). The watch runs again
// after its pause and reads at once: the WAN that came up is still an uplink change, and the
// run is not left without a watch.
TEST(RunLoop, AWanThatComesUpWhenTheWatchsWaitThrowsIsStillAnUplinkChange) {
    Loop loop({Step::block(), io_error()});
    loop.host.local_script = {kLanA, kLanB};
    loop.host.on_local_read = [&](int n) {
        if (n == 1) loop.host.kernel_notice();
    };
    loop.watch_sleeper.hold = {15s};
    loop.watch_sleeper.on_sleep = [&](std::chrono::milliseconds d) {
        if (d == kWatchSettle) throw std::bad_alloc();
    };
    loop.run();
    EXPECT_EQ(loop.source->uplink_tests.size(), 1u);
    EXPECT_EQ(loop.source->cancelled, 1) << "the notification abandons the waiting fetch";
    EXPECT_NE(loop.out.find("local network watch failed — restarting error=std::bad_alloc retry_in=5s"),
              std::string::npos)
        << loop.out;
}

// A router whose WAN route goes away in the first moments of a run, before the watch has
// been woken by anything: the loss is still an uplink change, and so is the route's return.
TEST(RunLoop, ARouteLostBeforeTheWatchFirstWakesIsAnUplinkChange) {
    const std::string kRoute = "wan via 192.168.1.254 metric 0\n";
    Loop loop({Step::map(one_peer_map()), Step::map(one_peer_map()), Step::map(one_peer_map())});
    loop.host.local = kLanA;
    loop.host.routes = kRoute;
    loop.sleeper.hold = {10s};        // the pause ends only through a notification
    loop.watch_sleeper.hold = {15s};  // only kernel notices wake the watch
    // The route changes once the engine has applied its first map and the watch waits for its
    // first wake, whichever comes last; then comes back at the next pause.
    bool paused = false, watching = false;
    int pauses = 0;
    auto lose_route = [&] {
        if (!paused || !watching || loop.host.routes != kRoute || pauses != 1) return;
        loop.host.routes.clear();
        loop.host.kernel_notice();
    };
    loop.sleeper.on_sleep = [&](std::chrono::milliseconds d) {
        if (d != 10s) return;
        paused = true;
        if (++pauses == 2) {
            loop.host.routes = kRoute;
            loop.host.kernel_notice();
        }
        if (pauses == 3) loop.stop();
        lose_route();
    };
    loop.watch_sleeper.on_sleep = [&](std::chrono::milliseconds d) {
        watching = watching || d == 15s;
        lose_route();
    };
    loop.run();
    EXPECT_EQ(loop.source->calls, 3);
    EXPECT_EQ(loop.source->uplink_tests.size(), 2u) << "the route's loss and its return";
}

// What ended a run: "a stop" for the cancellation the test sent, else the exception's text.
std::string ended_by(std::exception_ptr e) {
    if (!e) return "returned";
    try {
        std::rethrow_exception(e);
    } catch (const asio::multiple_exceptions& all) {
        return ended_by(all.first_exception());
    } catch (const boost::system::system_error& se) {
        if (se.code() == asio::error::operation_aborted) return "a stop";
        return se.what();
    } catch (const std::exception& ex) {
        return ex.what();
    }
    return "an unknown exception";
}

// One state of the host: its networks and its default routes.
struct World {
    LocalNetworks local;
    std::string routes;
};

const std::string kWanRoute = "wan via 203.0.113.1 metric 0\n";
const World kLanOnly{kLanA, ""};
const World kLanRouted{kLanA, kWanRoute};
const World kWanUp{{{net("192.168.1.0/24"), net("203.0.113.0/24")}, {*parse_ip("192.168.1.1"), *parse_ip("203.0.113.7")}},
                   kWanRoute};
const World kWanBeside{{{net("192.168.1.0/24"), net("203.0.113.0/24"), net("10.9.0.0/16")},
                        {*parse_ip("192.168.1.1"), *parse_ip("203.0.113.7")}},
                       kWanRoute};
const World kWanOnly{{{net("203.0.113.0/24")}, {*parse_ip("203.0.113.7")}}, kWanRoute};
const World kNothing{{}, ""};

// The host changes while the first map is being applied: apply reads the host's networks
// before the watch, which settles after the kernel's notice, has read them. The fetch went over
// the uplink the run read as it started, so the change is judged against that reading.
TEST(RunLoop, AnUplinkThatChangesAsTheFirstMapIsAppliedIsAnUplinkChange) {
    const World kWanRenewed{{{net("192.168.1.0/24"), net("203.0.113.0/24")},
                             {*parse_ip("192.168.1.1"), *parse_ip("203.0.113.9")}},
                            kWanRoute};
    struct Case {
        const char* what;
        World start, changed;
        std::size_t uplink_tests;
    };
    for (const Case& c : {
             Case{"the WAN address changes, same gateway", kWanUp, kWanRenewed, 1},
             Case{"a WAN address comes up beside the same route", kLanRouted, kWanUp, 1},
             Case{"the default route appears", kLanOnly, kLanRouted, 1},
             Case{"a network beside the same uplink", kWanUp, kWanBeside, 0},
         }) {
        Loop loop({Step::map(one_peer_map())});
        loop.host.local = c.start.local;
        loop.host.routes = c.start.routes;
        loop.sleeper.hold = {10s};        // the pause ends only through a notification
        loop.watch_sleeper.hold = {15s};  // only kernel notices wake the watch
        loop.host.on_local_read = [&](int n) {
            if (n != 2) return;  // the first after the start's: apply's
            loop.host.local = c.changed.local;
            loop.host.routes = c.changed.routes;
            loop.host.kernel_notice();
        };
        int watch_waits = 0;
        loop.watch_sleeper.on_sleep = [&](std::chrono::milliseconds d) {
            if (d == 15s && ++watch_waits == 2) loop.sleeper.release();
        };
        loop.run();
        EXPECT_EQ(loop.host.calls_of("sync_peers").size(), 1u) << c.what;
        EXPECT_EQ(loop.host.local_reads, 3) << c.what << ": the start, apply, the watch after its notice";
        EXPECT_EQ(loop.source->uplink_tests.size(), c.uplink_tests) << c.what;
        EXPECT_EQ(ended_by(loop.error), "a stop") << c.what;
    }
}

// Runs the loop in stages. Every pause of the loop is held and starts a stage: `at_pause(n)`
// (n from 1) may change the host, then the kernel reports a change. The watch's wait after its
// reading ends the pause as if its time had come, unless the notification it raised did.
void run_in_stages(Loop& loop, const std::function<void(int)>& at_pause) {
    loop.watch_sleeper.hold = {15s};  // only kernel notices wake the watch
    int pauses = 0;
    loop.sleeper.on_sleep = [&](std::chrono::milliseconds d) {
        loop.sleeper.hold = {d};
        at_pause(++pauses);
        loop.host.kernel_notice();
    };
    int watch_waits = 0;
    loop.watch_sleeper.on_sleep = [&](std::chrono::milliseconds d) {
        if (d == 15s && ++watch_waits > 1) loop.sleeper.release();
    };
    loop.run();
}

// Every host route call that names the network.
std::size_t route_calls_naming(const test::RecordingHost& host, const IpNet& network) {
    std::size_t n = 0;
    for (const char* op : {"add_routes", "remove_routes"})
        for (const auto& call : host.calls_of(op)) n += std::count(call.networks.begin(), call.networks.end(), network);
    return n;
}

NetworkMap map_routing_the_lan() {
    NetworkMap m = one_peer_map();
    m.routes = {Route{kLanA.networks[0], key_n(1), 0, false}, Route{net("10.50.0.0/16"), key_n(1), 0, false}};
    return m;
}

// Out of descriptors for a while, the host cannot be read: its interface list, its route table,
// or both. Readings good, failed and good again, with a kernel notice and a fetched map's apply
// while they fail. Nothing is judged or applied from what was not read: a peer's route equal to
// the LAN is never handed to `ip route` (installed, it would replace the LAN's own route; removed
// at the next good reading, it would leave none), and no uplink change is seen.
TEST(RunLoop, AReadingThatFailsIsNoReadingAndTheLastGoodOneStands) {
    struct Case {
        const char* what;
        bool local, routes;  // unreadable in the second stage
    };
    for (const Case& c : {Case{"the interface list", true, false}, Case{"the route table", false, true},
                          Case{"both", true, true}}) {
        Loop loop({Step::map(map_routing_the_lan()), Step::map(map_routing_the_lan()), Step::map(map_routing_the_lan())});
        loop.host.local = kLanA;
        loop.host.routes = kWanRoute;
        run_in_stages(loop, [&](int stage) {
            loop.host.local_unreadable = c.local && stage == 1;
            loop.host.routes_unreadable = c.routes && stage == 1;
        });
        EXPECT_EQ(route_calls_naming(loop.host, kLanA.networks[0]), 0u) << c.what;
        EXPECT_EQ(loop.host.calls_of("add_routes").size(), 3u) << c.what << ": the other route, once per map";
        EXPECT_EQ(loop.host.calls_of("sync_peers").size(), 3u) << c.what << ": no re-apply";
        EXPECT_EQ(loop.source->uplink_tests.size(), 0u) << c.what;
        EXPECT_NE(loop.out.find("local network reading failed"), std::string::npos) << c.what;
        EXPECT_EQ(loop.out.find("planning with the last reading") != std::string::npos, c.local) << c.what;
        EXPECT_EQ(loop.engine->local_networks(), kLanA) << c.what;
    }
}

// A host whose interface list cannot be read at all (out of descriptors from the start): there is
// no good reading, ever. Only the client routes depend on one, since any of them could shadow a
// local network; the interface, the peers and the relay do not. So the apply brings them up, the
// relay manager starts, and the routes wait, logged. When a reading comes at last, they follow.
TEST(RunLoop, AnApplyWithNoGoodReadingYetDoesAllButTheRoutesThatWaitForOne) {
    NetworkMap m = map_routing_the_lan();
    m.relay = relay_map().relay;
    const IpNet kHost = net("10.60.0.5/32");
    m.routes.push_back(Route{kHost, key_n(1), 0, false});
    Loop loop({Step::map(m)});
    loop.source->on_exhausted = nullptr;
    test::Starts starts;
    loop.with_relay(starts);
    loop.host.local = kLanA;
    loop.host.local_unreadable = true;
    loop.sleeper.hold = {10s};
    loop.watch_sleeper.hold = {15s};  // only kernel notices wake the watch
    std::vector<std::size_t> started_at_sync;
    loop.host.on_sync = [&](const std::vector<Peer>&) {
        started_at_sync.push_back(starts.calls.size());
        if (started_at_sync.size() == 2) loop.stop();
    };
    // The first apply is done: the host becomes readable, and says so.
    std::vector<std::string> before_reading;
    loop.sleeper.on_sleep = [&](std::chrono::milliseconds d) {
        if (d != 10s || !before_reading.empty()) return;
        before_reading = loop.host.ops();
        loop.host.local_unreadable = false;
        loop.host.kernel_notice();
    };
    loop.run();
    // Before any reading: interface, peers (over their proxies), firewall, no route.
    EXPECT_EQ(std::count(before_reading.begin(), before_reading.end(), "interface_up"), 1);
    EXPECT_EQ(std::count(before_reading.begin(), before_reading.end(), "add_routes"), 0);
    EXPECT_EQ(std::count(before_reading.begin(), before_reading.end(), "apply_advertised_routes"), 1);
    ASSERT_EQ(started_at_sync.size(), 2u);
    EXPECT_EQ(started_at_sync[0], 1u) << "the relay manager starts with the first apply";
    EXPECT_EQ(starts.relay->known, keys_of(m.peers));
    EXPECT_NE(loop.out.find(" WARN sivex_engine: client routes wait for a reading of the local networks routes=3\n"),
              std::string::npos)
        << loop.out;
    EXPECT_EQ(loop.out.find("failed to apply network map"), std::string::npos) << loop.out;
    // The reading came: the routes it does not shadow follow, and the LAN's never goes over the overlay.
    const auto added = loop.host.calls_of("add_routes");
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0].networks, (std::vector<IpNet>{net("10.50.0.0/16"), kHost}));
    EXPECT_EQ(route_calls_naming(loop.host, kLanA.networks[0]), 0u);
    EXPECT_EQ(loop.engine->local_networks(), kLanA);
    EXPECT_EQ(seconds(loop.sleeper.durations), (std::vector<long>{10})) << "no retry: the apply went through";
}

// A new address comes up. The engine judges it by the reading that raised the notification: it does
// not read the host again, so a failure just after the watch's reading (there the engine used to
// read, and a failure lost the change for good) costs nothing; a failure of the watch's own reading
// only delays the change to the next wake. Either way one uplink change, and the new networks applied.
TEST(RunLoop, AChangeIsJudgedByTheReadingThatRaisedItsNotification) {
    for (int failing : {0, 1}) {  // which reading after the change fails: the first, the second
        std::deque<Step> steps;
        for (int i = 0; i < 4; ++i) steps.push_back(Step::map(one_peer_map()));
        Loop loop(std::move(steps));
        loop.host.local = kLanA;
        run_in_stages(loop, [&](int stage) {
            if (stage != 1) return;
            loop.host.local = kLanB;
            loop.host.failing_local_reads = {loop.host.local_reads + 1 + failing};
        });
        EXPECT_EQ(loop.source->uplink_tests.size(), 1u) << failing;
        EXPECT_EQ(loop.engine->local_networks(), kLanB) << failing;
    }
}

// A reading whose hook throws, whatever it throws, is a reading that failed: at the run's start or
// at the watch's reading after a change. Only our stop ends the watch or the run, and a throw of
// what a cancelled wait throws is no stop: the change still comes through at the next reading.
TEST(RunLoop, AReadingThatThrowsIsAFailedReadingWhateverItThrows) {
    const std::pair<const char*, std::function<void()>> throws[] = {
        {"a standard exception", [] { throw std::runtime_error("netlink"); }},
        {"a non-standard type", [] { throw 42; }},
        {"what a cancelled wait throws",
         [] { throw boost::system::system_error(boost::asio::error::operation_aborted); }},
    };
    for (const auto& [what, raise] : throws) {
        for (const bool at_start : {true, false}) {
            SCOPED_TRACE(testing::Message() << what << (at_start ? ", at the start" : ", after a change"));
            std::deque<Step> steps;
            for (int i = 0; i < 4; ++i) steps.push_back(Step::map(one_peer_map()));
            Loop loop(std::move(steps));
            loop.host.local = kLanA;
            int throwing = at_start ? 1 : 0;
            loop.host.on_local_read = [&, raise = raise](int n) {
                if (n == throwing) raise();
            };
            run_in_stages(loop, [&](int stage) {
                if (stage != 1) return;
                loop.host.local = kLanB;
                if (!at_start) throwing = loop.host.local_reads + 1;
            });
            EXPECT_EQ(ended_by(loop.error), "a stop");
            EXPECT_EQ(loop.engine->local_networks(), kLanB);
            EXPECT_NE(loop.out.find("local network reading failed"), std::string::npos);
            EXPECT_EQ(loop.out.find("watch ended unexpectedly"), std::string::npos);
        }
    }
}

// The run's start reading fails. The engine is told the watch's first good reading and judges
// later changes by it, as the watch does: a WAN there counts as an uplink change (what was dialled
// meanwhile went over an uplink no one saw); a network beside the same addresses and routes later
// does not.
TEST(RunLoop, AfterAFailedStartReadingTheFirstGoodOneIsTheReferenceOfBoth) {
    std::deque<Step> steps;
    for (int i = 0; i < 3; ++i) steps.push_back(io_error());
    Loop loop(std::move(steps));
    loop.host.local = kWanUp.local;
    loop.host.routes = kWanUp.routes;
    loop.host.failing_local_reads = {1};
    std::vector<std::size_t> uplink_tests;  // as each stage starts
    run_in_stages(loop, [&](int stage) {
        uplink_tests.push_back(loop.source->uplink_tests.size());
        if (stage == 2) loop.host.local = kWanBeside.local;
    });
    EXPECT_EQ(uplink_tests, (std::vector<std::size_t>{0, 1, 1}));
    EXPECT_EQ(loop.source->uplink_tests.size(), 1u);
    EXPECT_EQ(loop.host.local_reads, 4) << "the start, then one per stage: the engine reads nothing more";
}

// Whether the last host route call that names the network installed it (it is over the overlay).
bool left_installed(const test::RecordingHost& host, const IpNet& network) {
    bool installed = false;
    for (const auto& call : host.calls)
        if ((call.op == "add_routes" || call.op == "remove_routes") &&
            std::count(call.networks.begin(), call.networks.end(), network) > 0)
            installed = call.op == "add_routes";
    return installed;
}

// Rule: no change is lost. The LAN goes away while the watch cannot read the host (its interface
// list, or its route table), a new map is applied meanwhile with the apply's own good reading (no
// LAN: the peer's route for it goes over the overlay), and the LAN comes back before the watch
// reads again. The engine must end with the LAN, and the LAN's prefix must not stay on the overlay.
TEST(RunLoop, ANetworkThatGoesAndComesBackWhileTheWatchCannotReadIsNotLeftApplied) {
    const LocalNetworks kLanGone{{net("203.0.113.0/24")}, {*parse_ip("203.0.113.7")}};
    struct Case {
        const char* what;
        bool local, routes;  // what the watch cannot read while the LAN is gone
    };
    for (const Case& c : {Case{"the interface list", true, false}, Case{"the route table", false, true}}) {
        Loop loop({Step::map(map_routing_the_lan()), Step::map(map_routing_the_lan())});
        loop.host.local = kLanA;
        loop.host.routes = kWanRoute;
        run_in_stages(loop, [&](int stage) {
            if (stage == 1) {
                loop.host.local = kLanGone;
                // Only the watch's reading after the notice: the next map's apply reads well.
                if (c.local) loop.host.failing_local_reads = {loop.host.local_reads + 1};
                loop.host.routes_unreadable = c.routes;
            }
            if (stage == 2) {
                loop.host.local = kLanA;
                loop.host.routes_unreadable = false;
            }
        });
        EXPECT_EQ(loop.host.calls_of("sync_peers").size(), 3u) << c.what << ": the two maps, the LAN's return";
        EXPECT_NE(loop.out.find("local network reading failed"), std::string::npos) << c.what;
        EXPECT_EQ(loop.engine->local_networks(), kLanA) << c.what << ": the host as the watch last read it";
        EXPECT_FALSE(left_installed(loop.host, kLanA.networks[0])) << c.what << ": the LAN's route over the overlay";
    }
}

// Rule: a reading that fails is no reading, in an apply too: one that throws (out of memory as its
// lists grow) plans with the last good reading, or with none yet leaves the client routes to wait
// for one. Either way the run goes on, and the LAN's prefix never goes over the overlay.
TEST(RunLoop, AnApplyWhoseReadingThrowsIsAnApplyWhoseReadingFailed) {
    struct Case {
        const char* what;
        std::set<int> throwing;  // readings by number: the start's is 1, the apply's 2
        std::vector<long> pauses;
    };
    for (const Case& c : {Case{"after a good start reading", {2}, {10}},
                          Case{"with no good reading yet", {1, 2}, {10}}}) {
        Loop loop({Step::map(map_routing_the_lan())});
        loop.host.local = kLanA;
        loop.sleeper.hold = {10s};
        loop.watch_sleeper.hold = {15s};
        loop.host.on_local_read = [&](int n) {
            if (c.throwing.contains(n)) throw std::bad_alloc();
        };
        loop.host.on_sync = [&](const std::vector<Peer>&) { loop.stop(); };
        loop.run();
        EXPECT_EQ(ended_by(loop.error), "a stop") << c.what;
        EXPECT_EQ(loop.host.calls_of("sync_peers").size(), 1u) << c.what;
        EXPECT_EQ(seconds(loop.sleeper.durations), c.pauses) << c.what;
        EXPECT_EQ(route_calls_naming(loop.host, kLanA.networks[0]), 0u) << c.what;
    }
}

// The run is stopped while a reading of the host waits: the start reading (before the watch
// exists) or the watch's first reading after a notice. The run ends by the stop, no task
// outlives it (Loop::run checks), and a stop before the watch exists fetches nothing.
TEST(RunLoop, AStopWhileTheHostIsReadEndsTheRunAndLeavesNoTask) {
    for (int held : {1, 2}) {
        Loop loop({Step::block()});
        loop.source->on_exhausted = nullptr;
        loop.watch_sleeper.hold = {15s};  // only a notice or the stop ends the watch's wait
        loop.host.hold_local_reads = {held};
        loop.host.on_local_read = [&](int n) {
            if (n == 1 && held == 2) loop.host.kernel_notice();
            if (n == held) loop.stop();
        };
        loop.run();
        EXPECT_EQ(ended_by(loop.error), "a stop") << held;
        EXPECT_EQ(loop.host.local_reads, held) << held;
        EXPECT_TRUE(loop.host.subscribed) << held;
        if (held == 1) EXPECT_EQ(loop.source->calls, 0);
    }
}

// The host's networks change while the loop pauses after its map, and the re-apply they start
// falls short on cue: its peers' `wg show dump` fails, or the route that a newly attached LAN now
// shadows cannot be removed. By then the reading is the one seen and the stale routes are gone, so
// no later notification would tell this change again, and the source's next map may be hours
// away: the re-apply is retried on the apply's back-off, with the newest reading, until the host
// is right.
TEST(RunLoop, AReapplyThatFallsShortIsRetriedOnTheBackoff) {
    const LocalNetworks kLanGone{{net("203.0.113.0/24")}, {*parse_ip("203.0.113.7")}};
    const LocalNetworks kLanAttached{{net("192.168.1.0/24"), net("10.50.0.0/16")},
                                     {*parse_ip("192.168.1.1"), *parse_ip("10.50.0.1")}};
    struct Case {
        const char* what;
        LocalNetworks after;  // the host's networks once changed
        bool sync_fails;      // the re-apply's peers fail; else its route removal
        IpNet route;          // the map's route that the change brings or takes away
        bool installed;       // where it ends
        const char* logged;
    };
    for (const Case& c : {
             Case{"peers fail: the route a LAN shadowed, now gone", kLanGone, true, net("192.168.1.0/24"), true,
                  " WARN sivex_engine: re-apply after local network change failed error=wireguard: command `wg "
                  "show wtest0 peers` failed (status exit status: 1): gone retry_in=1s\n"},
             Case{"a route a new LAN shadows is not removed", kLanAttached, false, net("10.50.0.0/16"), false,
                  " WARN sivex_engine: routes not removed — retrying routes=1 retry_in=1s\n"},
         }) {
        SCOPED_TRACE(c.what);
        Loop loop({Step::map(map_routing_the_lan())});
        loop.source->on_exhausted = nullptr;  // no newer map comes
        loop.host.local = kLanA;
        loop.sleeper.hold = {10s};
        loop.watch_sleeper.hold = {15s};  // only kernel notices wake the watch
        int syncs = 0;
        loop.host.on_sync = [&](const std::vector<Peer>&) {
            loop.host.sync_error.reset();
            if (++syncs == 2 && c.sync_fails) loop.host.sync_error = wg_gone();
            if (syncs == 3) loop.stop();
        };
        loop.sleeper.on_sleep = [&](std::chrono::milliseconds d) {
            if (d != 10s) return;
            loop.host.local = c.after;
            if (!c.sync_fails) loop.host.failing_removals = {1};
            loop.host.kernel_notice();
        };
        loop.run();
        EXPECT_EQ(syncs, 3) << "the map, the re-apply, its retry";
        EXPECT_EQ(left_installed(loop.host, c.route), c.installed);
        EXPECT_EQ(std::count(loop.engine->route_networks().begin(), loop.engine->route_networks().end(), c.route),
                  c.installed ? 1 : 0);
        EXPECT_NE(loop.out.find(c.logged), std::string::npos) << loop.out;
        EXPECT_EQ(seconds(loop.sleeper.durations), (std::vector<long>{10, 1}));
        EXPECT_EQ(loop.status->snapshot().state, "connected");
        EXPECT_EQ(loop.engine->local_networks(), c.after);
    }
}

// A client route that `ip route replace` could not install (out of descriptors, a time-out) is not
// on the host, and the network behind it is out of reach: the apply falls short and its map is
// tried again on the back-off, not left for the next map, which may be hours away.
TEST(RunLoop, AClientRouteNotInstalledIsRetriedOnTheBackoff) {
    Loop loop({Step::map(map_routing_the_lan())});
    loop.source->on_exhausted = nullptr;  // no newer map comes
    loop.sleeper.hold = {10s};
    loop.host.local = kLanA;
    loop.host.failing_installs = {1};
    loop.host.on_sync = [&](const std::vector<Peer>&) {
        if (loop.host.calls_of("sync_peers").size() == 2) loop.stop();
    };
    loop.run();
    const auto added = loop.host.calls_of("add_routes");
    ASSERT_EQ(added.size(), 2u) << "the route was not tried again";
    EXPECT_EQ(added[1].networks, std::vector<IpNet>{net("10.50.0.0/16")});
    EXPECT_EQ(seconds(loop.sleeper.durations), (std::vector<long>{1, 10}));
    EXPECT_NE(loop.out.find(" WARN sivex_engine: routes not installed — retrying routes=1 retry_in=1s\n"),
              std::string::npos)
        << loop.out;
    EXPECT_EQ(loop.status->snapshot().state, "connected");
    EXPECT_TRUE(loop.engine->last_map()) << "applied in full at the retry";
}

// The watch reads the host while an apply waits on a host command, and the host changes again
// before the apply reads it: a LAN comes up over the network of a peer's route. The apply plans
// with the newer reading; the notification still waiting carries the older one, which must not
// undo it: planned with it, the peer's route went over the overlay (`ip route replace` takes the
// LAN's own route), and its removal at the next reading left the LAN with no route at all.
TEST(RunLoop, ANotificationOlderThanAnAppliesOwnReadingDoesNotUndoIt) {
    const LocalNetworks kLanAttached{{net("192.168.1.0/24"), net("10.50.0.0/16")},
                                     {*parse_ip("192.168.1.1"), *parse_ip("10.50.0.1")}};
    Loop loop({Step::map(map_routing_the_lan())});
    loop.source->on_exhausted = nullptr;
    loop.watch_sleeper.hold = {15s};  // only kernel notices wake the watch
    loop.sleeper.hold = {10s};
    // The run's start, the watch's reading while the interface comes up, the apply's.
    loop.host.local_script = {kLanA, kLanB, kLanAttached};
    loop.host.hold_interface_up = true;
    loop.host.on_interface_up = [&] { loop.host.kernel_notice(); };
    loop.host.on_local_read = [&](int n) {
        if (n == 2) loop.host.release_interface_up();
    };
    loop.sleeper.on_sleep = [&](std::chrono::milliseconds d) {
        if (d == 10s) loop.stop();
    };
    loop.run();
    EXPECT_EQ(loop.host.local_reads, 3);
    EXPECT_EQ(route_calls_naming(loop.host, net("10.50.0.0/16")), 0u) << "the LAN's network went over the overlay";
    EXPECT_EQ(loop.engine->local_networks(), kLanAttached);
}

// The loop's own waits throw as the watch's may (an allocation that failed): the pause after a map,
// or the wait before a failed map is tried again, once or every time. A wait that ended unrung
// left the loop pausing for good (the source never asked again), or the failed map waiting for the
// next map, which may be hours away. The wait is made again, one that keeps failing on a plain
// timer, and it is logged.
TEST(RunLoop, ALoopWaitThatThrowsStillRings) {
    struct Case {
        const char* what;
        std::chrono::milliseconds throwing;  // the nominal wait that throws
        bool always;                         // every time, else only the first
        std::size_t syncs;                   // the maps applied, the retry included
        std::vector<long> waits;             // what the loop's sleeper was asked for
    };
    for (const Case& c : {
             Case{"the pause after a map, once", 10s, false, 2, {10, 10, 10}},
             Case{"the retry's wait, once", 1s, false, 2, {1, 1, 10}},
             Case{"the retry's wait, every time", 1s, true, 2, {1, 1, 10}},
         }) {
        SCOPED_TRACE(c.what);
        const bool retry = c.throwing == 1s;
        std::deque<Step> steps{Step::map(one_peer_map())};
        if (!retry) steps.push_back(Step::map(one_peer_map()));
        Loop loop(std::move(steps));
        if (retry) {
            loop.source->on_exhausted = nullptr;
            loop.sleeper.hold = {10s};  // no newer map: only the retry applies again
            loop.host.sync_error = wg_gone();
        }
        loop.host.on_sync = [&](const std::vector<Peer>&) {
            if (loop.host.calls_of("sync_peers").size() == 2) {
                loop.host.sync_error.reset();
                if (retry) loop.stop();
            }
        };
        bool thrown = false;
        loop.sleeper.on_sleep = [&](std::chrono::milliseconds d) {
            if (d == c.throwing && (c.always || !std::exchange(thrown, true))) throw std::bad_alloc();
        };
        loop.run();
        EXPECT_EQ(loop.host.calls_of("sync_peers").size(), c.syncs);
        EXPECT_EQ(seconds(loop.sleeper.durations), c.waits);
        EXPECT_NE(loop.out.find(" WARN sivex_engine: loop wait failed — waiting again error=std::bad_alloc wait="),
                  std::string::npos)
            << loop.out;
    }
}

// What an engine that was told `networks` (and no default route) has seen.
std::shared_ptr<SeenHost> seen_as(const LocalNetworks& networks) {
    const NetworkReading told{networks, ""};
    return std::make_shared<SeenHost>(SeenHost{told.networks, Uplink::of(told)});
}

TEST(LocalNetworkWatch, AKernelNoticeIsReadAfterTheSettleNotAtTheNextPeriod) {
    asio::io_context io{1};
    test::RecordingHost host;
    test::RecordingSleeper sleeper;
    sleeper.hold = {15s};  // the period never ends: only the notices make readings
    host.network_events = 2;
    host.local_script = {kLanA, kLanB};
    auto notify = std::make_shared<LocalNetNotify>(io.get_executor());
    asio::cancellation_signal stop;
    bool done = false;
    asio::co_spawn(io, watch_local_networks("wtest0", host, seen_as(kLanA), notify, sleeper),
                   asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr) { done = true; }));
    io.run_for(200ms);
    EXPECT_EQ(host.local_reads, 2) << "one after each notice, none for the baseline it was given";
    EXPECT_TRUE(notify->pending()) << "the second reading differs from the baseline";
    EXPECT_EQ(sleeper.durations, (std::vector<std::chrono::milliseconds>{15s, 500ms, 15s, 500ms, 15s}));
    stop.emit(asio::cancellation_type::terminal);
    io.run_for(1s);
    EXPECT_TRUE(done);
}

TEST(LocalNetworkWatch, BaselineFirstThenOneWaitingNotificationAbsorbsMore) {
    asio::io_context io{1};
    test::RecordingHost host;
    test::RecordingSleeper sleeper;
    auto notify = std::make_shared<LocalNetNotify>(io.get_executor());
    const LocalNetworks kC{{net("10.0.0.0/8")}, {*parse_ip("10.0.0.1")}};
    const LocalNetworks kD{{}, {}};
    host.local_script = {kLanB, kLanB, kLanA, kC, kD};
    std::vector<bool> pending_at;
    auto seen = seen_as(kLanA);
    host.on_local_read = [&](int n) {
        pending_at.push_back(notify->pending());
        if (n == 2) *seen = *seen_as(notify->take()->networks);  // the engine takes it and has seen it
        if (n == 6) notify->close();
    };
    bool done = false;
    asio::co_spawn(io, watch_local_networks("wtest0", host, seen, notify, sleeper),
                   [&](std::exception_ptr e) {
                       EXPECT_FALSE(e);
                       done = true;
                   });
    io.run_for(5s);
    ASSERT_TRUE(done);
    EXPECT_EQ(pending_at, (std::vector<bool>{false, true, false, true, true, true}));
    // Each reading follows a period; the sixth reading's offer finds the queue closed and ends the watch.
    EXPECT_EQ(seconds(sleeper.durations), (std::vector<long>(6, 15)));
    // The waiting notification carries the newest reading: what the watch compares with next.
    auto told = notify->take();
    ASSERT_TRUE(told);
    EXPECT_EQ(told->networks, kD);
    EXPECT_FALSE(notify->try_take());
}

// Runs the watch alone from the baseline kLanA, while the host already holds kLanB; each case
// scripts the host and the sleeper first.
struct WatchRun {
    asio::io_context io{1};
    test::RecordingHost host;
    test::RecordingSleeper sleeper;
    std::shared_ptr<LocalNetNotify> notify = std::make_shared<LocalNetNotify>(io.get_executor());
    asio::cancellation_signal stop;
    bool done = false;
    bool ended_before_stop = false;
    std::string out;  // what it logged

    // Runs it until it has told something or `span` has passed, then stops it.
    void run(std::chrono::milliseconds span) {
        host.local = kLanB;
        asio::co_spawn(io, watch_local_networks("wtest0", host, seen_as(kLanA), notify, sleeper),
                       asio::bind_cancellation_slot(stop.slot(), [this](std::exception_ptr) { done = true; }));
        testing::internal::CaptureStdout();
        const auto deadline = std::chrono::steady_clock::now() + span;
        while (!notify->pending() && !done && std::chrono::steady_clock::now() < deadline) io.run_for(10ms);
        ended_before_stop = done;
        stop.emit(asio::cancellation_type::terminal);
        io.run_for(1s);
        out = testing::internal::GetCapturedStdout();
    }
};

// A throw in either of the watch's waits, whatever it throws: the settle wait after a kernel notice,
// or the period wait on a host without notices (there the race would hold the throw until a notice
// that never comes). The watch logs it and runs again after its pause, reading at once: a WAN that
// came up meanwhile is still told. A hook's operation_aborted is no stop; only ours ends it.
TEST(LocalNetworkWatch, AThrowInAnyOfItsWaitsIsLoggedAndTheWatchRunsAgain) {
    const std::pair<const char*, std::function<void()>> throws[] = {
        {"out of memory", [] { throw std::bad_alloc(); }},
        {"a standard exception", [] { throw std::runtime_error("timer"); }},
        {"what a cancelled wait throws",
         [] { throw boost::system::system_error(boost::asio::error::operation_aborted); }},
        {"a non-standard type", [] { throw 42; }},
    };
    struct Wait {
        const char* what;
        std::chrono::milliseconds throwing;
        int notices;
    };
    for (const Wait& w : {Wait{"the settle wait", kWatchSettle, 1}, Wait{"the period wait, no notices", kWatchInterval, 0}}) {
        for (const auto& [what, raise] : throws) {
            SCOPED_TRACE(testing::Message() << w.what << ", " << what);
            WatchRun watch;
            watch.host.network_events = w.notices;
            watch.sleeper.hold = {kWatchInterval};  // after the restart, only a notice would wake it
            bool thrown = false;
            watch.sleeper.on_sleep = [&, raise = raise](std::chrono::milliseconds d) {
                if (d == w.throwing && !std::exchange(thrown, true)) raise();
            };
            watch.run(5s);
            EXPECT_FALSE(watch.ended_before_stop) << "only our stop ends the watch";
            EXPECT_TRUE(watch.done) << "the stop did not end the watch";
            EXPECT_TRUE(thrown);
            EXPECT_EQ(watch.host.local_reads, 1) << "the run again reads at once";
            auto told = watch.notify->take();
            EXPECT_EQ(told ? told->networks : LocalNetworks{}, kLanB) << "the change was not told";
            EXPECT_NE(watch.out.find(" WARN sivex_engine: local network watch failed — restarting error="),
                      std::string::npos)
                << watch.out;
            EXPECT_NE(watch.out.find(" retry_in=5s\n"), std::string::npos) << watch.out;
            const auto& ds = watch.sleeper.durations;
            EXPECT_EQ(std::count(ds.begin(), ds.end(), kWatchRestart), 1);
        }
    }
}

// The pause before the watch runs again throws too, as a sleeper that keeps failing would. The
// watch then waits on a plain timer (it reads nothing within far less than that pause, and asks
// its sleeper nothing more: no tight loop that would hold the thread), and our stop still ends it.
TEST(LocalNetworkWatch, ARestartPauseThatThrowsIsFollowedByAPlainWait) {
    WatchRun watch;
    watch.sleeper.on_sleep = [](std::chrono::milliseconds d) {
        if (d == kWatchInterval || d == kWatchRestart) throw std::bad_alloc();
    };
    watch.run(300ms);
    EXPECT_FALSE(watch.ended_before_stop);
    EXPECT_TRUE(watch.done) << "the stop did not end the watch";
    EXPECT_EQ(watch.sleeper.durations, (std::vector<std::chrono::milliseconds>{kWatchInterval, kWatchRestart}));
    EXPECT_EQ(watch.host.local_reads, 0);
}

}  // namespace
}  // namespace sivex::engine
