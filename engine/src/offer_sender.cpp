// Offers leave through the manager's sender tasks: whoever wants one (apply, the relay's connect,
// the retry and lazy tasks, an uplink change) hands it over and goes on, so no data path and no
// apply waits for the signal service.

#include <chrono>

#include "relay_mgr_state.hpp"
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
        // Still on its way (a forced re-offer after the mark was cleared): that Offer stands, and
        // its failure now also clears the active flag when this request would have.
        it->second = it->second || lazy_reset;
        return;
    }
    s->offers->push(peer_key);
}

namespace {

// The relay address and credentials of this moment, so an Offer that waited for a sender
// carries what the peer should use now; none when the relay connection has gone meanwhile.
std::optional<signalexchange::Body> offer_body(const RelayManagerState& s, const std::string& peer_key) {
    auto url = s.current_relay_url();
    if (!url) return std::nullopt;
    std::optional<signal::IceCredentials> creds;
    if (s.ice) creds = s.ice_hooks->credentials_for(peer_key);
    if (!creds) creds = signal::new_ice_credentials();
    auto body = signal::new_signal_body(signal::BodyType::Offer, creds->payload(), s.port);
    body.set_relay_server_address(*url);
    return body;
}

// Undoes the marks of an Offer that did not go out, so the next trigger offers again.
void offer_not_sent(RelayManagerState& s, const std::string& peer_key, bool lazy_reset) {
    s.offered.erase(peer_key);
    if (lazy_reset) s.paths->reset_active(peer_key);
}

asio::awaitable<void> send_offer(std::shared_ptr<RelayManagerState> s, std::string peer_key) {
    // Dropped from the map while it waited: set_known_peers has already forgotten its marks.
    if (!s->known.contains(peer_key)) {
        s->sending.erase(peer_key);
        co_return;
    }
    auto key = key_from_base64(peer_key);
    auto body = offer_body(*s, peer_key);
    Result<void> sent;
    if (!key) {
        sent = fail(key.error().context("peer pubkey"));
    } else if (body) {
        sent = co_await s->signal->send(*key, std::move(*body));
    }
    const bool lazy_reset = s->sending[peer_key];
    s->sending.erase(peer_key);
    if (!body) {
        offer_not_sent(*s, peer_key, lazy_reset);
        co_return;
    }
    if (!sent) {
        log::warn(kRelayLogTarget, "relay: offer send failed",
                  {{"peer", short_key(peer_key)}, {"error", sent.error().message()}});
        offer_not_sent(*s, peer_key, lazy_reset);
        co_return;
    }
    log::debug(kRelayLogTarget, "relay: sent offer", {{"peer", short_key(peer_key)}});
}

}  // namespace

asio::awaitable<void> run_offer_sender(std::shared_ptr<RelayManagerState> s, std::shared_ptr<KeyQueue> q) {
    for (;;) {
        auto peer = co_await q->pop();
        if (!peer) co_return;
        co_await send_offer(s, std::move(*peer));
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
