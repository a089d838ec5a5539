// apply_network_map: the host steps in their fixed order, which failures end the
// apply, and the status written after a successful one.
#include <boost/asio/this_coro.hpp>

#include "sivex/core/log.hpp"
#include "sivex/engine/engine.hpp"
#include "sivex/engine/errors.hpp"

namespace sivex::engine {

namespace {
constexpr unsigned kMaxPortRetries = 10;

// The peers whose positions are not in `left_out` (ascending), in order.
std::vector<Peer> peers_except(const std::vector<Peer>& peers, const std::vector<std::size_t>& left_out) {
    std::vector<Peer> out;
    out.reserve(peers.size() - left_out.size());
    auto skip = left_out.begin();
    for (std::size_t i = 0; i < peers.size(); ++i) {
        if (skip != left_out.end() && *skip == i) {
            ++skip;
            continue;
        }
        out.push_back(peers[i]);
    }
    return out;
}
}  // namespace

asio::awaitable<Result<void>> Engine::bring_up_interface(const NetworkMap& map, bool& interface_ready) {
    if (!map.local_address) co_return fail(engine_config_error("network map has no local address"));
    InterfaceSettings settings{config_.wg_iface, config_.private_key, *map.local_address, config_.wg_port};
    const std::uint16_t wanted = settings.listen_port;
    unsigned retries = 0;
    for (;;) {
        auto up = co_await deps_.host.interface_up(settings);
        if (up) break;
        // A taken listen port moves on to the next one, at most ten times.
        if (wg::is_addr_in_use(up.error()) && retries < kMaxPortRetries && settings.listen_port < 65535) {
            log::warn(kLogTarget, "wg port busy, trying next",
                      {{"port", settings.listen_port}, {"next", settings.listen_port + 1}});
            ++settings.listen_port;
            ++retries;
            continue;
        }
        wipe(settings.private_key.bytes.data(), settings.private_key.bytes.size());
        co_return fail(engine_wg_error(up.error()));
    }
    wipe(settings.private_key.bytes.data(), settings.private_key.bytes.size());
    if (settings.listen_port != wanted) {
        log::warn(kLogTarget, "wg port was busy — using another port for this run",
                  {{"wanted", wanted}, {"using", settings.listen_port}});
        // For the rest of this run only; the configuration file keeps its port.
        config_.wg_port = settings.listen_port;
    }
    auto zone = co_await deps_.host.ensure_overlay_zone(config_.wg_iface);
    if (!zone) log::warn(kLogTarget, "overlay firewall zone setup failed", {{"error", zone.error().text()}});
    interface_ready = true;
    log::info(kLogTarget, "interface up", {{"iface", config_.wg_iface}});
    co_return Result<void>{};
}

asio::awaitable<std::vector<std::size_t>> Engine::setup_relay_path(const NetworkMap& map, std::vector<Peer>& peers) {
    // Settings are kept from the latest map that carried any.
    if (map.relay) relay_info_ = *map.relay;
    if (!relay_info_ || relay_info_->relay_url.empty() || relay_info_->token_payload.empty() || !relay_starter_)
        co_return std::vector<std::size_t>{};
    if (!relay_manager_) {
        RelayStart start{keypair_from_private(config_.private_key), *relay_info_, config_.wg_iface, config_.wg_port,
                         flags_.lazy, flags_.ice};
        auto started = co_await relay_starter_(std::move(start));
        if (!started) {
            // Tried again at the next apply.
            log::warn(kLogTarget, "relay: manager start failed", {{"error", started.error().chain_text()}});
            co_return std::vector<std::size_t>{};
        }
        relay_manager_ = std::move(*started);
        relay_manager_->set_direct_listener([status = status_, keys = status_keys_](const std::string& peer, bool direct) {
            std::vector<std::size_t> entries;
            {
                std::lock_guard lock(keys->mutex);
                for (std::size_t i = 0; i < keys->keys.size(); ++i)
                    if (keys->keys[i] == peer) entries.push_back(i);
            }
            if (entries.empty()) return;
            status->update([&](EngineStatus& s) {
                for (auto i : entries)
                    if (i < s.peers.size()) s.peers[i].direct = direct;
            });
        });
        log::info(kLogTarget, "relay: data-path manager started", {{"relay", relay_info_->relay_url}});
    }
    relay_manager_->update_relay_settings(*relay_info_);
    std::vector<std::string> keys;
    keys.reserve(peers.size());
    for (const auto& peer : peers) keys.push_back(key_to_base64(peer.public_key));
    relay_manager_->set_known_peers(keys);
    // A peer without a proxy waits for the map's retry: its map endpoint would bypass the relay,
    // and out of descriptors one line per peer would flood the log.
    std::vector<Peer> proxied;
    proxied.reserve(peers.size());
    std::vector<std::size_t> left_out;
    std::string first_error;
    for (std::size_t i = 0; i < peers.size(); ++i) {
        auto endpoint = co_await relay_manager_->peer_endpoint(keys[i]);
        if (!endpoint) {
            if (left_out.empty()) first_error = endpoint.error().chain_text();
            left_out.push_back(i);
            continue;
        }
        proxied.push_back(std::move(peers[i]));
        proxied.back().endpoint = *endpoint;
    }
    if (!left_out.empty())
        log::warn(kLogTarget, "relay: endpoint failed",
                  {{"peers", left_out.size()}, {"peer", keys[left_out.front()]}, {"error", first_error}});
    peers = std::move(proxied);
    co_return left_out;
}

asio::awaitable<Result<void>> Engine::apply_network_map(NetworkMap map, bool& interface_ready) {
    std::optional<NetworkMap> held(std::move(map));
    auto applied = co_await apply_held(held, interface_ready, std::nullopt);
    if (!applied) co_return fail(std::move(applied.error()));
    co_return Result<void>{};
}

asio::awaitable<std::optional<LocalNetworks>> Engine::read_local_networks() {
    auto read = co_await read_host(deps_.host, config_.wg_iface, false);
    if (read) {
        seen_->networks = read->networks;  // the watch compares with it: a change back is news again
        // A notification still waiting was read before: it takes these networks, or its re-apply
        // would plan with the older ones and undo this apply (a LAN that came up between the two
        // readings would get a peer's route over the overlay).
        if (auto waiting = notify_ ? notify_->take() : std::nullopt) {
            waiting->networks = read->networks;
            notify_->offer(std::move(*waiting));
        }
        co_return std::move(read->networks);
    }
    // Planned with no local networks, a peer's route equal to the LAN would replace the LAN's own
    // route: the last good reading stands, and with none the routes it decides wait for one.
    if (!seen_->networks) {
        log::warn(kLogTarget, "local networks unreadable — no reading yet", {{"error", read.error().chain_text()}});
        co_return std::nullopt;
    }
    log::warn(kLogTarget, "local networks unreadable — planning with the last reading",
              {{"error", read.error().chain_text()}});
    co_return *seen_->networks;
}

asio::awaitable<Result<Engine::Shortfall>> Engine::apply_held(std::optional<NetworkMap>& held, bool& interface_ready,
                                                        std::optional<LocalNetworks> given) {
    const NetworkMap& map = *held;
    const std::string iface = config_.wg_iface;

    // The interface, once per run.
    if (!interface_ready) {
        auto up = co_await bring_up_interface(map, interface_ready);
        if (!up) co_return fail(std::move(up.error()));
    }

    // Decide routes and peers, then drop the routes that are no longer usable.
    const WgKey own_key = keypair_from_private(config_.private_key).public_key;
    std::optional<LocalNetworks> local = std::move(given);
    if (!local) {
        auto read = co_await read_local_networks();
        local = std::move(read);
    }
    // Without any good reading yet, every client route could shadow a local network: they wait
    // for the watch's first reading, whose notification re-applies. The rest does not depend on it.
    ApplyPlan plan = local ? plan_apply(map, own_key, *local, route_networks_, flags_.lazy)
                           : plan_apply_unread(map, own_key, route_networks_, flags_.lazy);
    if (plan.skipped > 0 && !local)
        log::warn(kLogTarget, "client routes wait for a reading of the local networks", {{"routes", plan.skipped}});
    else if (plan.skipped > 0)
        log::info(kLogTarget, "skipped routes shadowing local networks", {{"skipped", plan.skipped}});
    std::vector<IpNet> not_removed;
    if (!plan.stale.empty()) {
        log::info(kLogTarget, "removing routes that are no longer usable", {{"count", plan.stale.size()}});
        auto kept = co_await deps_.host.remove_routes(iface, std::move(plan.stale));
        not_removed = std::move(kept);
    }

    // Remembered even when a later step fails: the client routes, which are what the host holds
    // over the overlay. A route that could not be removed is still ours: it stays in the list, so
    // the next apply (the retry's, on its back-off) removes it.
    route_networks_ = plan.client_networks();
    route_networks_.insert(route_networks_.end(), not_removed.begin(), not_removed.end());
    if (local) local_networks_ = std::move(*local);

    // The relay path: WireGuard talks to each peer through its loopback proxy.
    std::vector<std::size_t> left_out = co_await setup_relay_path(map, plan.peers);

    // Peers; a failure ends the apply.
    auto synced = co_await deps_.host.sync_peers(iface, std::move(plan.peers));
    if (!synced) co_return fail(engine_wg_error(synced.error()));

    // Client routes; one that cannot be installed is logged there, and the apply falls short: not
    // on the host, it is tried again on the retry's back-off rather than at the next map.
    std::vector<IpNet> client = plan.client_networks();
    std::vector<IpNet> not_installed;
    if (!client.empty()) {
        const std::size_t n = client.size();
        auto failed = co_await deps_.host.add_routes(iface, std::move(client));
        not_installed = std::move(failed);
        log::info(kLogTarget, "installed client routes", {{"routes", n - not_installed.size()}});
    }

    // Advertised routes: forwarding on when there are any; the firewall call
    // always, so that withdrawn routes lose their entries.
    std::vector<Route> advertised = plan.advertised_routes();
    const std::size_t advertised_count = advertised.size();
    if (advertised_count > 0) {
        auto fwd = co_await deps_.host.enable_ip_forward();
        if (!fwd) co_return fail(engine_wg_error(fwd.error()));
    }
    auto fw = co_await deps_.host.apply_advertised_routes(iface, std::move(advertised));
    if (!fw) co_return fail(engine_wg_error(fw.error()));
    if (advertised_count > 0)
        log::info(kLogTarget, "set up advertised (gateway) routes", {{"advertised", advertised_count}});

    // The inbound ACL, only with --acl: none removes it; a list gets one
    // accept rule per routed network appended.
    if (flags_.acl) {
        std::optional<std::vector<AclRule>> rules;
        if (map.acl) rules = acl_rules(*map.acl, plan.route_list);
        // A policy that did not go in leaves the old one in force, a withdrawn grant
        // included: the apply fails, and its retry installs it.
        auto acl = co_await deps_.host.apply_acl(iface, std::move(rules));
        if (!acl) co_return fail(engine_wg_error(acl.error()));
    }

    // DNS records, only when the map has some: an empty list leaves the
    // published ones in place.
    if (!map.dns.empty()) {
        const std::size_t n = map.dns.size();
        // "Published" only once a running dnsmasq was told: the file alone answers nothing.
        auto dns = co_await deps_.host.publish_dns_records(map.dns);
        // Records not written, or a dnsmasq not told, would stay so until the next map: the
        // apply fails, and its retry publishes them.
        if (!dns) {
            log::warn(kLogTarget, "dns: apply failed", {{"error", dns.error().text()}});
            co_return fail(engine_wg_error(dns.error()));
        }
        if (*dns == wg::DnsPublish::Reloaded) log::info(kLogTarget, "dns: published overlay records", {{"records", n}});
        else if (*dns == wg::DnsPublish::NoDnsmasq)
            log::info(kLogTarget, "dns: overlay records written, no dnsmasq to reload", {{"records", n}});
        else log::debug(kLogTarget, "dns: no dnsmasq hosts directory, records not published", {{"records", n}});
    }

    // Connected, with the peers WireGuard got: one left out for want of a proxy is neither
    // counted nor listed until the retry gives it one.
    std::vector<Peer> kept;
    if (!left_out.empty()) kept = peers_except(map.peers, left_out);
    const std::vector<Peer>& applied = left_out.empty() ? map.peers : kept;
    state_ = EngineState::connected(applied.size());
    log::info(kLogTarget, "applied network map", {{"peers", state_.peers}});

    // The whole status record, replaced at once.
    auto updates = co_await deps_.host.take_peer_updates(iface);
    EngineStatus status;
    status.state = std::string(as_str(state_));
    status.updated_at = unix_now();
    status.peers = peer_statuses(applied, updates);
    if (relay_manager_)
        for (std::size_t i = 0; i < status.peers.size() && i < applied.size(); ++i)
            status.peers[i].direct = relay_manager_->peer_has_direct_path(key_to_base64(applied[i].public_key));
    if (map.local_address) status.address = fmt_ipnet(*map.local_address);
    status.peer_count = static_cast<std::uint32_t>(applied.size());
    // True while the manager exists in this run, not a connection state.
    status.relay_connected = relay_manager_ != nullptr;
    {
        std::lock_guard lock(status_keys_->mutex);
        status_keys_->keys.clear();
        for (const auto& peer : applied) status_keys_->keys.push_back(key_to_base64(peer.public_key));
    }
    status_->replace(std::move(status));

    // Applied in full, kept for a re-apply after a change of the host's networks; short of
    // proxies, of a route's removal or of a route's install, it stays with the caller for its retry.
    Shortfall shortfall{left_out.size(), not_removed.size(), not_installed.size()};
    if (shortfall.any()) co_return shortfall;
    last_map_ = std::move(held);
    held.reset();
    co_return shortfall;
}

}  // namespace sivex::engine
