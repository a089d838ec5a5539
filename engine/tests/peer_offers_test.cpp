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

// Each case concerns one peer. kNow is an hour past the steady clock's epoch, and the expected
// retry deadlines are computed from it.
const std::string kPeer = "peer";
const auto kNow = std::chrono::steady_clock::time_point{} + 1h;
// Two distinct terms values. When a Send ends with its carried terms (the first argument) unequal
// to the current ones (the second), the terms went stale on the way.
constexpr std::uint64_t kTerms = 7;
constexpr std::uint64_t kNewTerms = 8;

// The three worlds a trigger may read: everything present, no relay address, or the peer not
// active.
constexpr OfferWorld kReady{.relay = true, .channel = true, .active = true};
constexpr OfferWorld kNoRelay{.relay = false, .channel = true, .active = true};
constexpr OfferWorld kInactive{.relay = true, .channel = true, .active = false};

// A record with only its phase set; every other field keeps its default. The comparisons below use
// the whole record, so these defaults matter.
PeerOffer rec(P phase) {
    PeerOffer p;
    p.phase = phase;
    return p;
}
// The peer answered an Offer that carried kTerms.
PeerOffer answered(P phase) {
    PeerOffer p = rec(phase);
    p.answered = true;
    p.sent_terms = kTerms;
    return p;
}
// Asked for by lazy traffic: its failure clears the active flag.
PeerOffer clearing(P phase) {
    PeerOffer p = rec(phase);
    p.clears_active_on_failure = true;
    return p;
}
// Marks the record as having sent kTerms without an Answer. The "answered" helper above sets both
// the flag and the terms.
PeerOffer with_terms(PeerOffer p) {
    p.sent_terms = kTerms;
    return p;
}
// The retry schedule as a first attempt at kNow leaves it.
PeerOffer scheduled(PeerOffer p) {
    // The retry state after a first attempt at kNow: first field 1 and a due time five seconds
    // later. The uplink and retry cases expect this with the default RelayTimings, so its first
    // retry delay is five seconds.
    p.retry = OfferRetry{1, kNow + 5s};
    return p;
}

// Streams 1 and 2 opened; the second is the one open now (or the last one that was).
constexpr std::uint32_t kOldStream = 1;
// Every case opens or closes stream kStream as the current one. Holding a record over kOldStream
// marks a Send begun on a replaced connection; stream 0 marks one begun while no stream was open.
constexpr std::uint32_t kStream = 2;
// The Send that holds the Offer, and one that held the peer's Offer before the peer left the map
// and came back.
constexpr SendTicket kTicket = 5;
// A different ticket, one below kTicket, so its Send end must not touch a record held by kTicket.
constexpr SendTicket kOtherTicket = kTicket - 1;

// Backing off in place of an Answer of ours that failed: no Offer of ours went out.
PeerOffer for_lost_answer() {
    // Only the phase and the flag are set. No ticket and no terms are recorded, since nothing of
    // ours was sent.
    PeerOffer p = rec(P::backing_off);
    p.for_lost_answer = true;
    return p;
}

// Held by the Send kTicket, begun over `stream`.
PeerOffer held(PeerOffer p, std::uint32_t stream = kStream) {
    // Sets the ticket and stream the Send began over. A Send end is applied only when its ticket
    // equals this one, as the "other ticket" case shows.
    p.send = OfferSend{kTicket, stream};
    return p;
}

// Default timings; the expected schedules assume their five-second first retry.
RelayTimings timings() { return RelayTimings{}; }

// The action a trigger that spans peers took for this one.
A step_for(const PeerOffers::Steps& steps) {
    // A trigger that produced no step for kPeer reads as no action, so a skipped peer and an
    // explicit none look the same.
    for (const auto& [peer, action] : steps.steps)
        if (peer == kPeer) return action;
    return A::none;
}

// Every peer sees the same world; the hook ignores the name.
PeerOffers::WorldOf world(OfferWorld w) {
    return [w](const std::string&) { return w; };
}

// One row per transition. Triggers that return nothing wrap their call and return none, so the
// action column still checks them.
struct Case {
    const char* name;
    bool lazy;
    PeerOffer before;
    bool stream_open;
    std::function<A(PeerOffers&)> trigger;
    PeerOffer after;
    A action;
};

// Each row moves one record through one trigger, then checks the whole record and the action asked
// for.
TEST(PeerOffers, EachTriggerMovesTheRecordAndAsksForItsAction) {
    const Case cases[] = {
        // Requests.
        {"a first request with all there", false, rec(P::idle), true,
         [](PeerOffers& o) { return o.on_request(kPeer, OfferRequest::first, false, kReady); }, rec(P::queued),
         A::enqueue},
        {"no stream: owed to the next (its Answer could come to none)", false, rec(P::idle), false,
         [](PeerOffers& o) { return o.on_request(kPeer, OfferRequest::first, false, kReady); }, rec(P::owed), A::none},
        {"no relay address: owed until it connects", false, rec(P::idle), true,
         [](PeerOffers& o) { return o.on_request(kPeer, OfferRequest::again, false, kNoRelay); }, rec(P::owed), A::none},
        {"traffic asked without a relay: its next datagram asks again", true, rec(P::idle), true,
         [](PeerOffers& o) { return o.on_request(kPeer, OfferRequest::first, true, kNoRelay); }, rec(P::idle),
         A::reset_active},
        {"a first request while one awaits its Answer", false, rec(P::awaiting_answer), true,
         [](PeerOffers& o) { return o.on_request(kPeer, OfferRequest::first, false, kReady); }, rec(P::awaiting_answer),
         A::none},
        {"a first request to an answered peer", false, answered(P::answered), true,
         [](PeerOffers& o) { return o.on_request(kPeer, OfferRequest::first, false, kReady); }, answered(P::answered),
         A::none},
        {"a request again to an answered peer (its terms went stale)", false, answered(P::answered), true,
         [](PeerOffers& o) { return o.on_request(kPeer, OfferRequest::again, false, kReady); }, answered(P::queued),
         A::enqueue},
        {"a first request to an owed peer", false, rec(P::owed), true,
         [](PeerOffers& o) { return o.on_request(kPeer, OfferRequest::first, false, kReady); }, rec(P::queued),
         A::enqueue},
        {"a first request to a peer backing off: a new try", false, rec(P::backing_off), true,
         [](PeerOffers& o) { return o.on_request(kPeer, OfferRequest::first, false, kReady); }, rec(P::queued),
         A::enqueue},
        {"a request while one is on its way merges into it", false, held(rec(P::sending)), true,
         [](PeerOffers& o) { return o.on_request(kPeer, OfferRequest::again, false, kReady); }, held(rec(P::sending)),
         A::none},
        {"lazy traffic asks while an Offer is on its way: its failure now clears the flag", true,
         held(rec(P::sending)), true,
         [](PeerOffers& o) { return o.on_request(kPeer, OfferRequest::first, true, kReady); },
         held(clearing(P::sending)), A::none},
        // A sender takes it.
        {"a sender takes it over the open stream", false, clearing(P::queued), true,
         [](PeerOffers& o) {
             // set_sends_for_test(kTicket - 1) below makes the next ticket handed out equal to
             // kTicket.
             EXPECT_EQ(o.on_send_taken(kPeer), std::optional(kTicket));
             return A::none;
         },
         held(clearing(P::sending)), A::none},
        {"a sender finds no stream open: owed to the next", true, clearing(P::queued), false,
         [](PeerOffers& o) {
             // With no stream open the sender gets no ticket. The record falls back to owed and
             // loses its clearing flag, since the expected record is a bare owed one.
             EXPECT_EQ(o.on_send_taken(kPeer), std::nullopt);
             return A::none;
         },
         rec(P::owed), A::none},
        // A sender's Send ends.
        {"sent with the current terms over the stream still open", false, held(rec(P::sending)), true,
         [](PeerOffers& o) { return o.on_send_end(kPeer, kTicket, SendEnd::sent, kTerms, kTerms, kReady); },
         with_terms(rec(P::awaiting_answer)), A::none},
        {"sent while no stream is open: owed to the next", false, held(rec(P::sending)), false,
         [](PeerOffers& o) { return o.on_send_end(kPeer, kTicket, SendEnd::sent, kTerms, kTerms, kReady); },
         with_terms(rec(P::owed)), A::none},
        {"sent, its stream ended on the way and another opened: out again over it", false,
         held(rec(P::sending), kOldStream), true,
         [](PeerOffers& o) { return o.on_send_end(kPeer, kTicket, SendEnd::sent, kTerms, kTerms, kReady); },
         with_terms(rec(P::queued)), A::enqueue},
        {"sent, begun while no stream was open, one open now: out again over it", false, held(rec(P::sending), 0),
         true, [](PeerOffers& o) { return o.on_send_end(kPeer, kTicket, SendEnd::sent, kTerms, kTerms, kReady); },
         with_terms(rec(P::queued)), A::enqueue},
        {"sent after an Answer came meanwhile", false, held(answered(P::sending)), false,
         [](PeerOffers& o) { return o.on_send_end(kPeer, kTicket, SendEnd::sent, kTerms, kTerms, kReady); },
         answered(P::answered), A::none},
        {"sent with terms that went stale on the way: the follow-up over the open stream", false,
         held(rec(P::sending), kOldStream), true,
         [](PeerOffers& o) { return o.on_send_end(kPeer, kTicket, SendEnd::sent, kTerms, kNewTerms, kReady); },
         held(with_terms(rec(P::sending))), A::send_again},
        {"sent with terms that went stale, no stream open: the follow-up is owed", false, held(rec(P::sending)),
         false, [](PeerOffers& o) { return o.on_send_end(kPeer, kTicket, SendEnd::sent, kTerms, kNewTerms, kReady); },
         with_terms(rec(P::owed)), A::none},
        {"sent after an Answer came, terms stale on the way, no stream open: the follow-up is owed", false,
         held(answered(P::sending)), false,
         [](PeerOffers& o) { return o.on_send_end(kPeer, kTicket, SendEnd::sent, kTerms, kNewTerms, kReady); },
         answered(P::owed), A::none},
        {"lost over the stream still open: backing off for the retry tick", false, held(rec(P::sending)), true,
         [](PeerOffers& o) { return o.on_send_end(kPeer, kTicket, SendEnd::lost, {}, {}, kReady); },
         rec(P::backing_off), A::none},
        {"lost over the stream still open while the relay has no address: owed until it connects", true,
         held(rec(P::sending)), true,
         [](PeerOffers& o) { return o.on_send_end(kPeer, kTicket, SendEnd::lost, {}, {}, kNoRelay); }, rec(P::owed),
         A::none},
        {"lost on a connection the open stream replaced", false, held(rec(P::sending), kOldStream), true,
         [](PeerOffers& o) { return o.on_send_end(kPeer, kTicket, SendEnd::lost, {}, {}, kReady); }, rec(P::queued),
         A::enqueue},
        {"lost while no stream is open: owed to the next", false, held(rec(P::sending)), false,
         [](PeerOffers& o) { return o.on_send_end(kPeer, kTicket, SendEnd::lost, {}, {}, kReady); }, rec(P::owed),
         A::none},
        {"lost, asked for by traffic", true, held(clearing(P::sending)), true,
         [](PeerOffers& o) { return o.on_send_end(kPeer, kTicket, SendEnd::lost, {}, {}, kReady); }, rec(P::idle),
         A::reset_active},
        {"no relay address when the Send would start", false, held(rec(P::sending)), true,
         [](PeerOffers& o) { return o.on_send_end(kPeer, kTicket, SendEnd::no_relay, {}, {}, kNoRelay); },
         rec(P::owed), A::none},
        {"refused (or the sender threw)", false, held(rec(P::sending)), true,
         [](PeerOffers& o) { return o.on_send_end(kPeer, kTicket, SendEnd::refused, {}, {}, kReady); }, rec(P::idle),
         A::none},
        {"the end of a Send the record no longer holds", false, rec(P::idle), true,
         [](PeerOffers& o) { return o.on_send_end(kPeer, kTicket, SendEnd::sent, kTerms, kTerms, kReady); },
         rec(P::idle), A::none},
        {"a Send's end while another holds the peer's new Offer (the peer left and came back)", false,
         held(rec(P::sending)), true,
         [](PeerOffers& o) { return o.on_send_end(kPeer, kOtherTicket, SendEnd::lost, {}, {}, kReady); },
         held(rec(P::sending)), A::none},
        // Answers.
        {"an Answer to the Offer awaiting it", false, with_terms(rec(P::awaiting_answer)), true,
         [](PeerOffers& o) { o.on_answer(kPeer); return A::none; }, answered(P::answered), A::none},
        {"an Answer while an Offer is on its way", false, held(with_terms(rec(P::sending))), true,
         [](PeerOffers& o) { o.on_answer(kPeer); return A::none; }, held(answered(P::sending)), A::none},
        {"our Answer lost over the stream still open: backing off for the retry tick", false, rec(P::idle), true,
         [](PeerOffers& o) { return o.on_answer_lost(kPeer, kStream, kReady); }, for_lost_answer(), A::none},
        {"our Answer lost while our Offer awaits its Answer: our Offer backs off", true, rec(P::awaiting_answer),
         true, [](PeerOffers& o) { return o.on_answer_lost(kPeer, kStream, kReady); }, rec(P::backing_off),
         A::none},
        {"our Answer lost over the open stream while the relay has no address: owed until it connects", true,
         rec(P::idle), true, [](PeerOffers& o) { return o.on_answer_lost(kPeer, kStream, kNoRelay); }, rec(P::owed),
         A::none},
        {"our Answer lost on a connection the open stream replaced", false, answered(P::answered), true,
         [](PeerOffers& o) { return o.on_answer_lost(kPeer, kOldStream, kReady); }, answered(P::queued),
         A::enqueue},
        {"our Answer lost while no stream is open", false, rec(P::idle), false,
         [](PeerOffers& o) { return o.on_answer_lost(kPeer, kStream, kReady); }, rec(P::owed), A::none},
        {"our Answer lost while an Offer is on its way", false, held(rec(P::sending)), true,
         [](PeerOffers& o) { return o.on_answer_lost(kPeer, kStream, kReady); }, held(rec(P::sending)), A::none},
        // The stream and the relay.
        {"a stream opens for an owed Offer", false, rec(P::owed), false,
         [](PeerOffers& o) { return step_for(o.on_stream_opened(world(kReady))); }, rec(P::queued), A::enqueue},
        {"a stream opens while the relay is redialled", true, rec(P::owed), false,
         [](PeerOffers& o) { return step_for(o.on_stream_opened(world(kNoRelay))); }, rec(P::owed), A::none},
        {"a stream opens for an owed Offer to a peer gone quiet", true, rec(P::owed), false,
         [](PeerOffers& o) { return step_for(o.on_stream_opened(world(kInactive))); }, rec(P::idle), A::none},
        {"the stream ends before the Answer came", false, with_terms(rec(P::awaiting_answer)), true,
         [](PeerOffers& o) { o.on_stream_ended(); return A::none; }, with_terms(rec(P::owed)), A::none},
        {"the stream a Send failed over ends: owed to the next", false, rec(P::backing_off), true,
         [](PeerOffers& o) { o.on_stream_ended(); return A::none; }, rec(P::owed), A::none},
        {"the relay connects for an owed Offer (lazy)", true, rec(P::owed), true,
         [](PeerOffers& o) { return step_for(o.on_relay_connected({kPeer}, world(kReady))); }, rec(P::queued),
         A::enqueue},
        {"the relay connects for an owed Offer", false, rec(P::owed), true,
         [](PeerOffers& o) { return step_for(o.on_relay_connected({kPeer}, world(kReady))); }, rec(P::queued),
         A::enqueue},
        {"the relay connects for an owed Offer while no stream is open", false, rec(P::owed), false,
         [](PeerOffers& o) { return step_for(o.on_relay_connected({kPeer}, world(kReady))); }, rec(P::owed),
         A::none},
        {"the relay connects while a lazy peer's Offer backs off: its connect sends it", true, rec(P::backing_off),
         true, [](PeerOffers& o) { return step_for(o.on_relay_connected({kPeer}, world(kReady))); }, rec(P::queued),
         A::enqueue},
        {"the relay connects: an answered peer is offered anew", false, answered(P::answered), true,
         [](PeerOffers& o) { return step_for(o.on_relay_connected({kPeer}, world(kReady))); },
         with_terms(rec(P::queued)), A::enqueue},
        {"the relay connects: a lazy answered peer stays", true, answered(P::answered), true,
         [](PeerOffers& o) { return step_for(o.on_relay_connected({kPeer}, world(kReady))); }, answered(P::answered),
         A::none},
        {"the relay connects while an Offer is on its way: it stands, its sender follows it up", false,
         held(answered(P::sending)), true,
         [](PeerOffers& o) { return step_for(o.on_relay_connected({kPeer}, world(kReady))); },
         held(with_terms(rec(P::sending))), A::none},
        // Lazy idling, lost paths, new credentials.
        {"traffic stops after an Answer", true, answered(P::answered), true,
         [](PeerOffers& o) { o.on_lazy_idle(kPeer); return A::none; }, answered(P::idle), A::none},
        {"traffic stops while an Offer it asked for is on its way", true, held(clearing(P::sending)), true,
         [](PeerOffers& o) { o.on_lazy_idle(kPeer); return A::none; }, held(clearing(P::sending)), A::none},
        {"traffic stops while an Offer backs off: its next datagram asks", true, rec(P::backing_off), true,
         [](PeerOffers& o) { o.on_lazy_idle(kPeer); return A::none; }, rec(P::idle), A::none},
        {"the direct path dies", false, answered(P::answered), true,
         [](PeerOffers& o) { o.on_path_lost(kPeer); return A::none; }, with_terms(rec(P::idle)), A::none},
        {"the direct path dies while an Offer is owed", false, answered(P::owed), true,
         [](PeerOffers& o) { o.on_path_lost(kPeer); return A::none; }, with_terms(rec(P::owed)), A::none},
        {"the direct path dies while an Offer is on its way", false, held(answered(P::sending)), true,
         [](PeerOffers& o) { o.on_path_lost(kPeer); return A::none; }, held(with_terms(rec(P::sending))), A::none},
        {"the uplink changes under a busy lazy peer", true, answered(P::answered), true,
         [](PeerOffers& o) { return o.on_uplink_changed(kPeer, kNow, timings(), kReady); },
         scheduled(with_terms(rec(P::queued))), A::enqueue},
        {"the uplink changes while an Offer backs off: offered at once", true, with_terms(rec(P::backing_off)), true,
         [](PeerOffers& o) { return o.on_uplink_changed(kPeer, kNow, timings(), kReady); },
         scheduled(with_terms(rec(P::queued))), A::enqueue},
        {"the uplink changes while an Offer is on its way: it stands, its sender follows it up", true,
         held(answered(P::sending)), true,
         [](PeerOffers& o) { return o.on_uplink_changed(kPeer, kNow, timings(), kReady); },
         scheduled(held(with_terms(rec(P::sending)))), A::none},
        {"the uplink changes with no stream open: owed to the next", true, answered(P::answered), false,
         [](PeerOffers& o) { return o.on_uplink_changed(kPeer, kNow, timings(), kReady); },
         scheduled(with_terms(rec(P::owed))), A::none},
        // The retry tick.
        {"a retry tick: answered with the current terms, settled", false, scheduled(answered(P::answered)), true,
         [](PeerOffers& o) {
             // The current terms equal the answered kTerms, so the peer is settled. The retry
             // schedule it carried before is cleared, not just left unqueued.
             return step_for(o.on_retry_tick({kPeer}, false, kNow, timings(), world(kReady),
                                             [](const std::string&) { return std::optional(kTerms); }));
         },
         answered(P::answered), A::none},
        {"a retry tick: answered, but the terms changed since", false, answered(P::answered), true,
         [](PeerOffers& o) {
             // The current terms (kNewTerms) differ from the answered kTerms (7 vs 8). The Offer
             // is queued again and a fresh schedule starts at kNow.
             return step_for(o.on_retry_tick({kPeer}, false, kNow, timings(), world(kReady),
                                             [](const std::string&) { return std::optional(kNewTerms); }));
         },
         scheduled(answered(P::queued)), A::enqueue},
        {"a retry tick: owed and the stream is there", false, rec(P::owed), true,
         [](PeerOffers& o) {
             // An owed Offer with a stream open is queued by a non-lazy tick, and its schedule
             // starts.
             return step_for(o.on_retry_tick({kPeer}, false, kNow, timings(), world(kReady),
                                             [](const std::string&) { return std::optional(kTerms); }));
         },
         scheduled(rec(P::queued)), A::enqueue},
        {"a retry tick: backing off", false, rec(P::backing_off), true,
         [](PeerOffers& o) {
             // A non-lazy tick turns a backing-off Offer into a new try. The lazy case below only
             // starts its schedule.
             return step_for(o.on_retry_tick({kPeer}, false, kNow, timings(), world(kReady),
                                             [](const std::string&) { return std::optional(kTerms); }));
         },
         scheduled(rec(P::queued)), A::enqueue},
        {"a retry tick while the Offer is on its way: nothing more goes out", false, held(rec(P::sending)), true,
         [](PeerOffers& o) {
             // The Offer on its way is not duplicated. Only the schedule starts, and its sender
             // stays the one to finish it.
             return step_for(o.on_retry_tick({kPeer}, false, kNow, timings(), world(kReady),
                                             [](const std::string&) { return std::optional(kTerms); }));
         },
         scheduled(held(rec(P::sending))), A::none},
        {"a lazy retry tick starts the schedule of an activation's Offer", true, rec(P::awaiting_answer), true,
         [](PeerOffers& o) {
             // In lazy mode a tick starts the schedule of an Offer awaiting its Answer but asks
             // for nothing to go out.
             return step_for(o.on_retry_tick({kPeer}, false, kNow, timings(), world(kReady),
                                             [](const std::string&) { return std::optional(kTerms); }));
         },
         scheduled(rec(P::awaiting_answer)), A::none},
        {"a lazy retry tick starts the schedule of our Offer backing off", true, rec(P::backing_off), true,
         [](PeerOffers& o) {
             // Unlike the non-lazy tick above, the lazy tick leaves the record backing off and
             // only starts the schedule.
             return step_for(o.on_retry_tick({kPeer}, false, kNow, timings(), world(kReady),
                                             [](const std::string&) { return std::optional(kTerms); }));
         },
         scheduled(rec(P::backing_off)), A::none},
        {"a lazy retry tick leaves a lost Answer of ours to the offering peer's retry", true, for_lost_answer(), true,
         [](PeerOffers& o) {
             // The record is unchanged, with no schedule started. The other peer's retry is left
             // to resend its Offer.
             return step_for(o.on_retry_tick({kPeer}, false, kNow, timings(), world(kReady),
                                             [](const std::string&) { return std::optional(kTerms); }));
         },
         for_lost_answer(), A::none},
        {"a lazy retry tick leaves an owed Offer to the stream and the relay", true, rec(P::owed), true,
         [](PeerOffers& o) {
             // The owed record is untouched, with no schedule started. A stream opening or the
             // relay connecting is what moves it.
             return step_for(o.on_retry_tick({kPeer}, false, kNow, timings(), world(kReady),
                                             [](const std::string&) { return std::optional(kTerms); }));
         },
         rec(P::owed), A::none},
        // A step that could not be carried out.
        {"an Offer queued for the senders never reached them", false, clearing(P::queued), true,
         [](PeerOffers& o) { o.on_step_lost(kPeer); return A::none; }, rec(P::idle), A::none},
        {"a step lost while the Offer is on its way changes nothing", false, held(rec(P::sending)), true,
         [](PeerOffers& o) { o.on_step_lost(kPeer); return A::none; }, held(rec(P::sending)), A::none},
    };
    // Each row gets a fresh PeerOffers in its own lazy mode. The record is installed, kStream is
    // set open or closed, and the ticket counter is set so the next ticket is kTicket.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PeerOffers offers(c.lazy);
        offers.set_for_test(kPeer, c.before);
        offers.set_stream_for_test(c.stream_open, kStream);
        offers.set_sends_for_test(kTicket - 1);
        // The trigger runs once. The record is then compared field for field with the expected
        // one, along with the action it returned.
        const A action = c.trigger(offers);
        auto after = offers.record(kPeer);
        // No trigger in the table removes the record; only a map change does, as the test further
        // below shows.
        ASSERT_TRUE(after.has_value());
        EXPECT_EQ(*after, c.after);
        EXPECT_EQ(action, c.action);
    }
}

// A trigger that spans peers, with a hook that throws while one peer's world or terms are read:
// the other peers' steps stand, and that peer's record is as it was (less what the trigger does
// to every record before it reads anything).
TEST(PeerOffers, AHookThatThrowsForOnePeerCostsOnlyThatPeersStep) {
    // Peers "a" and "b" are visited in that order. At most one of the two hooks throws, and only
    // for the named peer. The expected outcome gives both records afterwards, the steps that
    // stand, and the peer that failed.
    struct Case {
        const char* name;
        bool lazy;
        PeerOffer first, second;  // the records of peers "a" and "b", in the trigger's order
        std::string throws_world_for, throws_terms_for;
        std::function<PeerOffers::Steps(PeerOffers&, const PeerOffers::WorldOf&, const PeerOffers::TermsOf&)> trigger;
        PeerOffer first_after, second_after;
        std::vector<PeerOffers::Step> steps;
        std::string failed;
    };
    // A non-moving retry tick over both peers, with the test's hooks.
    auto tick = [](PeerOffers& o, const PeerOffers::WorldOf& w, const PeerOffers::TermsOf& terms) {
        return o.on_retry_tick({"a", "b"}, false, kNow, timings(), w, terms);
    };
    // In the last row both peers were answered. Peer "b" ends idle with its terms kept but the
    // answered flag cleared, even though its world threw. This is what relay connect does to every
    // record before reading any world.
    const Case cases[] = {
        {"a retry tick: the terms of the second throw after the first was queued", false, rec(P::idle),
         answered(P::answered), "", "b", tick, scheduled(rec(P::queued)), answered(P::answered), {{"a", A::enqueue}},
         "b"},
        {"a retry tick: the world of the first throws", false, rec(P::idle), rec(P::idle), "a", "", tick, rec(P::idle),
         scheduled(rec(P::queued)), {{"b", A::enqueue}}, "a"},
        {"a stream opens: the world of the first owed throws", false, rec(P::owed), rec(P::owed), "a", "",
         [](PeerOffers& o, const PeerOffers::WorldOf& w, const PeerOffers::TermsOf&) { return o.on_stream_opened(w); },
         rec(P::owed), rec(P::queued), {{"b", A::enqueue}}, "a"},
        {"the relay connects: the world of the second throws", false, answered(P::answered), answered(P::answered),
         "b", "",
         [](PeerOffers& o, const PeerOffers::WorldOf& w, const PeerOffers::TermsOf&) {
             return o.on_relay_connected({"a", "b"}, w);
         },
         with_terms(rec(P::queued)), with_terms(rec(P::idle)), {{"a", A::enqueue}}, "b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PeerOffers offers(c.lazy);
        offers.set_stream_for_test(true, kStream);
        offers.set_for_test("a", c.first);
        offers.set_for_test("b", c.second);
        // A thrown int is not a std::exception, so the failure text is "unknown exception". The
        // terms hook throws a runtime_error, and its own text is expected.
        const PeerOffers::WorldOf world = [&](const std::string& peer) {
            if (peer == c.throws_world_for) throw 42;
            return kReady;
        };
        const PeerOffers::TermsOf terms = [&](const std::string& peer) {
            if (peer == c.throws_terms_for) throw std::runtime_error("credentials blew up");
            return std::optional(kTerms);
        };
        const auto out = c.trigger(offers, world, terms);
        EXPECT_EQ(out.steps, c.steps);
        // Exactly one failure, for the peer whose hook threw; the other peer's step is still
        // returned.
        ASSERT_EQ(out.failures.size(), 1u);
        EXPECT_EQ(out.failures[0].peer, c.failed);
        EXPECT_EQ(out.failures[0].error, c.throws_terms_for.empty() ? "unknown exception" : "credentials blew up");
        EXPECT_EQ(offers.record("a"), c.first_after);
        EXPECT_EQ(offers.record("b"), c.second_after);
    }
}

// A ticket is issued only for a queued Offer, and only to the first sender that asks.
TEST(PeerOffers, ASenderTakesOnlyAQueuedOfferAndOnlyOnce) {
    PeerOffers offers(false);
    offers.set_stream_for_test(true, 1);
    // An empty record set has nothing queued, so no ticket is issued.
    EXPECT_FALSE(offers.on_send_taken(kPeer)) << "nothing queued";
    ASSERT_EQ(offers.on_request(kPeer, OfferRequest::first, false, kReady), A::enqueue);
    const auto ticket = offers.on_send_taken(kPeer);
    EXPECT_TRUE(ticket);
    // The Offer is now sending under the first ticket, so a second take finds nothing queued.
    EXPECT_FALSE(offers.on_send_taken(kPeer)) << "another sender holds it";
    // An empty map drops the peer's record, even while a sender holds it.
    offers.on_map_changed({});
    EXPECT_FALSE(offers.record(kPeer).has_value()) << "a peer that left the map leaves nothing";
    // The late end of that Send returns none and does not bring the record back.
    EXPECT_EQ(offers.on_send_end(kPeer, ticket.value_or(0), SendEnd::sent, kTerms, kTerms, kReady), A::none);
    EXPECT_FALSE(offers.record(kPeer).has_value());
}

// Both counters start at their maximum. The stream is closed, so the next stream number issued
// wraps.
TEST(PeerOffers, StreamsAndTicketsSkipNoneWhenTheirCountersWrap) {
    PeerOffers offers(false);
    offers.set_for_test(kPeer, rec(P::owed));
    offers.set_stream_for_test(false, UINT32_MAX);
    offers.set_sends_for_test(UINT32_MAX);
    EXPECT_EQ(step_for(offers.on_stream_opened(world(kReady))), A::enqueue);
    // The wrap skips 0, which stands for "no stream open", so the new stream is 1.
    EXPECT_EQ(offers.open_stream(), 1u) << "the stream after the last number is open, not none";
    const auto ticket = offers.on_send_taken(kPeer);
    // The ticket counter at UINT32_MAX likewise wraps to 1, not 0.
    EXPECT_EQ(ticket, std::optional<SendTicket>(1));
    EXPECT_EQ(offers.on_send_end(kPeer, ticket.value_or(0), SendEnd::sent, kTerms, kTerms, kReady), A::none);
    // The Send began over stream 1, which is still open, so the Offer awaits its Answer instead of
    // going out again.
    EXPECT_EQ(offers.phase(kPeer), P::awaiting_answer) << "went out over the stream still open";
    // An Answer of ours begun while no stream was open is not taken for one over this stream.
    offers.set_for_test(kPeer, rec(P::idle));
    // Stream 0 is not the open stream 1, so a lost Answer begun with none open counts as lost on a
    // replaced connection and is queued again.
    EXPECT_EQ(offers.on_answer_lost(kPeer, 0, kReady), A::enqueue);
}

// Tracing the schedule: the first tick at 0 offers, with the next due at 5. The delay then doubles
// to 10 (due 15), then to 20 (due 35). It stays capped at 20 (due 55, then 75). Ticks every five
// seconds therefore offer at 0, 5, 15, 35 and 55.
TEST(PeerOffers, RetrySchedulesDoubleAndStartOverWhenTheRelayMoves) {
    RelayTimings t;
    t.retry_first = 5s;
    t.retry_max = 20s;
    PeerOffers offers(false);
    offers.set_stream_for_test(true, 1);
    auto terms = [](const std::string&) { return std::optional(kTerms); };
    auto tick = [&](std::chrono::seconds at, bool moved) {
        // After each enqueue a sender takes the Offer and its Send ends with unchanged terms over
        // the open stream. The record returns to awaiting its Answer, and only the schedule
        // decides the next offer.
        auto action = step_for(offers.on_retry_tick({kPeer}, moved, kNow + at, t, world(kReady), terms));
        // The sender takes it and the Send ends unanswered, with the stream open.
        if (action == A::enqueue) {
            const auto ticket = offers.on_send_taken(kPeer);
            offers.on_send_end(kPeer, ticket.value_or(0), SendEnd::sent, kTerms, kTerms, kReady);
        }
        return action == A::enqueue;
    };
    std::vector<int> offered_at;
    for (int s = 0; s <= 60; s += 5)
        if (tick(std::chrono::seconds(s), false)) offered_at.push_back(s);
    EXPECT_EQ(offered_at, (std::vector<int>{0, 5, 15, 35, 55}));
    // At 61 seconds the next offer was due at 75. A moved relay makes it due at once, and the
    // schedule restarts at the first delay, due at 66.
    EXPECT_TRUE(tick(61s, true)) << "due at once at the new relay";
    EXPECT_EQ(offers.record(kPeer)->retry, (OfferRetry{1, kNow + 61s + 5s}));
}

}  // namespace
}  // namespace sivex::engine
