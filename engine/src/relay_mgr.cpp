// The relay manager: start, settings, endpoints and the offer tasks (retry, or lazy activation
// and idle deactivation). Offers are sent in offer_sender.cpp, the signal stream in signal_stream.cpp.
#include "sivex/engine/relay_mgr.hpp"

#include <algorithm>
#include <map>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "relay_mgr_state.hpp"
#include "stun_servers.hpp"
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

asio::awaitable<Result<void>> SignalLink::send(WgKey recipient, signalexchange::Body body) {
    auto inner = inner_;
    if (!inner) co_return fail(Error("Send RPC", Error("signal not connected")));
    auto sent = co_await inner->send(recipient, std::move(body));
    co_return sent;
}

asio::awaitable<Result<std::unique_ptr<signal::IncomingStream>>> SignalLink::open_stream() {
    auto inner = inner_;
    if (!inner) co_return fail(Error("ConnectStream RPC", Error("signal not connected")));
    auto opened = co_await inner->open_stream();
    co_return opened;
}

void SignalLink::test_connection(std::chrono::milliseconds deadline) {
    if (inner_) inner_->test_connection(deadline);
}

std::uint64_t RelayManagerState::spawn(asio::awaitable<void> task, const char* name) {
    const std::uint64_t id = next_stop++;
    auto& stop = *stops.emplace(id, std::make_unique<asio::cancellation_signal>()).first->second;
    std::weak_ptr<RelayManagerState> weak = weak_from_this();
    asio::co_spawn(ex, std::move(task),
                   asio::bind_cancellation_slot(stop.slot(), [name, weak, id](std::exception_ptr e) {
                       // The stop goes once the task's frame is gone: until then its slot is in use.
                       if (auto s = weak.lock()) asio::post(s->ex, [weak, id] {
                           if (auto st = weak.lock()) st->stops.erase(id);
                       });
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
    return id;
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

std::string delay_text(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
    return fmt::format("{}ms", d.count());
}

}  // namespace

asio::awaitable<void> run_signal(std::shared_ptr<RelayManagerState> s) {
    UplinkBackoff backoff(s->timings.stream_backoff_first, s->timings.stream_backoff_max, s->uplink_changes);
    for (;;) {
        auto connected = co_await s->connect_signal(s->signal_url, s->keys);
        if (connected) {
            s->signal->connect(std::move(*connected));
            break;
        }
        auto e = connected.error().context(fmt::format("signal connect {}", s->signal_url));
        log::warn(kRelayLogTarget, "signal: connect failed",
                  {{"error", e.chain_text()}, {"retry_in", delay_text(backoff.delay())}});
        auto uplink = co_await uplink_pause(s, backoff.delay(), backoff.seen_uplink_changes());
        backoff.after_pause(uplink);
    }
    // What peer_endpoint could not offer while the channel was missing.
    if (!s->lazy) {
        for (const auto& peer : s->paths->proxied_peers())
            if (s->known.contains(peer)) start_offer(s, peer, false, false);
    }
    co_await run_signal_stream(s);
}

asio::awaitable<void> run_offer_retry(std::shared_ptr<RelayManagerState> s) {
    auto& retries = s->retries;
    std::string seen_url = s->current_relay_url().value_or("");
    auto deadline = s->clock->now();
    for (;;) {
        // An agent refused for want of descriptors has no Offer or Answer left to start it (its
        // peer answered): it waits for a free descriptor on this schedule.
        if (s->ice) s->ice_hooks->retry_refused_agents();
        // A new relay connection starts every schedule again, due at once: the Offers so far
        // named the old relay. (Kept, not cleared: a lazy peer without a schedule is only retried
        // while its last Offer stands.)
        std::string url = s->current_relay_url().value_or("");
        if (url != seen_url) {
            for (auto& entry : retries) entry.second = OfferRetry{};
            seen_url = url;
        }
        auto peers = s->paths->proxied_peers();
        std::erase_if(retries, [&](const auto& entry) {
            return std::find(peers.begin(), peers.end(), entry.first) == peers.end();
        });
        const auto now = s->clock->now();
        for (const auto& peer : peers) {
            // Only peers of the current map are offered to.
            if (!s->known.contains(peer)) continue;
            // Lazy runs retry only the Offers that traffic asked for, while it lasts.
            if (s->lazy && !s->paths->is_active(peer)) {
                retries.erase(peer);
                continue;
            }
            if (s->answered.contains(peer)) {
                retries.erase(peer);
                continue;
            }
            auto it = retries.find(peer);
            if (s->lazy && it == retries.end()) {
                // The activation has just sent the first Offer; the other side offers otherwise.
                if (s->offered.contains(peer))
                    retries[peer] = OfferRetry{1, now + retry_delay(1, s->timings)};
                continue;
            }
            if (it != retries.end() && now < it->second.next_at) continue;
            std::uint32_t attempts = it == retries.end() ? 1 : it->second.attempts;
            if (it != retries.end() && attempts < UINT32_MAX) ++attempts;
            retries[peer] = OfferRetry{attempts, now + retry_delay(attempts, s->timings)};
            s->offered.erase(peer);
            start_offer(s, peer, true, false);
        }
        // Ticks missed while the process was stalled are made up at once.
        deadline += s->timings.retry_tick;
        co_await s->clock->wait_until(deadline);
    }
}

asio::awaitable<void> run_lazy_activation(std::shared_ptr<RelayManagerState> s, std::shared_ptr<KeyQueue> q) {
    for (;;) {
        auto peer = co_await q->pop();
        if (!peer) co_return;
        // Queued before an apply dropped the peer.
        if (!s->known.contains(*peer)) continue;
        log::debug(kRelayLogTarget, "relay: lazy activation (outbound traffic)", {{"peer", short_key(*peer)}});
        start_offer(s, *peer, false, true);
    }
}

asio::awaitable<void> run_lazy_deactivation(std::shared_ptr<RelayManagerState> s) {
    auto deadline = s->clock->now();
    for (;;) {
        for (const auto& peer : s->paths->deactivate_idle(now_unix(*s), s->timings.lazy_idle_secs)) {
            s->offered.erase(peer);
            log::debug(kRelayLogTarget, "relay: lazy deactivation (idle)", {{"peer", short_key(peer)}});
        }
        deadline += s->timings.lazy_check;
        co_await s->clock->wait_until(deadline);
    }
}

namespace {

// A resolver not yet up at boot must not leave the run without server-reflexive candidates:
// names that did not resolve are looked up again until they do.
asio::awaitable<void> look_up_stun_servers(std::shared_ptr<RelayManagerState> s, std::vector<std::string> urls,
                                           std::uint64_t generation) {
    StunList list(urls);
    UplinkBackoff backoff(s->timings.stun_retry_first, s->timings.stun_retry_max, s->uplink_changes);
    bool handed = false;
    for (;;) {
        const bool resolved = co_await list.look_up(s->resolve_stun);
        // Overtaken by a newer list.
        if (s->stopped || generation != s->stun_generation) co_return;
        if (!handed || resolved) s->ice_hooks->set_stun_servers(list.servers());
        handed = true;
        if (list.complete()) co_return;
        log::info(kRelayLogTarget, "ice: STUN names did not resolve; looking them up again",
                  {{"unresolved", list.unresolved()}, {"retry_in", delay_text(backoff.delay())}});
        auto uplink = co_await uplink_pause(s, backoff.delay(), backoff.seen_uplink_changes());
        if (s->stopped || generation != s->stun_generation) co_return;
        backoff.after_pause(uplink);
    }
}

}  // namespace

void set_stun_urls(const std::shared_ptr<RelayManagerState>& s, const std::vector<std::string>& urls) {
    if (!s->ice || s->stopped || urls == s->stun_urls) return;
    s->stun_urls = urls;
    // The older lookup may be waiting to try again; it has nothing left to do.
    if (s->stun_task) {
        if (auto it = s->stops.find(*s->stun_task); it != s->stops.end())
            it->second->emit(asio::cancellation_type::terminal);
    }
    s->stun_task = s->spawn(look_up_stun_servers(s, urls, ++s->stun_generation), "stun lookup");
}

RelayManager::RelayManager(std::shared_ptr<RelayManagerState> state) : state_(std::move(state)) {}
RelayManager::~RelayManager() { stop(); }

void RelayManager::stop() {
    if (state_->stopped) return;
    state_->stopped = true;
    for (auto& [id, stop] : state_->stops) stop->emit(asio::cancellation_type::terminal);
    if (state_->offers) state_->offers->close();
    state_->ice_hooks->stop();
    state_->paths->stop();
}

void RelayManager::update_relay_settings(const RelayInfo& relay) {
    {
        std::lock_guard lock(state_->settings_mutex);
        state_->settings = relay;
    }
    set_stun_urls(state_, relay.stun_servers);
}

void RelayManager::set_known_peers(const std::vector<std::string>& peer_keys) {
    auto& s = *state_;
    s.known.replace(peer_keys);
    // The agents first, so no direct path points at a proxy about to close.
    if (s.ice) s.ice_hooks->set_known_peers(peer_keys);
    // Departed peers leave nothing behind: a peer that comes back starts afresh.
    for (const auto& peer : s.paths->proxied_peers())
        if (!s.known.contains(peer)) s.paths->release_peer(peer);
    s.offered.keep_only(s.known);
    s.answered.keep_only(s.known);
    std::erase_if(s.retries, [&](const auto& entry) { return !s.known.contains(entry.first); });
}

asio::awaitable<Result<SocketAddr>> RelayManager::peer_endpoint(std::string peer_key) {
    auto addr = state_->paths->ensure_peer_proxy(peer_key);
    if (!addr) co_return addr;
    if (!state_->lazy) start_offer(state_, peer_key, false, false);
    co_return addr;
}

bool RelayManager::peer_has_direct_path(std::string_view peer_key) const {
    return state_->paths->has_direct_path(peer_key);
}

void RelayManager::set_direct_listener(std::function<void(const std::string&, bool)> listener) {
    std::lock_guard lock(state_->direct_listener_mutex);
    state_->direct_listener = std::move(listener);
}

void RelayManager::on_uplink_changed(std::chrono::milliseconds deadline) {
    if (state_->stopped) return;
    // Reconnects and lookups waiting in their back-off try again at once.
    ++state_->uplink_changes;
    state_->uplink_changed->notify();
    // The reconnected relay re-offers every peer outside lazy mode, with the new credentials;
    // lazy peers whose traffic flows are offered here, as nothing else would ask for it.
    if (state_->ice) {
        state_->ice_hooks->restart();
        reoffer_active_lazy_peers(state_);
    }
    state_->paths->redial_relay();
    state_->signal->test_connection(deadline);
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
    s->uplink_changed = std::make_shared<mgmt::grpc::Event>(s->ex);
    s->resolve_stun = deps.resolve_stun ? std::move(deps.resolve_stun) : StunResolver([](std::string host, std::uint16_t port) {
        return resolve_stun_name(std::move(host), port);
    });
    s->clock = deps.clock ? deps.clock : std::make_shared<SteadyTaskClock>();
    s->settings = start.relay;
    s->signal_url = signal_dial_url(start.relay.signal_url);
    s->connect_signal = std::move(deps.connect_signal);
    s->signal = std::make_shared<SignalLink>(start.keys);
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
            // until the relay reconnects. A lazy peer whose traffic still flows is queued for an
            // Offer as its next datagram would queue it after an idle spell.
            ctx.path_lost = [weak](const std::string& peer) {
                if (auto st = weak.lock()) {
                    st->offered.erase(peer);
                    st->answered.erase(peer);
                    if (st->activations && st->paths->is_active(peer)) st->activations->push(peer);
                }
            };
            ice = deps.make_ice(std::move(ctx));
        }
    }
    // Without an ICE manager every peer stays on the relay.
    s->ice = start.ice && ice != nullptr;
    s->ice_hooks = ice ? ice : std::make_shared<IceHooks>();

    if (s->ice) {
        set_stun_urls(s, start.relay.stun_servers);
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
    hooks.on_connected = [weak]() { reoffer_after_relay_connect(weak.lock()); };
    // Before the relay client, whose connect hook hands them Offers.
    s->offers = std::make_shared<KeyQueue>(s->ex);
    for (int i = 0; i < kOfferSenders; ++i) s->spawn(run_offer_sender(s, s->offers), "offer sender");
    s->paths->start_relay(std::move(hooks));

    s->spawn(run_signal(s), "signal stream");
    s->spawn(run_offer_retry(s), "offer retry");
    if (s->lazy) {
        auto q = std::make_shared<KeyQueue>(s->ex);
        s->activations = q;
        s->paths->set_activity_sink([q](const std::string& peer) { q->push(peer); });
        s->spawn(run_lazy_activation(s, q), "lazy activation");
        s->spawn(run_lazy_deactivation(s), "lazy deactivation");
        log::info(kRelayLogTarget, "relay: lazy connection enabled (offers deferred until traffic)");
    }
    co_return std::make_shared<RelayManager>(s);
}

}  // namespace sivex::engine
