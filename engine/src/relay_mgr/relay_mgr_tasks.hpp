// The relay manager's tasks and what they share besides the state: each task lives in a file of
// its own (offer_sender, offer_retry, lazy_activation, lazy_deactivation, signal_task,
// signal_stream, stun_lookup), the pauses between their tries in uplink_pause; the triggers that
// ask for Offers and carry out what the peers' records decide are in offer_triggers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "relay_mgr_state.hpp"
#include "uplink_backoff.hpp"

namespace sivex::engine {

// How many Offers are sent at once: with a frozen signal service each holds a sender for a whole
// Send deadline, so the others wait for a free sender, not for every deadline before theirs.
inline constexpr int kOfferSenders = 8;

// Asks for an Offer to the peer and returns at once: the peer's record decides whether one goes
// to the sender tasks (see offer_sender.cpp), is owed, or is already outstanding. A first request
// offers only when this side's key sorts higher.
void request_offer(const std::shared_ptr<RelayManagerState>& s, const std::string& peer_key, OfferRequest kind,
                   bool lazy_reset);
// What the peer's Offer record reads of the world now, for one peer or for each a transition visits.
OfferWorld offer_world(const RelayManagerState& s, const std::string& peer_key);
PeerOffers::WorldOf offer_world_of(const std::shared_ptr<RelayManagerState>& s);
// The peers with a proxy that are in the current map: the only ones offered to.
std::vector<std::string> proxied_map_peers(const RelayManagerState& s);
// Carries out what a transition of a record asked for. For a trigger that spans peers, each
// peer's step is carried out on its own, and the peers whose step failed are logged.
void carry_out(const std::shared_ptr<RelayManagerState>& s, const std::string& peer_key, OfferAction action);
void carry_out(const std::shared_ptr<RelayManagerState>& s, const PeerOffers::Steps& steps);
// One peer's step of a trigger, decided and carried out. A hook that throws on the way (reading
// the world, clearing the active flag) costs this peer this step only: it is logged ("relay:
// offer step failed") and nothing else is lost.
void peer_step(const std::shared_ptr<RelayManagerState>& s, const std::string& peer_key,
               const std::function<OfferAction()>& decide);

// The terms an Offer to the peer would carry now; none without a relay connection.
std::optional<OfferTerms> offer_terms(const RelayManagerState& s, const std::string& peer_key);
std::optional<std::uint64_t> offer_terms_digest(const RelayManagerState& s, const std::string& peer_key);

// Our Answer to the peer did not go out; its Send began over stream `stream_at_send`. An Offer of
// ours makes up for it: at once over a stream that replaced that one, at the retry tick while
// that one is still open.
void answer_lost(const std::shared_ptr<RelayManagerState>& s, const std::string& peer_key,
                 std::uint32_t stream_at_send);
// The signal stream opened (the owed Offers go out) or ended (Offers still awaiting their Answer
// on it, or backing off after a Send that failed over it, become owed).
void signal_stream_opened(const std::shared_ptr<RelayManagerState>& s);
void signal_stream_ended(RelayManagerState& s);

// A plain wait on the tasks' clock (their back-offs and probes).
boost::asio::awaitable<void> sleep_for(std::shared_ptr<TaskClock> clock, std::chrono::milliseconds d);

// Sleeps `d`, cut short by an uplink change (no sleep at all when one came after
// `seen_uplink_changes`); returns the uplink changes counted at its end.
boost::asio::awaitable<std::uint64_t> uplink_pause(std::shared_ptr<RelayManagerState> s, std::chrono::milliseconds d,
                                                   std::uint64_t seen_uplink_changes);
// A pause as its `retry_in` log field writes it: whole seconds as "5s", else "250ms".
std::string delay_text(std::chrono::milliseconds d);

// The tasks.
// Builds the signal channel (retried with back-off), then runs the signal stream.
boost::asio::awaitable<void> run_signal(std::shared_ptr<RelayManagerState> s);
boost::asio::awaitable<void> run_signal_stream(std::shared_ptr<RelayManagerState> s);
boost::asio::awaitable<void> run_offer_retry(std::shared_ptr<RelayManagerState> s);
// Sends the Offers of the queue one at a time; kOfferSenders of them share the queue.
boost::asio::awaitable<void> run_offer_sender(std::shared_ptr<RelayManagerState> s, std::shared_ptr<KeyQueue> q);
boost::asio::awaitable<void> run_lazy_activation(std::shared_ptr<RelayManagerState> s, std::shared_ptr<KeyQueue> q);
boost::asio::awaitable<void> run_lazy_deactivation(std::shared_ptr<RelayManagerState> s);
// Looks the STUN list up in its own task (when it changed) and hands the servers to the ICE manager.
void set_stun_urls(const std::shared_ptr<RelayManagerState>& s, const std::vector<std::string>& urls);
// After a relay (re)connect: outside lazy mode every proxied peer is offered again; in both modes
// the Offers owed for want of a relay address go out.
void reoffer_after_relay_connect(const std::shared_ptr<RelayManagerState>& s);
// After the ICE agents started over with new credentials: offers again every lazy peer of the map
// whose traffic flows (its next retry is scheduled as after an activation).
void reoffer_active_lazy_peers(const std::shared_ptr<RelayManagerState>& s);

}  // namespace sivex::engine
