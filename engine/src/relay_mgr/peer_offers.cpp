// The transitions of a peer's Offer record. An Offer goes out only while a signal stream is open
// and the relay has an address: its Answer can come only to an open stream, and one sent without
// would be answered to nobody. What cannot go out yet is owed, and the stream's opening or the
// relay's connect sends it; nothing waits for a retry tick.
#include "peer_offers.hpp"

#include <algorithm>
#include <set>

namespace sivex::engine {

namespace {

bool in_flight(OfferPhase phase) { return phase == OfferPhase::queued || phase == OfferPhase::sending; }

// Whatever went out is offered anew: an Offer on its way or owed still goes.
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

bool PeerOffers::on_send_taken(const std::string& peer) {
    std::lock_guard lock(mutex_);
    auto it = peers_.find(peer);
    if (it == peers_.end() || it->second.phase != OfferPhase::queued) return false;
    it->second.phase = OfferPhase::sending;
    return true;
}

OfferAction PeerOffers::on_send_end(const std::string& peer, SendEnd end, std::optional<std::uint64_t> sent,
                                    std::optional<std::uint64_t> current, std::uint64_t streams_at_send,
                                    const OfferWorld& w) {
    std::lock_guard lock(mutex_);
    auto it = peers_.find(peer);
    // The peer left the map while its Offer was on its way: nothing is left to settle.
    if (it == peers_.end() || it->second.phase != OfferPhase::sending) return OfferAction::none;
    PeerOffer& p = it->second;
    if (end == SendEnd::sent) {
        p.sent_terms = sent;
        // The agents restarted or the relay moved while it was on its way: the peer would answer
        // terms no agent of ours matches, and nothing would ask again.
        if (sent && current && *current != *sent) return OfferAction::send_again;
        p.clears_active_on_failure = false;
        // Without a stream now its Answer has nowhere to come (the stream died during the Send,
        // or none was open): the next one to open carries it again.
        p.phase = p.answered     ? OfferPhase::answered
                  : stream_open_ ? OfferPhase::awaiting_answer
                                 : OfferPhase::owed;
        return OfferAction::none;
    }
    const bool clears_active = std::exchange(p.clears_active_on_failure, false);
    if (clears_active) {
        p.phase = OfferPhase::idle;
        return OfferAction::reset_active;
    }
    if (end == SendEnd::refused) {
        p.phase = OfferPhase::idle;
        return OfferAction::none;
    }
    // A Send that failed on a connection the open stream already replaced has no reopen left to
    // wait for.
    if (end == SendEnd::lost && stream_open_ && streams_opened_ != streams_at_send) return offer_now_or_owe(p, w);
    p.phase = OfferPhase::owed;
    return OfferAction::none;
}

void PeerOffers::on_answer(const std::string& peer) {
    std::lock_guard lock(mutex_);
    PeerOffer& p = entry(peer);
    p.answered = true;
    // Queued, on its way or owed, the Offer still goes out; it settles the peer once it has.
    if (p.phase == OfferPhase::awaiting_answer) p.phase = OfferPhase::answered;
}

OfferAction PeerOffers::on_answer_lost(const std::string& peer, std::uint64_t streams_at_send, const OfferWorld& w) {
    std::lock_guard lock(mutex_);
    PeerOffer& p = entry(peer);
    // The Offer on its way starts both agents on the current terms.
    if (in_flight(p.phase)) return OfferAction::none;
    if (stream_open_ && streams_opened_ != streams_at_send) return offer_now_or_owe(p, w);
    p.phase = OfferPhase::owed;
    return OfferAction::none;
}

void PeerOffers::release_owed_locked(const WorldOf& world, std::vector<Step>& steps) {
    for (auto& [peer, p] : peers_) {
        if (p.phase != OfferPhase::owed) continue;
        if (auto action = offer_now_or_owe(p, world(peer)); action != OfferAction::none) steps.emplace_back(peer, action);
    }
}

std::vector<PeerOffers::Step> PeerOffers::on_stream_opened(const WorldOf& world) {
    std::lock_guard lock(mutex_);
    ++streams_opened_;
    stream_open_ = true;
    std::vector<Step> steps;
    release_owed_locked(world, steps);
    return steps;
}

void PeerOffers::on_stream_ended() {
    std::lock_guard lock(mutex_);
    stream_open_ = false;
    // Their Answers, if any came, went to the stream that died.
    for (auto& [peer, p] : peers_)
        if (p.phase == OfferPhase::awaiting_answer) p.phase = OfferPhase::owed;
}

std::vector<PeerOffers::Step> PeerOffers::on_relay_connected(const std::vector<std::string>& proxied,
                                                             const WorldOf& world) {
    std::lock_guard lock(mutex_);
    std::vector<Step> steps;
    if (!lazy_) {
        for (auto& [peer, p] : peers_) forget_answer(p);
        for (const auto& peer : proxied)
            if (auto action = request_locked(entry(peer), OfferRequest::again, false, world(peer));
                action != OfferAction::none)
                steps.emplace_back(peer, action);
    }
    release_owed_locked(world, steps);
    return steps;
}

bool PeerOffers::settled(const std::string& peer, const PeerOffer& p, const TermsOf& current_terms) const {
    // An Answer to an Offer whose terms have gone stale since leaves the peer's agent on them.
    if (p.phase != OfferPhase::answered || !p.sent_terms) return false;
    auto now = current_terms(peer);
    return now && *now == *p.sent_terms;
}

std::vector<PeerOffers::Step> PeerOffers::on_retry_tick(const std::vector<std::string>& proxied, bool relay_moved,
                                                        std::chrono::steady_clock::time_point now,
                                                        const RelayTimings& timings, const WorldOf& world,
                                                        const TermsOf& current_terms) {
    std::lock_guard lock(mutex_);
    const std::set<std::string_view> with_proxy(proxied.begin(), proxied.end());
    for (auto& [peer, p] : peers_) {
        // The Offers so far named the old relay: every schedule is due at once, from its first delay.
        if (relay_moved && p.retry) p.retry = OfferRetry{};
        if (!with_proxy.contains(peer)) p.retry.reset();
    }
    std::vector<Step> steps;
    for (const auto& peer : proxied) {
        PeerOffer& p = entry(peer);
        const OfferWorld w = world(peer);
        // Lazy runs retry only the Offers that traffic asked for, while it lasts.
        if (!w.active || settled(peer, p, current_terms)) {
            p.retry.reset();
            continue;
        }
        if (lazy_ && !p.retry) {
            // The activation has just sent the first Offer; the other side offers otherwise.
            if (p.phase != OfferPhase::idle || p.answered) p.retry = OfferRetry{1, now + retry_delay(1, timings)};
            continue;
        }
        if (p.retry && now < p.retry->next_at) continue;
        std::uint32_t attempts = p.retry ? p.retry->attempts : 1;
        if (p.retry && attempts < UINT32_MAX) ++attempts;
        p.retry = OfferRetry{attempts, now + retry_delay(attempts, timings)};
        if (auto action = request_locked(p, OfferRequest::again, false, w); action != OfferAction::none)
            steps.emplace_back(peer, action);
    }
    return steps;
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

std::uint64_t PeerOffers::streams_opened() const {
    std::lock_guard lock(mutex_);
    return streams_opened_;
}

void PeerOffers::set_for_test(const std::string& peer, const PeerOffer& record) {
    std::lock_guard lock(mutex_);
    peers_[peer] = record;
}

void PeerOffers::set_stream_for_test(bool open, std::uint64_t opened) {
    std::lock_guard lock(mutex_);
    stream_open_ = open;
    streams_opened_ = opened;
}

}  // namespace sivex::engine
