// Whoever wants an Offer (apply, the relay's connect, the retry and lazy tasks, an uplink change,
// the signal stream) goes through here: each trigger is one transition of the peer's record, and
// what it returns is carried out at once. Nothing here waits for the signal service.
#include <string_view>

#include "relay_mgr_tasks.hpp"
#include "sivex/core/log.hpp"

namespace sivex::engine {

OfferWorld offer_world(const RelayManagerState& s, const std::string& peer_key) {
    return OfferWorld{.relay = s.current_relay_url().has_value(),
                      .channel = s.signal->connected(),
                      .active = !s.lazy || s.paths->is_active(peer_key)};
}

namespace {

void step_failed(const std::string& peer_key, const std::string& error) {
    log::warn(kRelayLogTarget, "relay: offer step failed", {{"peer", short_key(peer_key)}, {"error", error}});
}

}  // namespace

void peer_step(const std::shared_ptr<RelayManagerState>& s, const std::string& peer_key,
               const std::function<OfferAction()>& decide) {
    try {
        carry_out(s, peer_key, decide());
    } catch (const std::exception& e) {
        step_failed(peer_key, e.what());
    } catch (...) {
        step_failed(peer_key, "unknown exception");
    }
}

void carry_out(const std::shared_ptr<RelayManagerState>& s, const std::string& peer_key, OfferAction action) {
    switch (action) {
        case OfferAction::enqueue:
            try {
                s->offer_queue->push(peer_key);
            } catch (...) {
                // Else the record would say queued, and answer every later request with "in flight".
                s->offers->on_step_lost(peer_key);
                throw;
            }
            break;
        case OfferAction::reset_active:
            s->paths->reset_active(peer_key);
            break;
        case OfferAction::none:
        case OfferAction::send_again:  // the sender's own
            break;
    }
}

void carry_out(const std::shared_ptr<RelayManagerState>& s, const PeerOffers::Steps& steps) {
    for (const auto& failure : steps.failures) step_failed(failure.peer, failure.error);
    for (const auto& [peer, action] : steps.steps) peer_step(s, peer, [a = action] { return a; });
}

PeerOffers::WorldOf offer_world_of(const std::shared_ptr<RelayManagerState>& s) {
    return [st = s.get()](const std::string& peer) { return offer_world(*st, peer); };
}

std::vector<std::string> proxied_map_peers(const RelayManagerState& s) {
    auto peers = s.paths->proxied_peers();
    std::erase_if(peers, [&](const std::string& peer) { return !s.known.contains(peer); });
    return peers;
}

void request_offer(const std::shared_ptr<RelayManagerState>& s, const std::string& peer_key, OfferRequest kind,
                   bool lazy_reset) {
    if (s->stopped || !s->offer_queue) return;
    // The side whose key sorts higher offers; retries and reconnects offer regardless.
    if (kind == OfferRequest::first && !offers_first(s->own_key, peer_key)) return;
    peer_step(s, peer_key, [&] {
        try {
            return s->offers->on_request(peer_key, kind, lazy_reset, offer_world(*s, peer_key));
        } catch (...) {
            // Traffic asked and got nothing: its next datagram asks again.
            if (lazy_reset) s->paths->reset_active(peer_key);
            throw;
        }
    });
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

std::optional<std::uint64_t> offer_terms_digest(const RelayManagerState& s, const std::string& peer_key) {
    auto terms = offer_terms(s, peer_key);
    if (!terms) return std::nullopt;
    return terms->digest();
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

void answer_lost(const std::shared_ptr<RelayManagerState>& s, const std::string& peer_key,
                 std::uint32_t stream_at_send) {
    if (s->stopped || !s->known.contains(peer_key)) return;
    peer_step(s, peer_key,
              [&] { return s->offers->on_answer_lost(peer_key, stream_at_send, offer_world(*s, peer_key)); });
}

void signal_stream_opened(const std::shared_ptr<RelayManagerState>& s) {
    auto steps = s->offers->on_stream_opened(offer_world_of(s));
    for (const auto& [peer, action] : steps.steps)
        if (action == OfferAction::enqueue)
            log::debug(kRelayLogTarget, "relay: owed offer goes out with the stream", {{"peer", short_key(peer)}});
    if (!s->stopped) carry_out(s, steps);
}

void signal_stream_ended(RelayManagerState& s) { s.offers->on_stream_ended(); }

void reoffer_after_relay_connect(const std::shared_ptr<RelayManagerState>& s) {
    if (!s || s->stopped) return;
    carry_out(s, s->offers->on_relay_connected(proxied_map_peers(*s), offer_world_of(s)));
}

void reoffer_active_lazy_peers(const std::shared_ptr<RelayManagerState>& s) {
    if (s->stopped || !s->lazy) return;
    const auto now = s->clock->now();
    for (const auto& peer : proxied_map_peers(*s)) {
        // What went out named credentials the agents no longer have; traffic that keeps flowing
        // would never ask for an Offer again.
        peer_step(s, peer, [&] {
            if (!s->paths->is_active(peer)) return OfferAction::none;
            return s->offers->on_uplink_changed(peer, now, s->timings, offer_world(*s, peer));
        });
    }
}

}  // namespace sivex::engine
