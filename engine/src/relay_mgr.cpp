// The relay manager: start, settings, endpoints, offers and the offer tasks (retry, or lazy
// activation and idle deactivation). The signal stream is in signal_stream.cpp.
#include "sivex/engine/relay_mgr.hpp"

#include <algorithm>
#include <map>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "relay_mgr_state.hpp"
#include "sivex/core/log.hpp"
#include "sivex/core/utf8.hpp"
#include "sivex/engine/status.hpp"
#include "sivex/signal/messages.hpp"

namespace asio = boost::asio;

namespace sivex::engine {

std::string short_key(std::string_view key) { return safe_text(key.substr(0, 8)); }

std::string signal_dial_url(std::string_view signal_url) {
    if (signal_url.find("://") != std::string_view::npos) return std::string(signal_url);
    return fmt::format("https://{}", signal_url);
}

bool offers_first(std::string_view own_key, std::string_view peer_key) { return own_key > peer_key; }

std::chrono::milliseconds retry_delay(std::uint32_t attempts, const RelayTimings& timings) {
    if (attempts > 64 || attempts == 0) return timings.retry_max;
    const unsigned shift = attempts - 1;
    if (shift >= 40) return timings.retry_max;
    const std::uint64_t ms = static_cast<std::uint64_t>(timings.retry_first.count()) << shift;
    return std::min(std::chrono::milliseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(ms, INT64_MAX))),
                    timings.retry_max);
}

asio::awaitable<std::optional<std::string>> KeyQueue::pop() {
    while (items_.empty() && !closed_) co_await changed_.wait();
    if (items_.empty()) co_return std::nullopt;
    std::string key = std::move(items_.front());
    items_.pop_front();
    co_return key;
}

void RelayManagerState::spawn(asio::awaitable<void> task, const char* name) {
    stops.push_back(std::make_unique<asio::cancellation_signal>());
    asio::co_spawn(ex, std::move(task),
                   asio::bind_cancellation_slot(stops.back()->slot(), [name](std::exception_ptr e) {
                       if (!e) return;
                       try {
                           try {
                               std::rethrow_exception(e);
                           } catch (const asio::multiple_exceptions& both) {
                               // Both sides of a race were stopped; the first tells why.
                               std::rethrow_exception(both.first_exception());
                           }
                       } catch (const boost::system::system_error& err) {
                           // Our own stop: neither success nor failure.
                           if (err.code() == asio::error::operation_aborted) return;
                           log::warn(kRelayLogTarget, "relay: task ended", {{"task", name}, {"error", err.what()}});
                       } catch (const std::exception& err) {
                           log::warn(kRelayLogTarget, "relay: task ended", {{"task", name}, {"error", err.what()}});
                       }
                   }));
}

namespace {

// The proxies' direct side as the ICE manager sees it, telling the manager's listener of each change.
class NotifyingDirectPaths final : public DirectPaths {
public:
    NotifyingDirectPaths(std::shared_ptr<DirectPaths> inner, std::weak_ptr<RelayManagerState> state)
        : inner_(std::move(inner)), state_(std::move(state)) {}
    void set_direct(const std::string& peer_key, std::function<bool(std::span<const std::uint8_t>)> send) override {
        inner_->set_direct(peer_key, std::move(send));
        if (auto s = state_.lock()) s->direct_changed(peer_key, true);
    }
    void clear_direct(const std::string& peer_key) override {
        inner_->clear_direct(peer_key);
        if (auto s = state_.lock()) s->direct_changed(peer_key, false);
    }
    void deliver_to_wireguard(const std::string& peer_key, std::span<const std::uint8_t> datagram) override {
        inner_->deliver_to_wireguard(peer_key, datagram);
    }

private:
    std::shared_ptr<DirectPaths> inner_;
    std::weak_ptr<RelayManagerState> state_;
};

std::uint64_t now_unix(const RelayManagerState& s) { return s.unix_now ? s.unix_now() : unix_now(); }

}  // namespace

asio::awaitable<void> send_offer(std::shared_ptr<RelayManagerState> s, std::string peer_key, bool forced,
                                 bool lazy_reset) {
    // The side whose key sorts higher offers; retries and relay reconnects offer regardless.
    if (!forced && !offers_first(s->own_key, peer_key)) co_return;
    auto url = s->current_relay_url();
    if (!url) {
        if (lazy_reset) s->paths->reset_active(peer_key);
        co_return;
    }
    // One outstanding Offer per peer, whoever asks.
    if (!s->offered.insert(peer_key)) co_return;
    Result<void> sent;
    auto key = key_from_base64(peer_key);
    if (!key) {
        sent = fail(key.error().context("peer pubkey"));
    } else {
        std::optional<signal::IceCredentials> creds;
        if (s->ice) creds = s->ice_hooks->credentials_for(peer_key);
        if (!creds) creds = signal::new_ice_credentials();
        auto body = signal::new_signal_body(signal::BodyType::Offer, creds->payload(), s->port);
        body.set_relay_server_address(*url);
        sent = co_await s->signal->send(*key, std::move(body));
    }
    if (!sent) {
        log::warn(kRelayLogTarget, "relay: offer send failed",
                  {{"peer", short_key(peer_key)}, {"error", sent.error().message()}});
        s->offered.erase(peer_key);
        if (lazy_reset) s->paths->reset_active(peer_key);
        co_return;
    }
    log::debug(kRelayLogTarget, "relay: sent offer", {{"peer", short_key(peer_key)}});
}

asio::awaitable<void> reoffer_after_relay_connect(std::shared_ptr<RelayManagerState> s) {
    if (!s || s->stopped || s->lazy) co_return;
    s->offered.clear();
    s->answered.clear();
    for (const auto& peer : s->paths->proxied_peers()) {
        if (!s->known.contains(peer)) continue;
        co_await send_offer(s, peer, true, false);
    }
}

asio::awaitable<void> run_offer_retry(std::shared_ptr<RelayManagerState> s) {
    struct OfferRetry {
        std::uint32_t attempts = 0;
        std::chrono::steady_clock::time_point next_at;
    };
    std::map<std::string, OfferRetry> retries;
    std::string seen_url = s->current_relay_url().value_or("");
    asio::steady_timer tick(co_await asio::this_coro::executor);
    auto deadline = std::chrono::steady_clock::now();
    for (;;) {
        // A new relay connection starts every schedule again.
        std::string url = s->current_relay_url().value_or("");
        if (url != seen_url) {
            retries.clear();
            seen_url = url;
        }
        auto peers = s->paths->proxied_peers();
        std::erase_if(retries, [&](const auto& entry) {
            return std::find(peers.begin(), peers.end(), entry.first) == peers.end();
        });
        const auto now = std::chrono::steady_clock::now();
        for (const auto& peer : peers) {
            // Only peers of the current map are offered to.
            if (!s->known.contains(peer)) continue;
            if (s->answered.contains(peer)) {
                retries.erase(peer);
                continue;
            }
            auto it = retries.find(peer);
            if (it != retries.end() && now < it->second.next_at) continue;
            std::uint32_t attempts = it == retries.end() ? 1 : it->second.attempts;
            if (it != retries.end() && attempts < UINT32_MAX) ++attempts;
            retries[peer] = OfferRetry{attempts, now + retry_delay(attempts, s->timings)};
            s->offered.erase(peer);
            co_await send_offer(s, peer, true, false);
        }
        // Ticks missed while sending are made up at once.
        deadline += s->timings.retry_tick;
        tick.expires_at(deadline);
        co_await tick.async_wait(asio::use_awaitable);
    }
}

asio::awaitable<void> run_lazy_activation(std::shared_ptr<RelayManagerState> s, std::shared_ptr<KeyQueue> q) {
    for (;;) {
        auto peer = co_await q->pop();
        if (!peer) co_return;
        log::debug(kRelayLogTarget, "relay: lazy activation (outbound traffic)", {{"peer", short_key(*peer)}});
        co_await send_offer(s, *peer, false, true);
    }
}

asio::awaitable<void> run_lazy_deactivation(std::shared_ptr<RelayManagerState> s) {
    asio::steady_timer tick(co_await asio::this_coro::executor);
    auto deadline = std::chrono::steady_clock::now();
    for (;;) {
        for (const auto& peer : s->paths->deactivate_idle(now_unix(*s), s->timings.lazy_idle_secs)) {
            s->offered.erase(peer);
            log::debug(kRelayLogTarget, "relay: lazy deactivation (idle)", {{"peer", short_key(peer)}});
        }
        deadline += s->timings.lazy_check;
        tick.expires_at(deadline);
        co_await tick.async_wait(asio::use_awaitable);
    }
}

RelayManager::RelayManager(std::shared_ptr<RelayManagerState> state) : state_(std::move(state)) {}
RelayManager::~RelayManager() { stop(); }

void RelayManager::stop() {
    if (state_->stopped) return;
    state_->stopped = true;
    for (auto& stop : state_->stops) stop->emit(asio::cancellation_type::terminal);
    state_->ice_hooks->stop();
    state_->paths->stop();
}

void RelayManager::update_relay_settings(const RelayInfo& relay) {
    {
        std::lock_guard lock(state_->settings_mutex);
        state_->settings = relay;
    }
    if (state_->ice) state_->ice_hooks->set_stun_servers(resolve_stun_servers(relay.stun_servers));
}

void RelayManager::set_known_peers(const std::vector<std::string>& peer_keys) {
    state_->known.replace(peer_keys);
    if (state_->ice) state_->ice_hooks->set_known_peers(peer_keys);
}

asio::awaitable<Result<SocketAddr>> RelayManager::peer_endpoint(std::string peer_key) {
    auto addr = state_->paths->ensure_peer_proxy(peer_key);
    if (!addr) co_return addr;
    if (!state_->lazy) co_await send_offer(state_, peer_key, false, false);
    co_return addr;
}

bool RelayManager::peer_has_direct_path(std::string_view peer_key) const {
    return state_->paths->has_direct_path(peer_key);
}

void RelayManager::set_direct_listener(std::function<void(const std::string&, bool)> listener) {
    std::lock_guard lock(state_->direct_listener_mutex);
    state_->direct_listener = std::move(listener);
}

asio::awaitable<Result<std::shared_ptr<RelayManager>>> start_relay_manager(RelayStart start, RelayManagerDeps deps) {
    auto s = std::make_shared<RelayManagerState>();
    s->ex = co_await asio::this_coro::executor;
    s->own_key = key_to_base64(start.keys.public_key);
    s->keys = start.keys;
    s->iface = start.iface;
    s->port = start.port;
    s->lazy = start.lazy;
    s->timings = deps.timings;
    s->unix_now = deps.unix_now;
    s->settings = start.relay;

    const std::string url = signal_dial_url(start.relay.signal_url);
    auto signal = co_await deps.connect_signal(url, start.keys);
    if (!signal) co_return fail(signal.error().context(fmt::format("signal connect {}", url)));
    s->signal = std::move(*signal);
    s->paths = deps.make_data_path(start.port, start.lazy);

    std::weak_ptr<RelayManagerState> weak = s;
    std::shared_ptr<IceHooks> ice = deps.ice;
    if (!ice && start.ice && deps.make_ice) {
        if (auto direct = s->paths->direct_paths()) {
            IceContext ctx{.signal = s->signal,
                           .proxies = std::make_shared<NotifyingDirectPaths>(std::move(direct), weak),
                           .own_key = s->own_key,
                           .wg_iface = s->iface, .wg_port = s->port, .path_lost = nullptr};
            // Without this the retry task skips the peer (answered) and it stays on the relay
            // until the relay reconnects.
            ctx.path_lost = [weak](const std::string& peer) {
                if (auto st = weak.lock()) {
                    st->offered.erase(peer);
                    st->answered.erase(peer);
                }
            };
            ice = deps.make_ice(std::move(ctx));
        }
    }
    // Without an ICE manager every peer stays on the relay.
    s->ice = start.ice && ice != nullptr;
    s->ice_hooks = ice ? ice : std::make_shared<IceHooks>();

    if (s->ice) {
        s->ice_hooks->set_stun_servers(resolve_stun_servers(start.relay.stun_servers));
        log::info(kRelayLogTarget, "ice: direct P2P enabled (relay stays the fallback)",
                  {{"stun", start.relay.stun_servers.size()}});
    }

    RelayClientHooks hooks;
    hooks.read_settings = [weak]() {
        RelayCredentialsView v;
        if (auto st = weak.lock()) {
            auto copy = st->settings_copy();
            v = {copy.relay_url, copy.token_payload, copy.token_signature};
        }
        return v;
    };
    hooks.on_connected = [weak]() { return reoffer_after_relay_connect(weak.lock()); };
    s->paths->start_relay(std::move(hooks));

    s->spawn(run_signal_stream(s), "signal stream");
    if (!s->lazy) {
        s->spawn(run_offer_retry(s), "offer retry");
    } else {
        auto q = std::make_shared<KeyQueue>(s->ex);
        s->paths->set_activity_sink([q](const std::string& peer) { q->push(peer); });
        s->spawn(run_lazy_activation(s, q), "lazy activation");
        s->spawn(run_lazy_deactivation(s), "lazy deactivation");
        log::info(kRelayLogTarget, "relay: lazy connection enabled (offers deferred until traffic)");
    }
    co_return std::make_shared<RelayManager>(s);
}

}  // namespace sivex::engine
