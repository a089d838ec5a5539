// Where the ICE manager meets the relay manager and the proxies: when it is built and with what,
// what it is told, re-offers after a lost direct path, and the adapter over the real proxies.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/udp.hpp>

#include "manual_clock.hpp"
#include "relay_fakes.hpp"
#include "sivex/core/log.hpp"
#include "sivex/engine/relay_data_path.hpp"
#include "sivex/engine/status.hpp"
#include "../src/relay_mgr/relay_mgr_state.hpp"

namespace sivex::engine::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Records each DirectPaths call as "set <peer>", "clear <peer>" or "deliver <peer>" and drops the
// sender and the datagram, so a test can check which calls reached the proxies and in what order.
class NullDirect final : public DirectPaths {
public:
    void set_direct(const std::string& peer, std::function<bool(std::span<const std::uint8_t>)>) override {
        calls.push_back("set " + peer);
    }
    void clear_direct(const std::string& peer) override { calls.push_back("clear " + peer); }
    void deliver_to_wireguard(const std::string& peer, std::span<const std::uint8_t>) override {
        calls.push_back("deliver " + peer);
    }
    std::vector<std::string> calls;
};

// An ICE manager stand-in that records what the relay manager tells it.
class RecordingIce final : public IceHooks {
public:
    void set_known_peers(const std::vector<std::string>& keys) override { known.push_back(keys); }
    void stop() override { ++stops; }
    // Gives every peer the same credentials, so an Offer's payload can be checked as exact text.
    std::optional<signal::IceCredentials> credentials_for(const std::string&) override {
        return signal::IceCredentials{"stableufragstabl", "stablepwdstablepwdstablepwdstab"};
    }
    std::vector<std::vector<std::string>> known;
    int stops = 0;
};

// Starts a real relay manager over fake signal, data path and ICE factories, and keeps the context
// handed to make_ice so that a test can act as the ICE manager afterwards.
struct IceRig {
    asio::io_context io;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(io);
    OrderedKeys k;
    std::shared_ptr<FakeSignal> signal = std::make_shared<FakeSignal>(io.get_executor(), k.own);
    std::shared_ptr<FakeDataPath> paths = std::make_shared<FakeDataPath>();
    std::shared_ptr<RecordingIce> ice = std::make_shared<RecordingIce>();
    std::optional<IceContext> ctx;
    int builds = 0;
    std::shared_ptr<RelayManager> mgr;

    // The default retry tick of an hour keeps the retry task idle within a test unless a test
    // passes a short tick.
    IceRig(bool ice_on, bool has_direct, std::chrono::milliseconds retry_tick = 1h, bool lazy = false) {
        log::install(log::Filter::parse_or_info("sivex_engine=debug"));
        // Whether the fake data path exposes a direct side decides whether the proxies offer
        // direct paths to an ICE manager.
        if (has_direct) paths->direct_side = std::make_shared<NullDirect>();
        RelayManagerDeps deps;
        auto fake = signal;
        // Every connect yields the same FakeSignal, so anything the manager sends can be read back
        // from rig.signal.
        deps.connect_signal = [fake](std::string, KeyPair) { return ready_signal(fake); };
        auto p = paths;
        deps.make_data_path = [p](std::uint16_t, bool) { return std::shared_ptr<DataPath>(p); };
        // Counts builds and stores the context, so `builds` is 0 or 1 and `ctx` is empty when no
        // ICE manager was made.
        deps.make_ice = [this](IceContext c) -> std::shared_ptr<IceHooks> {
            ++builds;
            ctx = std::move(c);
            return ice;
        };
        deps.timings.retry_tick = retry_tick;
        deps.timings.retry_first = 20ms;
        deps.timings.liveness_check = 1h;
        deps.clock = clock;
        // The signal fake shares the manual clock, so one clock->advance drives both the manager's
        // timers and the fake's deliveries.
        signal->clock = clock;
        RelayStart start{k.own, RelayInfo{"rels://relay.example", "p", "s", "http://signal.example:10000", {}},
                         "wt0", 51820, lazy, ice_on};
        std::optional<Result<std::shared_ptr<RelayManager>>> out;
        // A start that throws is rethrown and fails the test. The loop runs one handler at a time
        // until the coroutine has stored its result.
        asio::co_spawn(io, start_relay_manager(start, deps), [&](std::exception_ptr e, auto r) {
            if (e) std::rethrow_exception(e);
            out = std::move(r);
        });
        while (!out) io.run_one();
        mgr = out->value();
    }
    // Tests that already stopped the manager, as the first test does, reach a second stop here.
    ~IceRig() {
        mgr->stop();
        clock->settle();
    }
};

TEST(IceWiring, BuiltOnlyWhenTheRunHasIceAndTheProxiesOfferDirectPaths) {
    struct Case {
        bool ice_on, has_direct;
        int builds;
    };
    // An ICE manager is expected only when the run has ICE enabled and the proxies offer direct
    // paths, so the expected build count is 1 or 0.
    for (const auto& c : {Case{true, true, 1}, Case{false, true, 0}, Case{true, false, 0}}) {
        IceRig rig(c.ice_on, c.has_direct);
        EXPECT_EQ(rig.builds, c.builds) << c.ice_on << c.has_direct;
        // Given after construction, so known peers and stops reach the recording ICE only if it
        // was built, and each count equals `builds`.
        rig.mgr->set_known_peers({rig.k.high_text});
        rig.mgr->stop();
        // Without a manager nothing reaches it, and Offers carry fresh credentials.
        EXPECT_EQ(rig.ice->known.size(), static_cast<std::size_t>(c.builds));
        EXPECT_EQ(rig.ice->stops, c.builds);
        EXPECT_EQ(rig.mgr->state_for_test().ice, c.builds == 1);
    }
}

TEST(IceWiring, TheManagerGetsTheRunsSignalProxiesAndKeys) {
    IceRig rig(true, true);
    ASSERT_TRUE(rig.ctx);
    // The context's signal client is the run's, once its channel is up.
    bool sent = false;
    // The send completes inside io only; the 10 ms advance runs the fake's channel so the
    // completion can set `sent`.
    asio::co_spawn(rig.io, rig.ctx->signal->send(rig.k.low.public_key, signal::new_signal_body(signal::BodyType::Candidate, "c", 1)),
                   [&](std::exception_ptr, Result<void> r) { sent = r.has_value(); });
    rig.clock->advance(10ms);
    EXPECT_TRUE(sent);
    EXPECT_EQ(rig.signal->sent_of_type(signal::BodyType::Candidate, rig.k.low_text).size(), 1u);
    // The proxies reached through the context are the data path's, and every switch is told on.
    std::vector<std::string> told;
    // Only set_direct and clear_direct report a switch, so three proxy calls give two listener
    // entries.
    rig.mgr->set_direct_listener([&](const std::string& peer, bool direct) {
        told.push_back(peer + (direct ? " direct" : " relay"));
    });
    rig.ctx->proxies->set_direct("p", [](std::span<const std::uint8_t>) { return true; });
    rig.ctx->proxies->deliver_to_wireguard("p", {});
    rig.ctx->proxies->clear_direct("p");
    // The cast holds because has_direct was true, so the constructor installed a NullDirect.
    EXPECT_EQ(static_cast<NullDirect&>(*rig.paths->direct_side).calls,
              (std::vector<std::string>{"set p", "deliver p", "clear p"}));
    EXPECT_EQ(told, (std::vector<std::string>{"p direct", "p relay"}));
    EXPECT_EQ(rig.ctx->own_key, rig.k.own_text);
    EXPECT_EQ(rig.ctx->wg_iface, "wt0");
    EXPECT_EQ(rig.ctx->wg_port, 51820);
    rig.mgr->set_known_peers({rig.k.low_text, rig.k.high_text});
    // A single entry shows that one set_known_peers call reaches the ICE manager once.
    ASSERT_EQ(rig.ice->known.size(), 1u);
    EXPECT_EQ(rig.ice->known[0], (std::vector<std::string>{rig.k.low_text, rig.k.high_text}));
    // Offers carry the manager's stable credentials.
    rig.paths->url = "rels://instance.example:443";
    auto ep = std::optional<Result<SocketAddr>>();
    asio::co_spawn(rig.io, rig.mgr->peer_endpoint(rig.k.low_text), [&](std::exception_ptr, auto r) { ep = r; });
    while (!ep) rig.io.run_one();
    auto offers = rig.signal->sent_of_type(signal::BodyType::Offer, rig.k.low_text);
    ASSERT_EQ(offers.size(), 1u);
    // The payload is ufrag, a colon, then pwd, as credentials_for returned them.
    EXPECT_EQ(offers[0].body.payload(), "stableufragstabl:stablepwdstablepwdstablepwdstab");
}

TEST(IceWiring, ALostDirectPathMakesThePeerEligibleForANewOffer) {
    // A 2 ms tick lets the retry task run many times within each advance.
    IceRig rig(true, true, 2ms);
    rig.mgr->set_known_peers({rig.k.high_text});
    rig.paths->url = "rels://instance.example:443";
    // The peer needs a proxy before the retry task will offer to it.
    rig.paths->proxies.push_back(rig.k.high_text);
    rig.clock->advance(30ms);
    ASSERT_GE(rig.signal->sent_of_type(signal::BodyType::Offer, rig.k.high_text).size(), 1u);
    // The sealed Answer comes from the peer to our key. The 20 ms advance lets the manager process
    // it and mark the peer answered.
    rig.signal->deliver(sealed_message(rig.k.high, rig.k.own.public_key,
                                       signal::new_signal_body(signal::BodyType::Answer, "u:p", 1)));
    rig.clock->advance(20ms);
    auto& st = rig.mgr->state_for_test();
    ASSERT_EQ(st.offers->phase(rig.k.high_text), OfferPhase::answered);
    const auto before = rig.signal->sent_of_type(signal::BodyType::Offer, rig.k.high_text).size();
    // 60 ms is about thirty 2 ms ticks with no new Offer, so an answered peer is not offered
    // again.
    rig.clock->advance(60ms);
    ASSERT_EQ(rig.signal->sent_of_type(signal::BodyType::Offer, rig.k.high_text).size(), before);

    // path_lost goes through the context exactly as the ICE manager would call it.
    rig.ctx->path_lost(rig.k.high_text);
    EXPECT_NE(st.offers->phase(rig.k.high_text), OfferPhase::answered);
    EXPECT_FALSE(st.offers->record(rig.k.high_text)->answered) << "the Answer that started the dead path is forgotten";
    rig.clock->advance(20ms);
    EXPECT_GT(rig.signal->sent_of_type(signal::BodyType::Offer, rig.k.high_text).size(), before)
        << "the retry task offers again at its next tick";
}

TEST(IceWiring, LazyPeersGetALostOfferRetriedAndAreOfferedAgainAfterALostPath) {
    // The last argument makes peers lazy, so a peer is offered only once it is active.
    IceRig rig(true, true, 2ms, true);
    rig.mgr->set_known_peers({rig.k.low_text});
    rig.paths->url = "rels://instance.example:443";
    rig.paths->proxies.push_back(rig.k.low_text);
    // Marks WireGuard sending to the peer now, which activates it.
    rig.paths->wireguard_sends(rig.k.low_text, unix_now());
    auto offers = [&] { return rig.signal->sent_of_type(signal::BodyType::Offer, rig.k.low_text).size(); };
    // The retry waits of 20, 40 and 80 ms add up to 140 ms, inside the 200 ms advanced, so at
    // least three Offers are due.
    rig.clock->advance(200ms);
    // The activation's Offer, then retries after 20, 40, 80 ms while no Answer comes.
    EXPECT_GE(offers(), 3u) << "a lost Offer is retried while the peer is active";
    rig.signal->deliver(sealed_message(rig.k.low, rig.k.own.public_key,
                                       signal::new_signal_body(signal::BodyType::Answer, "u:p", 1)));
    rig.clock->advance(20ms);
    const auto before = offers();
    rig.clock->advance(100ms);
    // Taken after the 20 ms that process the Answer, so the 100 ms that follow must add no Offer.
    ASSERT_EQ(offers(), before) << "an answered peer is not retried";

    rig.ctx->path_lost(rig.k.low_text);
    rig.clock->advance(20ms);
    EXPECT_GT(offers(), before) << "a lazy peer whose direct path died is offered again";
}

// The adapter over the real proxies: WireGuard's datagrams go to the direct sender while it
// works, the relay side otherwise, and direct-path datagrams reach WireGuard from the proxy.
TEST(IceWiring, DirectPathsOverTheRealProxies) {
    // Runs on its own io_context with real loopback sockets and no manual clock.
    asio::io_context io;
    // Real sockets: runs a while, then whatever is ready (loopback datagrams are in the socket
    // when send_to returns), so a stalled process loses nothing.
    auto run = [&io] {
        io.run_for(30ms);
        // run_for can leave the context stopped, and poll_one would then run nothing, so it is
        // restarted first. The poll loop is capped so that it always ends.
        if (io.stopped()) io.restart();
        for (int i = 0; i < 100000 && io.poll_one() > 0; ++i) {
        }
    };
    // This socket plays WireGuard. Port 0 takes any free port, and non-blocking lets receive_from
    // fail instead of hanging if nothing arrived.
    asio::ip::udp::socket wg(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    wg.non_blocking(true);
    auto data = make_relay_data_path(io.get_executor(), "own", wg.local_endpoint().port(), false);
    const std::string peer = OrderedKeys().high_text;
    // The proxy must exist before set_direct. A peer without one, as on the set_direct call
    // further down, gets no direct path.
    auto proxy = data->ensure_peer_proxy(peer).value();
    auto direct = data->direct_paths();
    ASSERT_TRUE(direct);

    EXPECT_FALSE(data->has_direct_path(peer));
    std::vector<std::string> sent;
    // While path_up is false the sender returns false, so "two" is not recorded as sent directly.
    bool path_up = true;
    direct->set_direct(peer, [&](std::span<const std::uint8_t> d) {
        if (!path_up) return false;
        sent.emplace_back(d.begin(), d.end());
        return true;
    });
    direct->set_direct("not-a-proxied-peer", [](std::span<const std::uint8_t>) { return true; });
    EXPECT_TRUE(data->has_direct_path(peer));
    EXPECT_FALSE(data->has_direct_path("not-a-proxied-peer"));

    const asio::ip::udp::endpoint to(proxy.ip, proxy.port);
    // Sent to the proxy's endpoint, where WireGuard would send datagrams for this peer.
    wg.send_to(asio::buffer(std::string_view("one")), to);
    run();
    path_up = false;
    wg.send_to(asio::buffer(std::string_view("two")), to);
    run();
    EXPECT_EQ(sent, (std::vector<std::string>{"one"}));

    const std::uint8_t in[] = {'i', 'n'};
    // The datagram must reach the WireGuard socket from the proxy's own endpoint, which the check
    // on `from` below confirms.
    direct->deliver_to_wireguard(peer, in);
    run();
    char buf[16];
    asio::ip::udp::endpoint from;
    boost::system::error_code ec;
    auto n = wg.receive_from(asio::buffer(buf), from, 0, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(std::string(buf, n), "in");
    EXPECT_EQ(from, to) << "from the peer's proxy socket";

    direct->clear_direct(peer);
    EXPECT_FALSE(data->has_direct_path(peer));
    // The short run lets handlers that are still queued finish after the stop.
    data->stop();
    io.run_for(10ms);
}

}  // namespace
}  // namespace sivex::engine::test
