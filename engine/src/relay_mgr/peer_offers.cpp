// The transitions of a peer's Offer record. An Offer goes out only while a signal stream is open
// and the relay has an address, and counts as awaiting its Answer only while the stream its Send
// began on is still open: the Answer comes to that stream or to none. What cannot go out yet is
// owed, and the stream's opening or the relay's connect sends it. Only a Send that failed over a
// stream still open waits for the retry tick (backing_off): asking again at once could loop on a
// service that keeps refusing.
#include "peer_offers.hpp"

#include <algorithm>
#include <set>

namespace sivex::engine {

namespace {

bool in_flight(OfferPhase phase) { return phase == OfferPhase::queued || phase == OfferPhase::sending; }

// Streams and tickets are numbered from 1; 0 stands for none.
std::uint32_t next_number(std::uint32_t& counter) {
    if (++counter == 0) ++counter;
    return counter;
}

// A Send of ours failed over the stream still open. With the relay there, the service failed it,
// and asking again at once could loop: it waits for the retry schedule. Without the relay (being
// redialled) nothing could go out anyway, and the relay's connect is no loop: it is owed to that.
OfferPhase backing_off_or_owed(const OfferWorld& w) { return w.relay ? OfferPhase::backing_off : OfferPhase::owed; }

// One peer's part of a trigger that spans peers. A hook that throws while the peer's world or
// terms are read costs that peer its step only: its record goes back to what it was, and the steps
// of the peers before and after it stand.
template <class Decide>
void peer_step(const std::string& peer, PeerOffer& p, PeerOffers::Steps& out, Decide decide) {
    const PeerOffer before = p;
    std::optional<std::string> error;
    try {
        if (const OfferAction action = decide(p); action != OfferAction::none) out.steps.emplace_back(peer, action);
    } catch (const std::exception& e) {
        error = e.what();
    } catch (...) {
        error = "unknown exception";
    }
    if (!error) return;
    p = before;
    out.failures.push_back({peer, std::move(*error)});
}

// Lazy runs retry only the Offers this side sent, as its traffic asked: on their way, awaiting
// their Answer, answered with terms gone stale since, or backing off after their Send failed. Only
// the side whose traffic asked offers, and it retries while that traffic flows: an Answer of ours
// that failed is left to its retry. An owed Offer goes out with the stream or the relay's connect.
bool lazy_retries(const PeerOffer& p) {
    if (p.phase == OfferPhase::backing_off) return !p.for_lost_answer;
    return p.phase != OfferPhase::idle && p.phase != OfferPhase::owed;
}

// Whatever went out is offered anew: an Offer on its way, owed or backing off still goes.
void forget_answer(PeerOffer& p) {
    p.answered = false;
    if (p.phase == OfferPhase::answered || p.phase == OfferPhase::awaiting_answer) p.phase = OfferPhase::idle;
}

}  // namespace

std::string_view to_string(OfferPhase phase) {
    switch (phase) {
        case OfferPhase::idle: return "idle";
        case OfferPhase::queued: return "queued";
        case OfferPhase::sending: return "sending";
        case OfferPhase::awaiting_answer: return "awaiting_answer";
        case OfferPhase::owed: return "owed";
        case OfferPhase::backing_off: return "backing_off";
        case OfferPhase::answered: return "answered";
    }
    return "?";
}

std::string_view to_string(OfferAction action) {
    switch (action) {
        case OfferAction::none: return "none";
        case OfferAction::enqueue: return "enqueue";
        case OfferAction::send_again: return "send_again";
        case OfferAction::reset_active: return "reset_active";
    }
    return "?";
}

OfferAction PeerOffers::offer_now_or_owe(PeerOffer& p, const OfferWorld& w) {
    // A lazy peer whose traffic stopped is offered at its next datagram instead.
    if (!w.active) {
        p.phase = OfferPhase::idle;
        return OfferAction::none;
    }
    if (!w.relay || !w.channel || !stream_open_) {
        p.phase = OfferPhase::owed;
        return OfferAction::none;
    }
    p.phase = OfferPhase::queued;
    p.clears_active_on_failure = false;
    return OfferAction::enqueue;
}

OfferAction PeerOffers::request_locked(PeerOffer& p, OfferRequest kind, bool lazy_reset, const OfferWorld& w) {
    if (in_flight(p.phase)) {
        // That Offer stands: its sender follows it up when what it carries has gone stale. Its
        // failure now also clears the active flag when this request would have.
        p.clears_active_on_failure = p.clears_active_on_failure || lazy_reset;
        return OfferAction::none;
    }
    if (kind == OfferRequest::first && (p.phase == OfferPhase::awaiting_answer || p.phase == OfferPhase::answered))
        return OfferAction::none;
    // Traffic asked and nothing can be offered: its next datagram asks again.
    if (lazy_reset && (!w.relay || !w.channel)) return OfferAction::reset_active;
    const OfferAction action = offer_now_or_owe(p, w);
    if (action == OfferAction::enqueue) p.clears_active_on_failure = lazy_reset;
    return action;
}

OfferAction PeerOffers::on_request(const std::string& peer, OfferRequest kind, bool lazy_reset, const OfferWorld& w) {
    std::lock_guard lock(mutex_);
    return request_locked(entry(peer), kind, lazy_reset, w);
}

std::optional<SendTicket> PeerOffers::on_send_taken(const std::string& peer) {
    std::lock_guard lock(mutex_);
    auto it = peers_.find(peer);
    if (it == peers_.end() || it->second.phase != OfferPhase::queued) return std::nullopt;
    PeerOffer& p = it->second;
    // The stream it was queued with ended while it waited: its Answer would come to none.
    if (!stream_open_) {
        p.phase = OfferPhase::owed;
        p.clears_active_on_failure = false;
        return std::nullopt;
    }
    p.phase = OfferPhase::sending;
    p.send = OfferSend{next_number(sends_), streams_opened_};
    return p.send->ticket;
}

OfferAction PeerOffers::on_send_end(const std::string& peer, SendTicket ticket, SendEnd end,
                                    std::optional<std::uint64_t> sent, std::optional<std::uint64_t> current,
                                    const OfferWorld& w) {
    std::lock_guard lock(mutex_);
    auto it = peers_.find(peer);
    // The peer left the map while its Offer was on its way (and may be back, its new Offer held
    // by another Send): nothing of this one is left to settle.
    if (it == peers_.end() || it->second.phase != OfferPhase::sending || !it->second.send ||
        it->second.send->ticket != ticket)
        return OfferAction::none;
    PeerOffer& p = it->second;
    const bool on_its_stream = p.send->stream == open_stream_locked();
    if (end == SendEnd::sent) {
        p.sent_terms = sent;
        // The agents restarted or the relay moved (or lost its address) while it was on its way:
        // the peer would answer terms no agent or relay of ours matches, and nothing would ask
        // again. The follow-up goes over the stream open now, like any Offer; without one it is
        // owed, even to a peer that has answered meanwhile, for that Answer was to the stale terms.
        const bool stale = sent && (!current || *current != *sent);
        if (stale && stream_open_) {
            p.send->stream = streams_opened_;
            return OfferAction::send_again;
        }
        p.send.reset();
        p.clears_active_on_failure = false;
        if (stale) {
            p.phase = OfferPhase::owed;
            return OfferAction::none;
        }
        if (p.answered) {
            p.phase = OfferPhase::answered;
            return OfferAction::none;
        }
        if (on_its_stream) {
            p.phase = OfferPhase::awaiting_answer;
            return OfferAction::none;
        }
        // Its stream ended on the way, so its Answer may have gone to none: out again over the
        // stream open now, or owed to the next.
        return offer_now_or_owe(p, w);
    }
    p.send.reset();
    const bool clears_active = std::exchange(p.clears_active_on_failure, false);
    if (clears_active) {
        p.phase = OfferPhase::idle;
        return OfferAction::reset_active;
    }
    if (end == SendEnd::refused) {
        // Lazy runs retry only Offers that went out, and traffic that flows asks nothing more:
        // its next datagram must ask again, or the peer is never offered while it flows.
        p.phase = OfferPhase::idle;
        return lazy_ ? OfferAction::reset_active : OfferAction::none;
    }
    if (end == SendEnd::no_relay) {
        p.phase = OfferPhase::owed;
        return OfferAction::none;
    }
    // Lost over the stream still open: the service failed it, or its connection died unnoticed
    // so far (the stream's end then makes it owed).
    if (on_its_stream) {
        p.phase = backing_off_or_owed(w);
        p.for_lost_answer = false;
        return OfferAction::none;
    }
    // A connection the open stream replaced has no reopen left to wait for.
    return offer_now_or_owe(p, w);
}

void PeerOffers::on_answer(const std::string& peer) {
    std::lock_guard lock(mutex_);
    PeerOffer& p = entry(peer);
    p.answered = true;
    // Queued, on its way or owed, the Offer still goes out; it settles the peer once it has.
    if (p.phase == OfferPhase::awaiting_answer) p.phase = OfferPhase::answered;
}

OfferAction PeerOffers::on_answer_lost(const std::string& peer, std::uint32_t stream_at_send, const OfferWorld& w) {
    std::lock_guard lock(mutex_);
    PeerOffer& p = entry(peer);
    // The Offer on its way starts both agents on the current terms.
    if (in_flight(p.phase)) return OfferAction::none;
    if (!stream_open_) {
        p.phase = OfferPhase::owed;
        return OfferAction::none;
    }
    // Failed over the stream still open: an Offer at once would meet the same service.
    if (streams_opened_ == stream_at_send) {
        // Unless an Offer of ours awaited its Answer (or backed off), what backs off now is no
        // Offer this side sent.
        const bool ours = p.phase == OfferPhase::awaiting_answer ||
                          (p.phase == OfferPhase::backing_off && !p.for_lost_answer);
        p.phase = backing_off_or_owed(w);
        p.for_lost_answer = p.phase == OfferPhase::backing_off && !ours;
        return OfferAction::none;
    }
    // A connection the open stream replaced has no reopen left to wait for.
    return offer_now_or_owe(p, w);
}

void PeerOffers::release_owed_locked(const WorldOf& world, Steps& out) {
    for (auto& [peer, p] : peers_) {
        // A back-off ends here too: the relay's connect is a new event and no loop on a refusing
        // service, and its address may be a new one to offer. (At a stream's opening none is
        // backing off: the stream's end made them owed.)
        if (p.phase != OfferPhase::owed && p.phase != OfferPhase::backing_off) continue;
        peer_step(peer, p, out, [&](PeerOffer& rec) { return offer_now_or_owe(rec, world(peer)); });
    }
}

PeerOffers::Steps PeerOffers::on_stream_opened(const WorldOf& world) {
    std::lock_guard lock(mutex_);
    next_number(streams_opened_);
    stream_open_ = true;
    Steps out;
    release_owed_locked(world, out);
    return out;
}

void PeerOffers::on_stream_ended() {
    std::lock_guard lock(mutex_);
    stream_open_ = false;
    // Their Answers, if any came, went to the stream that died; and what failed over it goes out
    // with the next one.
    for (auto& [peer, p] : peers_)
        if (p.phase == OfferPhase::awaiting_answer || p.phase == OfferPhase::backing_off) p.phase = OfferPhase::owed;
}

PeerOffers::Steps PeerOffers::on_relay_connected(const std::vector<std::string>& proxied, const WorldOf& world) {
    std::lock_guard lock(mutex_);
    Steps out;
    if (!lazy_) {
        for (auto& [peer, p] : peers_) forget_answer(p);
        for (const auto& peer : proxied) {
            peer_step(peer, entry(peer), out, [&](PeerOffer& p) {
                return request_locked(p, OfferRequest::again, false, world(peer));
            });
        }
    }
    release_owed_locked(world, out);
    return out;
}

bool PeerOffers::settled(const std::string& peer, const PeerOffer& p, const TermsOf& current_terms) const {
    // An Answer to an Offer whose terms have gone stale since leaves the peer's agent on them.
    if (p.phase != OfferPhase::answered || !p.sent_terms) return false;
    auto now = current_terms(peer);
    return now && *now == *p.sent_terms;
}

PeerOffers::Steps PeerOffers::on_retry_tick(const std::vector<std::string>& proxied, bool relay_moved,
                                            std::chrono::steady_clock::time_point now, const RelayTimings& timings,
                                            const WorldOf& world, const TermsOf& current_terms) {
    std::lock_guard lock(mutex_);
    const std::set<std::string_view> with_proxy(proxied.begin(), proxied.end());
    for (auto& [peer, p] : peers_) {
        // The Offers so far named the old relay: every schedule is due at once, from its first delay.
        if (relay_moved && p.retry) p.retry = OfferRetry{};
        if (!with_proxy.contains(peer)) p.retry.reset();
    }
    Steps out;
    for (const auto& peer : proxied) {
        peer_step(peer, entry(peer), out, [&](PeerOffer& p) {
            const OfferWorld w = world(peer);
            // Lazy runs retry only the Offers that traffic asked for, while it lasts.
            if (!w.active || settled(peer, p, current_terms)) {
                p.retry.reset();
                return OfferAction::none;
            }
            if (lazy_ && !p.retry) {
                // The activation has just sent the first Offer; the other side offers otherwise.
                if (lazy_retries(p)) p.retry = OfferRetry{1, now + retry_delay(1, timings)};
                return OfferAction::none;
            }
            if (p.retry && now < p.retry->next_at) return OfferAction::none;
            std::uint32_t attempts = p.retry ? p.retry->attempts : 1;
            if (p.retry && attempts < UINT32_MAX) ++attempts;
            p.retry = OfferRetry{attempts, now + retry_delay(attempts, timings)};
            return request_locked(p, OfferRequest::again, false, w);
        });
    }
    return out;
}

void PeerOffers::on_step_lost(const std::string& peer) {
    std::lock_guard lock(mutex_);
    auto it = peers_.find(peer);
    if (it == peers_.end() || it->second.phase != OfferPhase::queued) return;
    it->second.phase = OfferPhase::idle;
    it->second.clears_active_on_failure = false;
}

void PeerOffers::on_lazy_idle(const std::string& peer) {
    std::lock_guard lock(mutex_);
    auto it = peers_.find(peer);
    if (it == peers_.end() || in_flight(it->second.phase)) return;
    it->second.phase = OfferPhase::idle;
}

void PeerOffers::on_path_lost(const std::string& peer) {
    std::lock_guard lock(mutex_);
    auto it = peers_.find(peer);
    if (it == peers_.end()) return;
    // The Answer that started the dead path settles nothing any more.
    forget_answer(it->second);
}

OfferAction PeerOffers::on_uplink_changed(const std::string& peer, std::chrono::steady_clock::time_point now,
                                          const RelayTimings& timings, const OfferWorld& w) {
    std::lock_guard lock(mutex_);
    PeerOffer& p = entry(peer);
    // What went out and what came back named credentials the agents no longer have.
    forget_answer(p);
    p.retry = OfferRetry{1, now + retry_delay(1, timings)};
    return request_locked(p, OfferRequest::again, false, w);
}

void PeerOffers::on_map_changed(const std::vector<std::string>& known) {
    std::lock_guard lock(mutex_);
    const std::set<std::string_view> keep(known.begin(), known.end());
    std::erase_if(peers_, [&](const auto& entry) { return !keep.contains(entry.first); });
}

std::optional<PeerOffer> PeerOffers::record(const std::string& peer) const {
    std::lock_guard lock(mutex_);
    auto it = peers_.find(peer);
    if (it == peers_.end()) return std::nullopt;
    return it->second;
}

OfferPhase PeerOffers::phase(const std::string& peer) const {
    std::lock_guard lock(mutex_);
    auto it = peers_.find(peer);
    return it == peers_.end() ? OfferPhase::idle : it->second.phase;
}

std::size_t PeerOffers::count(OfferPhase phase) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(peers_.begin(), peers_.end(), [&](const auto& entry) { return entry.second.phase == phase; }));
}

std::size_t PeerOffers::scheduled() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(peers_.begin(), peers_.end(), [](const auto& entry) { return entry.second.retry.has_value(); }));
}

std::uint32_t PeerOffers::open_stream() const {
    std::lock_guard lock(mutex_);
    return open_stream_locked();
}

void PeerOffers::set_for_test(const std::string& peer, const PeerOffer& record) {
    std::lock_guard lock(mutex_);
    peers_[peer] = record;
}

void PeerOffers::set_stream_for_test(bool open, std::uint32_t opened) {
    std::lock_guard lock(mutex_);
    stream_open_ = open;
    streams_opened_ = opened;
}

void PeerOffers::set_sends_for_test(SendTicket sends) {
    std::lock_guard lock(mutex_);
    sends_ = sends;
}

}  // namespace sivex::engine
