// The offer sender tasks: eight share one queue, and each sends one Offer at a time with the relay
// address and credentials of the moment its Send starts, so no data path and no apply waits for
// the signal service. What becomes of the peer's Offer is its record's to decide.

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "relay_mgr_tasks.hpp"
#include "sivex/core/log.hpp"
#include "sivex/signal/messages.hpp"

namespace asio = boost::asio;

namespace sivex::engine {

namespace {

signalexchange::Body offer_body(const RelayManagerState& s, const OfferTerms& terms) {
    auto payload = terms.credentials ? *terms.credentials : signal::new_ice_credentials().payload();
    auto body = signal::new_signal_body(signal::BodyType::Offer, payload, s.port);
    body.set_relay_server_address(terms.relay_url);
    return body;
}

void end_send(const std::shared_ptr<RelayManagerState>& s, const std::string& peer_key, SendTicket ticket,
              SendEnd end) {
    carry_out(s, peer_key,
              s->offers->on_send_end(peer_key, ticket, end, std::nullopt, std::nullopt, offer_world(*s, peer_key)));
}

// An Offer carries the terms of the moment its Send starts, so one that waited for a sender names
// what the peer should use now. When the terms changed while it was on its way (the agents
// restarted, the relay moved), the peer would answer an Offer no agent of ours matches and nothing
// would ask again: the record has the sender follow it with one carrying the current ones.
asio::awaitable<void> send_offer(std::shared_ptr<RelayManagerState> s, std::string peer_key, SendTicket ticket) {
    const auto key = key_from_base64(peer_key);
    if (!key) {
        log::warn(kRelayLogTarget, "relay: offer send failed",
                  {{"peer", short_key(peer_key)}, {"error", key.error().context("peer pubkey").message()}});
        end_send(s, peer_key, ticket, SendEnd::refused);
        co_return;
    }
    auto terms = offer_terms(*s, peer_key);
    for (;;) {
        if (!terms) {
            end_send(s, peer_key, ticket, SendEnd::no_relay);
            co_return;
        }
        auto sent = co_await s->signal->send(*key, offer_body(*s, *terms));
        if (!sent) {
            log::warn(kRelayLogTarget, "relay: offer send failed",
                      {{"peer", short_key(peer_key)}, {"error", sent.error().message()}});
            // Most often the connection is gone (an uplink change): the stream ends with it and
            // reopens at once over a new one, and this Offer goes with it. A service that fails it
            // while the stream stays open has it tried again at the retry tick.
            end_send(s, peer_key, ticket, SendEnd::lost);
            co_return;
        }
        log::debug(kRelayLogTarget, "relay: sent offer", {{"peer", short_key(peer_key)}});
        // A peer that left the map meanwhile has no terms to compare: asking the ICE manager for
        // its credentials would bring its agent back for a peer nobody offers to any more.
        auto now = s->stopped || !s->known.contains(peer_key) ? std::nullopt : offer_terms(*s, peer_key);
        const auto action = s->offers->on_send_end(peer_key, ticket, SendEnd::sent, terms->digest(),
                                                   now ? std::optional(now->digest()) : std::nullopt,
                                                   offer_world(*s, peer_key));
        if (action != OfferAction::send_again) {
            carry_out(s, peer_key, action);
            co_return;
        }
        log::debug(kRelayLogTarget, "relay: offer outdated on its way, offering again", {{"peer", short_key(peer_key)}});
        terms = std::move(now);
    }
}

}  // namespace

asio::awaitable<void> run_offer_sender(std::shared_ptr<RelayManagerState> s, std::shared_ptr<KeyQueue> q) {
    for (;;) {
        auto peer = co_await q->pop();
        if (!peer) co_return;
        // Left the map while it waited, already held by another sender, or owed for want of a
        // stream to carry it.
        const auto ticket = s->offers->on_send_taken(*peer);
        if (!ticket) continue;
        // A throw (a Send, the credentials hook) must neither end this sender for the run nor
        // leave the peer's record sending, which no later request could ever offer to again.
        std::optional<std::string> failure;
        try {
            co_await send_offer(s, *peer, *ticket);
        } catch (const std::exception& e) {
            failure = e.what();
        } catch (...) {
            failure = "unknown exception";
        }
        if (!failure) continue;
        // Our own stop: neither success nor failure, and nothing is offered any more.
        if (s->stopped) co_return;
        log::warn(kRelayLogTarget, "relay: offer sender failed", {{"peer", short_key(*peer)}, {"error", *failure}});
        // A refused Offer's end reads nothing of the world, whose hooks may be what threw: the
        // record must leave `sending` whatever they do.
        peer_step(s, *peer, [&] {
            return s->offers->on_send_end(*peer, *ticket, SendEnd::refused, std::nullopt, std::nullopt, OfferWorld{});
        });
    }
}

}  // namespace sivex::engine
