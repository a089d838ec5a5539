// Each peer's Offer in one record: where it stands, the Send that holds it, the terms that last
// went out, its retry schedule and whether its failure clears the peer's lazy active flag. The
// records change only through the transitions below, one per trigger; the relay manager's tasks
// carry out the actions they return (hand the peer to the senders, send a follow-up, clear the
// active flag).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sivex/engine/relay_mgr.hpp"

namespace sivex::engine {

enum class OfferPhase : std::uint8_t {
    idle,             // nothing outstanding: the next request offers
    queued,           // handed to the senders, none has taken it yet
    sending,          // a sender holds it (and sends its follow-ups)
    awaiting_answer,  // went out over the stream that is still open: its Answer comes to it
    owed,             // goes out as soon as a stream is open and the relay has an address
    // A Send of ours to the peer (an Offer, or an Answer an Offer makes up for) failed over the
    // stream that is still open: the service refused it or did not answer in time, and asking
    // again at once could loop. The retry tick or a new request offers again; the stream's end
    // makes it owed.
    backing_off,
    answered,  // an Answer came, and nothing is outstanding
};
std::string_view to_string(OfferPhase phase);

// The offer retry schedule of one peer.
struct OfferRetry {
    std::uint32_t attempts = 0;
    std::chrono::steady_clock::time_point next_at;
    bool operator==(const OfferRetry&) const = default;
};

// Which Send holds a peer's Offer. A peer that leaves the map and comes back while its Offer is on
// its way gets a new record, whose next Offer another sender may take: the end of the first Send
// must not settle the second.
using SendTicket = std::uint32_t;

// The Send that holds an Offer, while it is `sending`.
struct OfferSend {
    SendTicket ticket = 0;
    // The stream open as the Send began (streams are numbered from 1 as they open). Its Answer
    // comes to that stream only: once another has opened, it may have gone to none.
    std::uint32_t stream = 0;
    bool operator==(const OfferSend&) const = default;
};

struct PeerOffer {
    OfferPhase phase = OfferPhase::idle;
    // While queued or sending: that Offer was asked for by the peer's traffic (lazy runs), so its
    // failure clears the active flag and the next datagram asks again.
    bool clears_active_on_failure = false;
    // The peer answered since its Offers were last renewed (a relay reconnect, new credentials,
    // a lost direct path). It may have answered an Offer whose terms have gone stale since: it
    // settles the peer once an Offer with the current terms went out.
    bool answered = false;
    // While backing off: what is due makes up for an Answer of ours that failed, and is no Offer
    // this side sent. Lazy runs leave it to the offering peer's retry (the stream's end and the
    // relay's connect still send it: new events, no retry).
    bool for_lost_answer = false;
    std::optional<OfferSend> send;  // while sending; it fits in the padding after the flags
    // The digest of the terms (relay address, credentials) of the last Offer whose Send succeeded:
    // an Answer settles the peer only while they are still the current ones.
    std::optional<std::uint64_t> sent_terms;
    std::optional<OfferRetry> retry;
    bool operator==(const PeerOffer&) const = default;
};

enum class OfferAction : std::uint8_t {
    none,
    enqueue,       // hand the peer to the sender tasks
    send_again,    // the sender follows its Offer with one carrying the current terms
    reset_active,  // clear the peer's lazy active flag
};
std::string_view to_string(OfferAction action);

// What a transition reads of the world at the moment of its trigger, besides the records.
struct OfferWorld {
    bool relay = false;    // the relay connection has an address to offer
    bool channel = false;  // the signal channel is up
    bool active = true;    // outside lazy runs always; lazy runs: the peer's traffic flows
};

enum class OfferRequest : std::uint8_t {
    first,  // apply, the signal channel coming up, lazy activation: nothing when one is outstanding
    again,  // a retry, a relay reconnect, an uplink change, signalling lost: supersedes what went out
};

// How a sender's Send of the peer's Offer ended.
enum class SendEnd : std::uint8_t {
    sent,
    lost,      // the Send failed: most often its signal connection is gone
    no_relay,  // nothing to offer: the relay had no address when the Send would have started
    refused,   // never to succeed as it is (a key that does not decode), or the sender threw
};

// The records of the peers of the current map, and the signal stream as the Offers see it. One
// lock, held only inside each call and never across a wait; the world callbacks are called under
// it and take only the proxies' or ICE's own locks, which never call back. The datagram path
// never reaches it.
class PeerOffers {
public:
    using WorldOf = std::function<OfferWorld(const std::string& peer)>;
    using TermsOf = std::function<std::optional<std::uint64_t>(const std::string& peer)>;
    using Step = std::pair<std::string, OfferAction>;
    // A peer whose step a trigger that spans peers could not compute: reading its world or its
    // terms threw. Its record is as it was; the other peers' steps stand.
    struct StepFailure {
        std::string peer;
        std::string error;
    };
    struct Steps {
        std::vector<Step> steps;
        std::vector<StepFailure> failures;
    };

    explicit PeerOffers(bool lazy) : lazy_(lazy) {}

    OfferAction on_request(const std::string& peer, OfferRequest kind, bool lazy_reset, const OfferWorld& w);
    // A sender takes the queued Offer, and its Send begins over the open stream: the ticket it
    // gives back with the Send's end. None when the Offer is no longer queued (the peer left the
    // map, or another sender holds it), or when no stream is open: then it is owed to the next.
    std::optional<SendTicket> on_send_taken(const std::string& peer);
    // `ticket`: the one `on_send_taken` gave this Send; `sent`, `current`: the digests of the terms
    // that went out and of those an Offer would carry now (none without a relay address).
    OfferAction on_send_end(const std::string& peer, SendTicket ticket, SendEnd end, std::optional<std::uint64_t> sent,
                            std::optional<std::uint64_t> current, const OfferWorld& w);
    void on_answer(const std::string& peer);
    // Our Answer to the peer's Offer, whose Send began over `stream_at_send` (`open_stream()`),
    // did not go out: an Offer of ours makes up for it.
    OfferAction on_answer_lost(const std::string& peer, std::uint32_t stream_at_send, const OfferWorld& w);
    Steps on_stream_opened(const WorldOf& world);
    void on_stream_ended();
    // The relay (re)connected with an address. Outside lazy runs every proxied peer of the map is
    // offered anew, answered or not (the Offers so far named the old relay); in both, the Offers
    // owed for want of an address go out.
    Steps on_relay_connected(const std::vector<std::string>& proxied, const WorldOf& world);
    // The retry task's tick over the proxied peers of the map, in their order; `relay_moved`: the
    // relay's address changed since the last tick, which makes every schedule due at once.
    Steps on_retry_tick(const std::vector<std::string>& proxied, bool relay_moved,
                        std::chrono::steady_clock::time_point now, const RelayTimings& timings, const WorldOf& world,
                        const TermsOf& current_terms);
    // An Offer queued for the senders never reached them (handing it over threw): nothing of it is
    // on its way, so the next trigger offers again.
    void on_step_lost(const std::string& peer);
    // Lazy runs: the peer's traffic stopped; its next datagram asks for an Offer.
    void on_lazy_idle(const std::string& peer);
    // The peer's direct path died: it is offered anew (the retry tick, or lazy activation).
    void on_path_lost(const std::string& peer);
    // After an uplink change the agents have new credentials: a lazy peer whose traffic flows is
    // offered at once, its retry schedule as after an activation.
    OfferAction on_uplink_changed(const std::string& peer, std::chrono::steady_clock::time_point now,
                                  const RelayTimings& timings, const OfferWorld& w);
    // The peers of a new map: the records of the others go.
    void on_map_changed(const std::vector<std::string>& known);

    // What tests and logs read.
    std::optional<PeerOffer> record(const std::string& peer) const;
    OfferPhase phase(const std::string& peer) const;
    std::size_t count(OfferPhase phase) const;
    std::size_t scheduled() const;
    // The number of the open stream; 0 while none is.
    std::uint32_t open_stream() const;

    // Puts a record, or the stream, where a test's case starts; `opened`: the number of the last
    // stream that opened; `sends`: the tickets given so far.
    void set_for_test(const std::string& peer, const PeerOffer& record);
    void set_stream_for_test(bool open, std::uint32_t opened);
    void set_sends_for_test(SendTicket sends);

private:
    PeerOffer& entry(const std::string& peer) { return peers_[peer]; }
    OfferAction request_locked(PeerOffer& p, OfferRequest kind, bool lazy_reset, const OfferWorld& w);
    // An Offer owed, or wanted again at once: out now where it can go, owed where it cannot yet.
    OfferAction offer_now_or_owe(PeerOffer& p, const OfferWorld& w);
    bool settled(const std::string& peer, const PeerOffer& p, const TermsOf& current_terms) const;
    // The owed Offers that can go out now do; those that still cannot stay owed.
    void release_owed_locked(const WorldOf& world, Steps& out);
    std::uint32_t open_stream_locked() const { return stream_open_ ? streams_opened_ : 0; }

    const bool lazy_;
    mutable std::mutex mutex_;
    std::map<std::string, PeerOffer> peers_;
    // 32 bits, as the record keeps them, skipping 0 when they wrap: a stream a second would take
    // a century, and a ticket is taken for another only by a Send that outlives four billion.
    std::uint32_t streams_opened_ = 0;
    SendTicket sends_ = 0;
    bool stream_open_ = false;
};

}  // namespace sivex::engine
