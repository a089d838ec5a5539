// Offers leave through the manager's sender tasks: whoever wants one (apply, the relay's connect,
// the retry and lazy tasks, an uplink change) hands it over and goes on, so no data path and no
// apply waits for the signal service.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "relay_mgr_tasks.hpp"
#include "sivex/core/log.hpp"
#include "sivex/signal/messages.hpp"

namespace asio = boost::asio;

namespace sivex::engine {

void start_offer(const std::shared_ptr<RelayManagerState>& s, const std::string& peer_key, bool forced,
                 bool lazy_reset) {
    if (s->stopped || !s->offers) return;
    // The side whose key sorts higher offers; retries and reconnects offer regardless.
    if (!forced && !offers_first(s->own_key, peer_key)) return;
    // Without a relay address or a signal channel there is nothing to offer or no way to; the
    // signal task offers once its channel is up, the relay client once it connects.
    if (!s->current_relay_url() || !s->signal->connected()) {
        if (lazy_reset) s->paths->reset_active(peer_key);
        return;
    }
    // One outstanding Offer per peer, whoever asks.
    if (!s->offered.insert(peer_key)) return;
    auto [it, queued] = s->sending.try_emplace(peer_key, lazy_reset);
    if (!queued) {
        // Still on its way (a forced re-offer after the mark was cleared): that Offer stands (its
        // sender follows it up when what it carries has gone stale), and its failure now also
        // clears the active flag when this request would have.
        it->second = it->second || lazy_reset;
        return;
    }
    s->offers->push(peer_key);
}

std::optional<OfferTerms> offer_terms(const RelayManagerState& s, const std::string& peer_key) {
    auto url = s.current_relay_url();
    if (!url) return std::nullopt;
    OfferTerms terms{*url, std::nullopt};
    if (s.ice) {
        if (auto creds = s.ice_hooks->credentials_for(peer_key)) terms.credentials = creds->payload();
    }
    return terms;
}

std::uint64_t OfferTerms::digest() const {
    std::uint64_t h = 14695981039346656037ull;
    auto mix = [&](std::string_view text) {
        for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
    };
    mix(relay_url);
    // Ends the address, and tells no credentials from empty ones.
    mix(credentials ? std::string_view("\0\1", 2) : std::string_view("\0\0", 2));
    if (credentials) mix(*credentials);
    return h;
}

bool current_terms_offered(const RelayManagerState& s, const std::string& peer_key) {
    auto sent = s.offered_terms.find(peer_key);
    if (sent == s.offered_terms.end()) return false;
    auto now = offer_terms(s, peer_key);
    return now && now->digest() == sent->second;
}

namespace {

// An Offer owed to the peer goes out now, forced: this side had decided to offer (or had to
// answer) already.
void offer_owed(const std::shared_ptr<RelayManagerState>& s, const std::string& peer_key) {
    if (!s->known.contains(peer_key)) return;
    // A lazy peer is offered only while its traffic flows; its next datagram asks again.
    if (s->lazy && !s->paths->is_active(peer_key)) return;
    log::debug(kRelayLogTarget, "relay: signal message lost with its stream, offering again",
               {{"peer", short_key(peer_key)}});
    s->offered.erase(peer_key);
    start_offer(s, peer_key, true, false);
}

}  // namespace

void signal_lost(const std::shared_ptr<RelayManagerState>& s, const std::string& peer_key,
                 std::uint64_t streams_at_send) {
    if (s->stopped) return;
    // The connection it failed on has been replaced by the one the open stream runs on: no
    // reopen is left to wait for.
    if (s->stream_open && s->streams_opened != streams_at_send) {
        offer_owed(s, peer_key);
        return;
    }
    s->owed_offers.insert(peer_key);
}

void signal_stream_opened(const std::shared_ptr<RelayManagerState>& s) {
    ++s->streams_opened;
    s->stream_open = true;
    for (const auto& peer : std::exchange(s->owed_offers, {})) offer_owed(s, peer);
}

void signal_stream_ended(RelayManagerState& s) {
    s.stream_open = false;
    // Their Answers, if any came, went to the stream that died.
    s.owed_offers.merge(s.awaiting_answer);
    s.awaiting_answer.clear();
}

namespace {

signalexchange::Body offer_body(const RelayManagerState& s, const OfferTerms& terms) {
    auto payload = terms.credentials ? *terms.credentials : signal::new_ice_credentials().payload();
    auto body = signal::new_signal_body(signal::BodyType::Offer, payload, s.port);
    body.set_relay_server_address(terms.relay_url);
    return body;
}

// Undoes the marks of an Offer that did not go out (its Send failed or threw), so the next trigger
// offers again.
void offer_not_sent(RelayManagerState& s, const std::string& peer_key) {
    bool lazy_reset = false;
    if (auto it = s.sending.find(peer_key); it != s.sending.end()) {
        lazy_reset = it->second;
        s.sending.erase(it);
    }
    s.offered.erase(peer_key);
    if (lazy_reset) s.paths->reset_active(peer_key);
}

// An Offer carries the terms of the moment its Send starts, so one that waited for a sender names
// what the peer should use now. Whoever asks for an Offer while this one is on its way is merged
// into it; when the terms changed meanwhile (the agents restarted, the relay moved), the peer would
// answer an Offer no agent of ours matches and nothing would ask again, so another follows.
asio::awaitable<void> send_offer(std::shared_ptr<RelayManagerState> s, std::string peer_key) {
    const auto key = key_from_base64(peer_key);
    auto terms = offer_terms(*s, peer_key);
    for (;;) {
        // Dropped from the map while it waited: set_known_peers has already forgotten its marks.
        if (!s->known.contains(peer_key)) {
            s->sending.erase(peer_key);
            co_return;
        }
        const auto streams_at_send = s->streams_opened;
        Result<void> sent;
        if (!key) {
            sent = fail(key.error().context("peer pubkey"));
        } else if (terms) {
            sent = co_await s->signal->send(*key, offer_body(*s, *terms));
        }
        if (!terms || !sent) {
            if (terms)
                log::warn(kRelayLogTarget, "relay: offer send failed",
                          {{"peer", short_key(peer_key)}, {"error", sent.error().message()}});
            offer_not_sent(*s, peer_key);
            // A Send that fails has most often lost its connection (an uplink change): the stream
            // reopens at once over a new one, and this Offer goes with it.
            if (terms && key) signal_lost(s, peer_key, streams_at_send);
            co_return;
        }
        log::debug(kRelayLogTarget, "relay: sent offer", {{"peer", short_key(peer_key)}});
        s->offered_terms[peer_key] = terms->digest();
        if (s->stream_open) s->awaiting_answer.insert(peer_key);
        // Without a relay connection now, its reconnect offers again.
        auto now = offer_terms(*s, peer_key);
        if (s->stopped || !now || *now == *terms) break;
        log::debug(kRelayLogTarget, "relay: offer outdated on its way, offering again", {{"peer", short_key(peer_key)}});
        terms = std::move(now);
    }
    s->sending.erase(peer_key);
}

}  // namespace

asio::awaitable<void> run_offer_sender(std::shared_ptr<RelayManagerState> s, std::shared_ptr<KeyQueue> q) {
    for (;;) {
        auto peer = co_await q->pop();
        if (!peer) co_return;
        // A throw (a Send, the credentials hook) must neither end this sender for the run nor
        // leave the peer marked as sending, which no later request could ever offer to again.
        std::optional<std::string> failure;
        try {
            co_await send_offer(s, *peer);
        } catch (const std::exception& e) {
            failure = e.what();
        } catch (...) {
            failure = "unknown exception";
        }
        if (!failure) continue;
        // Our own stop: neither success nor failure, and nothing is offered any more.
        if (s->stopped) co_return;
        offer_not_sent(*s, *peer);
        log::warn(kRelayLogTarget, "relay: offer sender failed", {{"peer", short_key(*peer)}, {"error", *failure}});
    }
}

void reoffer_after_relay_connect(const std::shared_ptr<RelayManagerState>& s) {
    if (!s || s->stopped || s->lazy) return;
    s->offered.clear();
    s->answered.clear();
    for (const auto& peer : s->paths->proxied_peers())
        if (s->known.contains(peer)) start_offer(s, peer, true, false);
}

void reoffer_active_lazy_peers(const std::shared_ptr<RelayManagerState>& s) {
    if (s->stopped || !s->lazy) return;
    const auto now = s->clock->now();
    for (const auto& peer : s->paths->proxied_peers()) {
        if (!s->known.contains(peer) || !s->paths->is_active(peer)) continue;
        // The old marks name credentials the agents no longer have; traffic that keeps flowing
        // would never ask for an Offer again.
        s->offered.erase(peer);
        s->answered.erase(peer);
        s->retries[peer] = OfferRetry{1, now + retry_delay(1, s->timings)};
        start_offer(s, peer, true, false);
    }
}

}  // namespace sivex::engine
