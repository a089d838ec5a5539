// Offers leave through the manager's own tasks: with the signal service frozen (connections kept,
// nothing answered) neither the relay's connect nor an apply waits for them, each peer has at
// most one outstanding, and an uplink change offers busy lazy peers the new credentials.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "relay_fakes.hpp"
#include "sivex/core/log.hpp"
#include "../src/relay_mgr/relay_mgr_tasks.hpp"

namespace sivex::engine::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

RelayTimings quiet() {
    RelayTimings t;
    t.retry_tick = 1h;  // only the retry task's first pass, at start
    t.lazy_check = 2ms;
    t.liveness_check = 1h;
    return t;
}

// A started manager over the fakes whose own key sorts above all of its `n` peers, so it offers
// to each of them; connected to the relay and the signal service.
struct OfferRig {
    asio::io_context io;
    KeyPair own;
    std::vector<KeyPair> peer_pairs;
    std::vector<std::string> peers;
    std::shared_ptr<FakeSignal> signal;
    std::shared_ptr<FakeDataPath> paths = std::make_shared<FakeDataPath>();
    std::shared_ptr<RestartingIce> ice = std::make_shared<RestartingIce>();
    std::shared_ptr<RelayManager> mgr;
    std::uint64_t now = 1'000'000;

    OfferRig(int n, bool lazy, RelayTimings timings = quiet()) {
        log::install(log::Filter::parse_or_info("sivex_engine=info"));
        std::vector<KeyPair> pairs;
        for (int i = 0; i <= n; ++i) pairs.push_back(generate_keypair());
        std::sort(pairs.begin(), pairs.end(), [](const KeyPair& a, const KeyPair& b) {
            return key_to_base64(a.public_key) < key_to_base64(b.public_key);
        });
        own = pairs.back();
        pairs.pop_back();
        peer_pairs = pairs;
        for (const auto& p : pairs) peers.push_back(key_to_base64(p.public_key));
        signal = std::make_shared<FakeSignal>(io.get_executor(), own);
        paths->url = "rels://instance.example:443";

        RelayManagerDeps deps = fake_deps(signal, paths);
        deps.ice = ice;
        deps.timings = timings;
        deps.unix_now = [this] { return now; };
        RelayStart start{own, RelayInfo{"rels://relay.example", "p", "s", "http://signal.example:10000", {}}, "wt0",
                         51820, lazy, true};
        mgr = complete(io, start_relay_manager(start, deps)).value();
        mgr->set_known_peers(peers);
        EXPECT_TRUE(run_until([&] { return state().signal->connected(); }));
    }
    ~OfferRig() {
        mgr->stop();
        io.run_for(20ms);
    }

    RelayManagerState& state() { return mgr->state_for_test(); }
    // Runs the loop until `done` holds or a generous limit passes; false on the limit.
    template <class Done>
    bool run_until(Done done, std::chrono::milliseconds limit = 10s) {
        return test::run_until(io, done, limit);
    }
    // Lets everything that needs no timer run.
    void settle() {
        for (int i = 0; i < 100000 && io.poll_one() > 0; ++i) {
        }
    }
    // peer_endpoint to completion, or none when it did not return.
    std::optional<Result<SocketAddr>> endpoint(const std::string& peer) {
        std::optional<Result<SocketAddr>> out;
        asio::co_spawn(io, mgr->peer_endpoint(peer), [&](std::exception_ptr e, Result<SocketAddr> r) {
            if (e) std::rethrow_exception(e);
            out = std::move(r);
        });
        run_until([&] { return out.has_value(); }, 2s);
        return out;
    }
    std::size_t offers_to(const std::string& peer) const {
        return signal->sent_of_type(signal::BodyType::Offer, peer).size();
    }
    bool all_offered_once() const {
        return std::all_of(peers.begin(), peers.end(), [&](const std::string& p) { return offers_to(p) == 1; });
    }
    void answer_from(std::size_t i) {
        signal->deliver(sealed_message(peer_pairs[i], own.public_key,
                                       signal::new_signal_body(signal::BodyType::Answer, "u:p", 1)));
    }
};

TEST(OfferTasks, RelayConnectHandsReoffersOverAndTheyGoOutOnceSignalAnswers) {
    OfferRig rig(3, false);
    for (const auto& peer : rig.peers) rig.endpoint(peer);
    ASSERT_TRUE(rig.run_until([&] { return rig.signal->sent.size() == rig.peers.size(); }));
    rig.signal->freeze();
    const auto stops = rig.state().stops.size();
    // A reconnect to another relay instance: the hook returns without any Send having returned,
    // and the proxies carry traffic meanwhile.
    rig.paths->url = "rels://two.example:443";
    rig.paths->hooks.on_connected();
    EXPECT_EQ(rig.state().stops.size(), stops) << "no task stop left behind per connection";
    ASSERT_TRUE(rig.run_until([&] { return rig.signal->unanswered_sends() == rig.peers.size(); }))
        << "every re-Offer is on its way, each from a sender task";

    rig.signal->thaw();
    ASSERT_TRUE(rig.run_until([&] { return rig.signal->unanswered_sends() == 0; }));
    for (const auto& peer : rig.peers) {
        auto offers = rig.signal->sent_of_type(signal::BodyType::Offer, peer);
        ASSERT_EQ(offers.size(), 2u) << peer;
        EXPECT_EQ(offers[1].body.relay_server_address(), "rels://two.example:443");
        EXPECT_EQ(rig.state().offers->phase(peer), OfferPhase::awaiting_answer);
    }
}

TEST(OfferTasks, ApplyGetsEveryEndpointWhileOffersHangAndEachPeerHasOneOutstanding) {
    // The retry task's first pass over a new peer forces an Offer of its own; the next is an hour away.
    RelayTimings t = quiet();
    t.retry_tick = 2ms;
    t.retry_first = 1h;
    OfferRig rig(40, false, t);
    rig.signal->freeze();
    for (int round = 0; round < 2; ++round) {
        for (const auto& peer : rig.peers) {
            auto ep = rig.endpoint(peer);
            ASSERT_TRUE(ep.has_value()) << "peer_endpoint waited for the Offer, round " << round;
            ASSERT_TRUE(ep->has_value()) << ep->error().message();
            EXPECT_EQ(fmt_socket_addr(**ep), fmt_socket_addr(rig.paths->ensure_peer_proxy(peer).value()));
        }
    }
    // The senders hold as many Offers as they can while the service stays silent, no more; the
    // retry pass meanwhile finds every peer's Offer still on its way.
    ASSERT_TRUE(rig.run_until([&] {
        return rig.signal->unanswered_sends() == std::size_t(kOfferSenders) &&
               rig.state().offers->scheduled() == rig.peers.size();
    }));
    rig.settle();
    EXPECT_EQ(rig.signal->unanswered_sends(), std::size_t(kOfferSenders));

    rig.signal->thaw();
    ASSERT_TRUE(rig.run_until([&] { return offers_in_flight(*rig.state().offers) == 0 && rig.signal->unanswered_sends() == 0; }));
    rig.settle();
    EXPECT_EQ(rig.signal->most_unanswered_to_one, 1);
    for (const auto& peer : rig.peers) EXPECT_EQ(rig.offers_to(peer), 1u) << "once, although asked twice";
}

TEST(OfferTasks, UplinkChangeOffersBusyLazyPeersTheNewCredentials) {
    OfferRig rig(2, true);
    const std::string busy = rig.peers[0], idle = rig.peers[1];
    for (const auto& peer : rig.peers) {
        rig.endpoint(peer);
        rig.paths->wireguard_sends(peer, rig.now);
    }
    ASSERT_TRUE(rig.run_until([&] { return rig.offers_to(busy) == 1 && rig.offers_to(idle) == 1; }));
    rig.answer_from(0);
    rig.answer_from(1);
    ASSERT_TRUE(rig.run_until([&] { return rig.state().offers->count(OfferPhase::answered) == 2; }));
    // The idle peer falls quiet past the idle limit; the busy one keeps sending.
    rig.now += 300;
    rig.paths->wireguard_sends(busy, rig.now);
    ASSERT_TRUE(rig.run_until([&] { return !rig.paths->active.contains(idle); }));
    ASSERT_TRUE(rig.paths->active.contains(busy));
    const std::string first = rig.signal->sent_of_type(signal::BodyType::Offer, busy)[0].body.payload();

    rig.mgr->on_uplink_changed(5s);
    EXPECT_EQ(rig.ice->restarts, 1);
    ASSERT_TRUE(rig.run_until([&] { return rig.offers_to(busy) == 2; })) << "the busy peer is offered again";
    const std::string second = rig.signal->sent_of_type(signal::BodyType::Offer, busy)[1].body.payload();
    EXPECT_NE(second, first) << "with the credentials after the restart";
    EXPECT_NE(rig.state().offers->phase(busy), OfferPhase::answered);
    EXPECT_FALSE(rig.state().offers->record(busy)->answered) << "its Answer named the old credentials";
    rig.settle();
    EXPECT_EQ(rig.offers_to(idle), 1u) << "an idle peer waits for its next datagram";
}

TEST(OfferTasks, AnOfferThatWentStaleOnItsWayIsFollowedByOneWithTheCurrentTerms) {
    // What changes while the only Offer to the peer waits for its Send: the re-Offer asked for
    // meanwhile merges into it, so the peer would answer the old terms only.
    struct Case {
        const char* name;
        bool lazy;
        void (*change)(OfferRig&);
    } cases[] = {
        {"the agents restart (uplink change)", true, [](OfferRig& rig) { rig.mgr->on_uplink_changed(5s); }},
        {"the relay moves (reconnect)", false,
         [](OfferRig& rig) {
             rig.paths->url = "rels://two.example:443";
             rig.paths->hooks.on_connected();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OfferRig rig(1, c.lazy);
        const std::string peer = rig.peers[0];
        rig.signal->freeze();
        rig.endpoint(peer);
        if (c.lazy) rig.paths->wireguard_sends(peer, rig.now);
        ASSERT_TRUE(rig.run_until([&] { return rig.signal->unanswered_sends() == 1; }));
        c.change(rig);
        rig.settle();
        ASSERT_EQ(rig.offers_to(peer), 1u) << "one Offer per peer on its way";

        rig.signal->thaw();
        rig.run_until([&] { return rig.offers_to(peer) == 2; }, 2s);
        rig.settle();
        auto offers = rig.signal->sent_of_type(signal::BodyType::Offer, peer);
        EXPECT_EQ(offers.size(), 2u) << "one follow-up with the current terms, no more";
        if (offers.size() != 2) continue;
        EXPECT_EQ(offers[1].body.payload(), rig.ice->credentials_for(peer)->payload());
        EXPECT_EQ(offers[1].body.relay_server_address(), *rig.paths->url);
        EXPECT_EQ(rig.signal->most_unanswered_to_one, 1);
        EXPECT_EQ(offers_in_flight(*rig.state().offers), 0u);
        EXPECT_EQ(rig.state().offers->phase(peer), OfferPhase::awaiting_answer);
    }
}

TEST(OfferTasks, AnUplinkOfferLostBeforeTheRelayReconnectGoesOutWithTheNewRelay) {
    RelayTimings t = quiet();
    t.retry_tick = 2ms;
    t.retry_first = 1h;  // only a new relay address makes a retry due within the test
    OfferRig rig(1, true, t);
    const std::string busy = rig.peers[0];
    rig.endpoint(busy);
    rig.paths->wireguard_sends(busy, rig.now);
    ASSERT_TRUE(rig.run_until([&] { return rig.offers_to(busy) == 1; }));
    rig.answer_from(0);
    ASSERT_TRUE(rig.run_until([&] { return rig.state().offers->phase(busy) == OfferPhase::answered; }));

    // The signal connection over the old uplink fails the Send; the relay comes back elsewhere.
    rig.signal->fail_send = true;
    rig.mgr->on_uplink_changed(5s);
    ASSERT_TRUE(rig.run_until([&] { return rig.offers_to(busy) == 2 && rig.state().offers->phase(busy) == OfferPhase::backing_off; }));
    rig.signal->fail_send = false;
    rig.paths->url = "rels://two.example:443";
    ASSERT_TRUE(rig.run_until([&] { return rig.offers_to(busy) == 3; }));
    EXPECT_EQ(rig.signal->sent_of_type(signal::BodyType::Offer, busy)[2].body.relay_server_address(),
              "rels://two.example:443");
}

TEST(OfferTasks, AThrowNeitherLosesASenderNorStrandsThePeer) {
    struct Case {
        const char* name;
        void (*arm)(OfferRig&, bool);
        const char* error;
    } cases[] = {
        {"the Send", [](OfferRig& rig, bool on) { rig.signal->throw_send = on; }, "send blew up"},
        {"the credentials hook", [](OfferRig& rig, bool on) { rig.ice->throw_credentials = on; }, "credentials blew up"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // More peers than senders: had each throw ended its sender, none would be left.
        OfferRig rig(kOfferSenders + 1, false);
        testing::internal::CaptureStdout();
        c.arm(rig, true);
        for (const auto& peer : rig.peers) rig.endpoint(peer);
        rig.run_until([&] { return offers_in_flight(*rig.state().offers) == 0; }, 2s);
        rig.settle();
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(count_of(out, " WARN sivex_engine::relay_mgr: relay: offer sender failed peer="), rig.peers.size())
            << out;
        EXPECT_NE(out.find("relay: offer sender failed peer=" + short_key(rig.peers[0]) + " error=" + c.error + "\n"),
                  std::string::npos)
            << out;
        for (const auto& peer : rig.peers) EXPECT_EQ(rig.state().offers->phase(peer), OfferPhase::idle) << "stranded";

        // The next request for each peer goes out, through senders still there.
        c.arm(rig, false);
        for (const auto& peer : rig.peers) rig.endpoint(peer);
        rig.run_until([&] { return rig.all_offered_once(); }, 2s);
        rig.settle();
        EXPECT_TRUE(rig.all_offered_once());
        EXPECT_EQ(offers_in_flight(*rig.state().offers), 0u);
    }
}

}  // namespace
}  // namespace sivex::engine::test
