// The transitions of a peer's Offer record as one table: the record and the stream before, the
// trigger and what the world reads, the record and the action after. No tasks, no clock.
#include <gtest/gtest.h>

#include <functional>

#include "relay_fakes.hpp"

namespace sivex::engine {
namespace {

using namespace std::chrono_literals;
using P = OfferPhase;
using A = OfferAction;

const std::string kPeer = "peer";
const auto kNow = std::chrono::steady_clock::time_point{} + 1h;
constexpr std::uint64_t kTerms = 7;
constexpr std::uint64_t kNewTerms = 8;

constexpr OfferWorld kReady{.relay = true, .channel = true, .active = true};
constexpr OfferWorld kNoRelay{.relay = false, .channel = true, .active = true};
constexpr OfferWorld kInactive{.relay = true, .channel = true, .active = false};

PeerOffer rec(P phase) { return PeerOffer{.phase = phase}; }
PeerOffer answered(P phase) {
    PeerOffer p = rec(phase);
    p.answered = true;
    p.sent_terms = kTerms;
    return p;
}
PeerOffer clearing(P phase) {
    PeerOffer p = rec(phase);
    p.clears_active_on_failure = true;
    return p;
}

RelayTimings timings() { return RelayTimings{}; }

// The action a trigger that spans peers took for this one.
A step_for(const std::vector<PeerOffers::Step>& steps) {
    for (const auto& [peer, action] : steps)
        if (peer == kPeer) return action;
    return A::none;
}

PeerOffers::WorldOf world(OfferWorld w) {
    return [w](const std::string&) { return w; };
}

struct Case {
    const char* name;
    bool lazy;
    PeerOffer before;
    bool stream_open;
    std::function<A(PeerOffers&)> trigger;
    P phase;
    A action;
    bool answered = false;  // the record's flag after
};

// The stream was opened once and is the one that is open now (or the last one that was).
constexpr std::uint64_t kStreams = 1;

TEST(PeerOffers, EachTriggerMovesTheRecordAndAsksForItsAction) {
    const Case cases[] = {
        // Requests.
        {"a first request with all there", false, rec(P::idle), true,
         [](PeerOffers& o) { return o.on_request(kPeer, OfferRequest::first, false, kReady); }, P::queued, A::enqueue},
        {"no stream: owed to the next (its Answer could come to none)", false, rec(P::idle), false,
         [](PeerOffers& o) { return o.on_request(kPeer, OfferRequest::first, false, kReady); }, P::owed, A::none},
        {"no relay address: owed until it connects", false, rec(P::idle), true,
         [](PeerOffers& o) { return o.on_request(kPeer, OfferRequest::again, false, kNoRelay); }, P::owed, A::none},
        {"traffic asked without a relay: its next datagram asks again", true, rec(P::idle), true,
         [](PeerOffers& o) { return o.on_request(kPeer, OfferRequest::first, true, kNoRelay); }, P::idle,
         A::reset_active},
        {"a first request while one awaits its Answer", false, rec(P::awaiting_answer), true,
         [](PeerOffers& o) { return o.on_request(kPeer, OfferRequest::first, false, kReady); }, P::awaiting_answer,
         A::none},
        {"a first request to an answered peer", false, answered(P::answered), true,
         [](PeerOffers& o) { return o.on_request(kPeer, OfferRequest::first, false, kReady); }, P::answered, A::none,
         true},
        {"a request again to an answered peer (its terms went stale)", false, answered(P::answered), true,
         [](PeerOffers& o) { return o.on_request(kPeer, OfferRequest::again, false, kReady); }, P::queued, A::enqueue,
         true},
        {"a first request to an owed peer", false, rec(P::owed), true,
         [](PeerOffers& o) { return o.on_request(kPeer, OfferRequest::first, false, kReady); }, P::queued, A::enqueue},
        {"a request while one is on its way merges into it", false, rec(P::sending), true,
         [](PeerOffers& o) { return o.on_request(kPeer, OfferRequest::again, false, kReady); }, P::sending, A::none},
        // A sender's Send ends.
        {"sent with the current terms, the stream open", false, rec(P::sending), true,
         [](PeerOffers& o) { return o.on_send_end(kPeer, SendEnd::sent, kTerms, kTerms, kStreams, kReady); },
         P::awaiting_answer, A::none},
        {"sent while no stream is open: owed to the next", false, rec(P::sending), false,
         [](PeerOffers& o) { return o.on_send_end(kPeer, SendEnd::sent, kTerms, kTerms, kStreams, kReady); }, P::owed,
         A::none},
        {"sent after an Answer came meanwhile", false, answered(P::sending), false,
         [](PeerOffers& o) { return o.on_send_end(kPeer, SendEnd::sent, kTerms, kTerms, kStreams, kReady); },
         P::answered, A::none, true},
        {"sent with terms that went stale on the way", false, rec(P::sending), true,
         [](PeerOffers& o) { return o.on_send_end(kPeer, SendEnd::sent, kTerms, kNewTerms, kStreams, kReady); },
         P::sending, A::send_again},
        {"lost with the connection the open stream runs on", false, rec(P::sending), true,
         [](PeerOffers& o) { return o.on_send_end(kPeer, SendEnd::lost, {}, {}, kStreams, kReady); }, P::owed, A::none},
        {"lost on a connection the open stream replaced", false, rec(P::sending), true,
         [](PeerOffers& o) { return o.on_send_end(kPeer, SendEnd::lost, {}, {}, kStreams - 1, kReady); }, P::queued,
         A::enqueue},
        {"lost, asked for by traffic", true, clearing(P::sending), true,
         [](PeerOffers& o) { return o.on_send_end(kPeer, SendEnd::lost, {}, {}, kStreams, kReady); }, P::idle,
         A::reset_active},
        {"no relay address when the Send would start", false, rec(P::sending), true,
         [](PeerOffers& o) { return o.on_send_end(kPeer, SendEnd::no_relay, {}, {}, kStreams, kNoRelay); }, P::owed,
         A::none},
        {"refused (or the sender threw)", false, rec(P::sending), true,
         [](PeerOffers& o) { return o.on_send_end(kPeer, SendEnd::refused, {}, {}, kStreams, kReady); }, P::idle,
         A::none},
        {"the end of a Send the record no longer holds", false, rec(P::idle), true,
         [](PeerOffers& o) { return o.on_send_end(kPeer, SendEnd::sent, kTerms, kTerms, kStreams, kReady); }, P::idle,
         A::none},
        // Answers.
        {"an Answer to the Offer awaiting it", false, rec(P::awaiting_answer), true,
         [](PeerOffers& o) { o.on_answer(kPeer); return A::none; }, P::answered, A::none, true},
        {"an Answer while an Offer is on its way", false, rec(P::sending), true,
         [](PeerOffers& o) { o.on_answer(kPeer); return A::none; }, P::sending, A::none, true},
        {"our Answer lost with the connection of the open stream", false, rec(P::idle), true,
         [](PeerOffers& o) { return o.on_answer_lost(kPeer, kStreams, kReady); }, P::owed, A::none},
        {"our Answer lost while an Offer is on its way", false, rec(P::sending), true,
         [](PeerOffers& o) { return o.on_answer_lost(kPeer, kStreams, kReady); }, P::sending, A::none},
        // The stream and the relay.
        {"a stream opens for an owed Offer", false, rec(P::owed), false,
         [](PeerOffers& o) { return step_for(o.on_stream_opened(world(kReady))); }, P::queued, A::enqueue},
        {"a stream opens while the relay is redialled", true, rec(P::owed), false,
         [](PeerOffers& o) { return step_for(o.on_stream_opened(world(kNoRelay))); }, P::owed, A::none},
        {"a stream opens for an owed Offer to a peer gone quiet", true, rec(P::owed), false,
         [](PeerOffers& o) { return step_for(o.on_stream_opened(world(kInactive))); }, P::idle, A::none},
        {"the stream ends before the Answer came", false, rec(P::awaiting_answer), true,
         [](PeerOffers& o) { o.on_stream_ended(); return A::none; }, P::owed, A::none},
        {"the relay connects for an owed Offer (lazy)", true, rec(P::owed), true,
         [](PeerOffers& o) { return step_for(o.on_relay_connected({kPeer}, world(kReady))); }, P::queued, A::enqueue},
        {"the relay connects: an answered peer is offered anew", false, answered(P::answered), true,
         [](PeerOffers& o) { return step_for(o.on_relay_connected({kPeer}, world(kReady))); }, P::queued, A::enqueue},
        {"the relay connects: a lazy answered peer stays", true, answered(P::answered), true,
         [](PeerOffers& o) { return step_for(o.on_relay_connected({kPeer}, world(kReady))); }, P::answered, A::none,
         true},
        // Lazy idling, lost paths, new credentials.
        {"traffic stops after an Answer", true, answered(P::answered), true,
         [](PeerOffers& o) { o.on_lazy_idle(kPeer); return A::none; }, P::idle, A::none, true},
        {"the direct path dies", false, answered(P::answered), true,
         [](PeerOffers& o) { o.on_path_lost(kPeer); return A::none; }, P::idle, A::none},
        {"the uplink changes under a busy lazy peer", true, answered(P::answered), true,
         [](PeerOffers& o) { return o.on_uplink_changed(kPeer, kNow, timings(), kReady); }, P::queued, A::enqueue},
        // The retry tick.
        {"a retry tick: answered with the current terms, settled", false, answered(P::answered), true,
         [](PeerOffers& o) {
             return step_for(o.on_retry_tick({kPeer}, false, kNow, timings(), world(kReady),
                                             [](const std::string&) { return std::optional(kTerms); }));
         },
         P::answered, A::none, true},
        {"a retry tick: answered, but the terms changed since", false, answered(P::answered), true,
         [](PeerOffers& o) {
             return step_for(o.on_retry_tick({kPeer}, false, kNow, timings(), world(kReady),
                                             [](const std::string&) { return std::optional(kNewTerms); }));
         },
         P::queued, A::enqueue, true},
        {"a retry tick: owed and the stream is there", false, rec(P::owed), true,
         [](PeerOffers& o) {
             return step_for(o.on_retry_tick({kPeer}, false, kNow, timings(), world(kReady),
                                             [](const std::string&) { return std::optional(kTerms); }));
         },
         P::queued, A::enqueue},
        {"a lazy retry tick starts the schedule of an activation's Offer", true, rec(P::awaiting_answer), true,
         [](PeerOffers& o) {
             return step_for(o.on_retry_tick({kPeer}, false, kNow, timings(), world(kReady),
                                             [](const std::string&) { return std::optional(kTerms); }));
         },
         P::awaiting_answer, A::none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PeerOffers offers(c.lazy);
        offers.set_for_test(kPeer, c.before);
        offers.set_stream_for_test(c.stream_open, kStreams);
        const A action = c.trigger(offers);
        auto after = offers.record(kPeer);
        ASSERT_TRUE(after.has_value());
        EXPECT_EQ(after->phase, c.phase);
        EXPECT_EQ(action, c.action);
        EXPECT_EQ(after->answered, c.answered);
        if (c.phase != P::sending) EXPECT_FALSE(after->clears_active_on_failure);
    }
}

TEST(PeerOffers, ASenderTakesOnlyAQueuedOfferAndOnlyOnce) {
    PeerOffers offers(false);
    offers.set_stream_for_test(true, 1);
    EXPECT_FALSE(offers.on_send_taken(kPeer)) << "nothing queued";
    ASSERT_EQ(offers.on_request(kPeer, OfferRequest::first, false, kReady), A::enqueue);
    EXPECT_TRUE(offers.on_send_taken(kPeer));
    EXPECT_FALSE(offers.on_send_taken(kPeer)) << "another sender holds it";
    offers.on_map_changed({});
    EXPECT_FALSE(offers.record(kPeer).has_value()) << "a peer that left the map leaves nothing";
    EXPECT_EQ(offers.on_send_end(kPeer, SendEnd::sent, kTerms, kTerms, 1, kReady), A::none);
    EXPECT_FALSE(offers.record(kPeer).has_value());
}

TEST(PeerOffers, RetrySchedulesDoubleAndStartOverWhenTheRelayMoves) {
    RelayTimings t;
    t.retry_first = 5s;
    t.retry_max = 20s;
    PeerOffers offers(false);
    offers.set_stream_for_test(true, 1);
    auto terms = [](const std::string&) { return std::optional(kTerms); };
    auto tick = [&](std::chrono::seconds at, bool moved) {
        auto action = step_for(offers.on_retry_tick({kPeer}, moved, kNow + at, t, world(kReady), terms));
        // The sender takes it and the Send ends unanswered, with the stream open.
        if (action == A::enqueue) {
            offers.on_send_taken(kPeer);
            offers.on_send_end(kPeer, SendEnd::sent, kTerms, kTerms, 1, kReady);
        }
        return action == A::enqueue;
    };
    std::vector<int> offered_at;
    for (int s = 0; s <= 60; s += 5)
        if (tick(std::chrono::seconds(s), false)) offered_at.push_back(s);
    EXPECT_EQ(offered_at, (std::vector<int>{0, 5, 15, 35, 55}));
    EXPECT_TRUE(tick(61s, true)) << "due at once at the new relay";
    EXPECT_EQ(offers.record(kPeer)->retry, (OfferRetry{1, kNow + 61s + 5s}));
}

}  // namespace
}  // namespace sivex::engine
