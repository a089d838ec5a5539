// The ICE manager's per-agent tasks: signalling the agent's candidates, moving the
// peer onto the nominated path and back, and data from the path to WireGuard.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <utility>

#include "sivex/core/log.hpp"
#include "sivex/engine/ice_mgr.hpp"
#include "sivex/engine/relay_mgr.hpp"
#include "sivex/signal/messages.hpp"
#include "../supervise.hpp"

namespace sivex::engine {

namespace asio = boost::asio;

namespace {

// A failure that costs one event or one datagram, told once per agent at WARN and after that at
// debug: a hook that keeps failing must not flood the log once per datagram. What cannot be
// logged is dropped all the same.
void log_dropped(bool& told, const char* message, const std::string& peer_key) {
    const auto level = std::exchange(told, true) ? log::Level::Debug : log::Level::Warn;
    try {
        if (log::enabled(level, kIceLogTarget))
            log::emit(level, kIceLogTarget, message,
                      {{"peer", short_key(peer_key)}, {"error", what_of(std::current_exception())}});
    } catch (...) {
    }
}

}  // namespace

// The agent's events and datagrams live in its queues, not in these frames: a throw while one is
// handled (a Send, a proxy hook, whatever it throws) costs that one only. Ended, either task
// would leave the peer's direct path half working for the rest of the agent's life (datagrams
// that never reach WireGuard, a nominated pair or a lost consent never acted on). Neither task
// has a stop of its own: each ends when the agent closes its queue.
asio::awaitable<void> IceManager::run_peer_events(std::shared_ptr<IceManager> self, std::string peer_key,
                                                  std::shared_ptr<ice::Agent> agent) {
    asio::co_spawn(self->deps_.ex, pump_direct_to_wireguard(self, peer_key, agent), asio::detached);
    bool told = false;
    for (;;) {
        auto event = co_await agent->events().pop();
        if (!event) break;
        try {
            co_await self->on_event(peer_key, agent, std::move(*event));
        } catch (...) {
            log_dropped(told, "ice: agent event failed; dropped", peer_key);
        }
    }
}

asio::awaitable<void> IceManager::pump_direct_to_wireguard(std::shared_ptr<IceManager> self, std::string peer_key,
                                                           std::shared_ptr<ice::Agent> agent) {
    bool told = false;
    for (;;) {
        auto datagram = co_await agent->data().pop();
        if (!datagram) break;
        auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(datagram->data()), datagram->size());
        try {
            self->deps_.proxies->deliver_to_wireguard(peer_key, bytes);
        } catch (...) {
            log_dropped(told, "ice: direct datagram to WireGuard failed; dropped", peer_key);
        }
    }
}

asio::awaitable<void> IceManager::handle_event_for_test(std::string peer_key, std::shared_ptr<ice::Agent> agent,
                                                        ice::AgentEvent event) {
    co_await on_event(peer_key, agent, std::move(event));
}

asio::awaitable<void> IceManager::on_event(const std::string& peer_key, const std::shared_ptr<ice::Agent>& agent,
                                           ice::AgentEvent event) {
    if (auto* local = std::get_if<ice::LocalCandidate>(&event)) {
        auto line = ice::format_candidate(local->candidate);
        auto key = key_from_base64(peer_key);
        if (!key) {
            log::debug(kIceLogTarget, "ice: bad peer key", {{"peer", short_key(peer_key)}, {"error", key.error().message()}});
            co_return;
        }
        auto body = signal::new_signal_body(signal::BodyType::Candidate, line, deps_.wg_port);
        auto sent = co_await deps_.signal->send(*key, std::move(body));
        if (sent)
            log::debug(kIceLogTarget, "ice: sent local candidate", {{"peer", short_key(peer_key)}, {"line", line}});
        else
            log::debug(kIceLogTarget, "ice: candidate send failed",
                       {{"peer", short_key(peer_key)}, {"line", line}, {"error", sent.error().message()}});
        co_return;
    }
    // A replaced or stopped agent's late events must not touch the peer's current path.
    if (!is_current(peer_key, agent)) co_return;
    if (auto* nominated = std::get_if<ice::Nominated>(&event)) {
        std::weak_ptr<ice::Agent> weak = agent;
        deps_.proxies->set_direct(peer_key, [weak](std::span<const std::uint8_t> datagram) {
            auto a = weak.lock();
            if (!a || !a->running()) return false;
            auto to = a->selected();
            if (!to) return false;
            a->send_direct(std::as_bytes(datagram), *to);
            return true;
        });
        log::info(kIceLogTarget, "ice: direct path up (upgraded from relay)",
                  {{"peer", short_key(peer_key)}, {"remote", ice::fmt_endpoint(nominated->remote)}});
        co_return;
    }
    // Consent lost: the agent has ended.
    deps_.proxies->clear_direct(peer_key);
    {
        std::lock_guard lock(mutex_);
        auto it = peers_.find(peer_key);
        if (it != peers_.end()) {
            it->second.agent.reset();
            it->second.remote.reset();
        }
    }
    log::info(kIceLogTarget, "ice: direct path lost, back on the relay", {{"peer", short_key(peer_key)}});
    if (deps_.path_lost) deps_.path_lost(peer_key);
}

}  // namespace sivex::engine
