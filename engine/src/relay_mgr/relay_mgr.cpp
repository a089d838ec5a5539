// The relay manager's public handle: start (the shared state, the seams, the tasks), settings,
// endpoints, the uplink change and stop. Each task lives in a file of its own (relay_mgr_tasks.hpp).
#include "sivex/engine/relay_mgr.hpp"

#include <span>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "relay_mgr_tasks.hpp"
#include "stun_servers.hpp"
#include "sivex/core/log.hpp"
#include "sivex/core/utf8.hpp"

namespace asio = boost::asio;

namespace sivex::engine {

std::string short_key(std::string_view key) { return safe_text(key.substr(0, 8)); }

std::string signal_dial_url(std::string_view signal_url) {
    if (signal_url.find("://") != std::string_view::npos) return std::string(signal_url);
    return fmt::format("https://{}", signal_url);
}

bool offers_first(std::string_view own_key, std::string_view peer_key) { return own_key > peer_key; }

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

}  // namespace

RelayManager::RelayManager(std::shared_ptr<RelayManagerState> state) : state_(std::move(state)) {}
RelayManager::~RelayManager() { stop(); }

void RelayManager::stop() {
    if (state_->stopped) return;
    state_->stopped = true;
    for (auto& [id, stop] : state_->stops) stop->request();
    if (state_->offer_queue) state_->offer_queue->close();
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
    s.offers->on_map_changed(peer_keys);
}

asio::awaitable<Result<SocketAddr>> RelayManager::peer_endpoint(std::string peer_key) {
    auto addr = state_->paths->ensure_peer_proxy(peer_key);
    if (!addr) co_return addr;
    if (!state_->lazy) request_offer(state_, peer_key, OfferRequest::first, false);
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
    s->offers = std::make_unique<PeerOffers>(start.lazy);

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
                    st->offers->on_path_lost(peer);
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
    s->offer_queue = std::make_shared<KeyQueue>(s->ex);
    for (int i = 0; i < kOfferSenders; ++i) {
        s->spawn([s, q = s->offer_queue] { return run_offer_sender(s, q); }, "offer sender");
    }
    s->paths->start_relay(std::move(hooks));

    s->spawn([s] { return run_signal(s); }, "signal stream");
    s->spawn([s] { return run_offer_retry(s); }, "offer retry");
    if (s->lazy) {
        auto q = std::make_shared<KeyQueue>(s->ex);
        s->activations = q;
        s->paths->set_activity_sink([q](const std::string& peer) { q->push(peer); });
        s->spawn([s, q] { return run_lazy_activation(s, q); }, "lazy activation");
        s->spawn([s] { return run_lazy_deactivation(s); }, "lazy deactivation");
        log::info(kRelayLogTarget, "relay: lazy connection enabled (offers deferred until traffic)");
    }
    co_return std::make_shared<RelayManager>(s);
}

}  // namespace sivex::engine
