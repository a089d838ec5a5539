// Installing and withdrawing the firewall of advertised routes, in uci mode
// (fw4 zones, forwardings, masq/masq_dest) or iptables mode (FORWARD and nat rules).
//
// Crash safety: every ownership record reaches the state file before the change
// it describes is staged, and leaves it only after the commit that undid the
// change, so a process killed at any point is repaired by the next run.
#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "sivex/core/log.hpp"
#include "sivex/wg/firewall_routes.hpp"
#include "sivex/wg/firewall_state.hpp"
#include "sivex/wg/text.hpp"
#include "shared.hpp"

namespace sivex::wg {

namespace {

using detail::kMaxZones;

CommandError state_write_error(const std::string& path, const Error& e) {
    std::error_code ec = e.os_error() ? std::error_code(e.os_error(), std::system_category())
                                      : std::make_error_code(std::errc::illegal_byte_sequence);
    return CommandError::spawn(fmt::format("write {}", path), ec);
}

bool has_word(std::string_view list, std::string_view word) {
    auto words = split_ws(list);
    return std::ranges::find(words, word) != words.end();
}

bool owns_anything(const RouteFw& r, const ZoneFw& z) { return r.masq_dest || z.fwd_in || z.fwd_out || z.masq; }

// The zone whose interface address, widened to the route's prefix, is the
// route's network; "lan" when none is.
asio::awaitable<std::optional<std::string>> owning_zone_section(Runner& runner, IpNet route) {
    const IpAddr want = ipnet_network(route);
    for (int i = 0; i < kMaxZones; ++i) {
        std::string section = fmt::format("@zone[{}]", i);
        auto name = co_await uci_get(runner, fmt::format("firewall.{}.name", section));
        if (!name) break;
        auto networks = co_await uci_get(runner, fmt::format("firewall.{}.network", section));
        std::string list = networks.value_or("");
        for (auto word : split_ws(list)) {
            std::string net(word);
            auto ipaddr = co_await uci_get(runner, fmt::format("network.{}.ipaddr", net));
            if (!ipaddr) continue;
            auto addr = parse_ip(trim_ws(*ipaddr));
            if (!addr) continue;
            if (ipnet_network(IpNet{*addr, route.prefix}) == want) {
                log::debug(kFirewallTarget, "advertised net matched a zone", {{"zone", *name}, {"network", net}});
                co_return section;
            }
        }
    }
    log::debug(kFirewallTarget, "no zone matched the advertised net; falling back to 'lan'");
    co_return co_await find_zone_section(runner, "lan");
}

asio::awaitable<CmdResult<void>> install_uci(Runner& runner, std::string iface, AdvertisedRoute route,
                                             FirewallPaths paths) {
    if (auto z = co_await ensure_overlay_zone(runner, iface, paths); !z) co_return z;
    const std::string ov = (co_await uci_get(runner, "firewall.sivex.name")).value_or("sivex");
    const std::string net = fmt_ipnet(route.network);

    auto section = co_await owning_zone_section(runner, route.network);
    if (!section) {
        auto e = CommandError::command(fmt::format("uci: no firewall zone owns {}", net), "not found", "");
        co_return std::unexpected(std::move(e));
    }
    const std::string zone = (co_await uci_get(runner, fmt::format("firewall.{}.name", *section))).value_or("");

    FwState state = load_fw_state(paths.state_file).state;
    auto save = [&]() -> CmdResult<void> {
        if (auto s = save_fw_state(paths.state_file, state); !s)
            return std::unexpected(state_write_error(paths.state_file, s.error()));
        return {};
    };

    // The route names its zone before anything is staged for it, so a crash
    // can never leave a zone's changes without a route that leads to them.
    const bool known = state.routes.contains(net) && state.routes[net].zone == zone;
    bool had_masq_dest = state.routes.contains(net) && state.routes[net].masq_dest;
    state.routes[net] = RouteFw{zone, had_masq_dest};
    const bool new_zone = state.zones.try_emplace(zone).second;
    if (!known || new_zone)
        if (auto s = save(); !s) co_return s;

    bool changed = false;
    if (!co_await find_forwarding(runner, ov, zone)) {
        state.zones[zone].fwd_in = true;
        if (auto s = save(); !s) co_return s;
        if (auto r = co_await create_forwarding(runner, ov, zone); !r) co_return r;
        changed = true;
    }
    if (!co_await find_forwarding(runner, zone, ov)) {
        state.zones[zone].fwd_out = true;
        if (auto s = save(); !s) co_return s;
        if (auto r = co_await create_forwarding(runner, zone, ov); !r) co_return r;
        changed = true;
    }
    if (route.masquerade) {
        auto masq = co_await uci_get(runner, fmt::format("firewall.{}.masq", *section));
        const bool masq_on = masq && uci_true(*masq);
        const bool owners_masq = masq_on && !state.zones[zone].masq;
        if (!masq_on) {
            state.zones[zone].masq = true;
            if (auto s = save(); !s) co_return s;
            if (auto r = co_await run_uci(runner, words("set", fmt::format("firewall.{}.masq=1", *section))); !r)
                co_return r;
            changed = true;
        }
        std::string dests = (co_await uci_get(runner, fmt::format("firewall.{}.masq_dest", *section))).value_or("");
        // A zone its owner masquerades without limits already covers the route;
        // a masq_dest entry would narrow the owner's NAT to this one network.
        const bool owner_covers_all = owners_masq && split_ws(dests).empty();
        if (!has_word(dests, net) && !owner_covers_all) {
            state.routes[net].masq_dest = true;
            if (auto s = save(); !s) co_return s;
            if (auto r = co_await run_uci(runner, words("add_list", fmt::format("firewall.{}.masq_dest={}", *section, net)));
                !r)
                co_return r;
            changed = true;
        }
    }
    (void)save_fw_state(paths.state_file, state);

    // uci reads show staged changes: what a run killed before its commit staged
    // looks "already in place" and must still be committed.
    if (!changed && owns_anything(state.routes[net], state.zones[zone]))
        changed = !(co_await pending_firewall_changes(runner)).empty();
    if (!changed) {
        log::debug(kFirewallTarget, "advertised-route firewall already in place", {{"route", net}});
        co_return CmdResult<void>{};
    }
    if (auto c = co_await run_uci(runner, words("commit", "firewall")); !c) co_return c;
    co_await reload_firewall(runner, paths.firewall_init);
    log::info(kFirewallTarget, "advertised-route firewall installed (uci/fw4)",
              {{"route", net}, {"zone", zone}, {"masquerade", route.masquerade}});
    co_return CmdResult<void>{};
}

asio::awaitable<CmdResult<void>> install_iptables(Runner& runner, std::string iface, AdvertisedRoute route,
                                                  FirewallPaths paths) {
    const std::string net = fmt_ipnet(route.network);
    FwState state = load_fw_state(paths.state_file).state;
    // `masq_dest` marks a MASQUERADE rule of ours; it stays set until the
    // removal step has deleted the rule.
    bool had_masq = state.routes.contains(net) && state.routes[net].masq_dest;
    state.routes[net] = RouteFw{"", route.masquerade || had_masq};
    if (auto s = save_fw_state(paths.state_file, state); !s) {
        auto e = state_write_error(paths.state_file, s.error());
        co_return std::unexpected(std::move(e));
    }

    for (auto& rule : forward_rule_args(iface, net))
        if (auto r = co_await ensure_iptables_rule(runner, std::nullopt, rule); !r) co_return r;
    if (route.masquerade)
        if (auto r = co_await ensure_iptables_rule(runner, "nat", masquerade_rule_args(net)); !r) co_return r;
    log::info(kFirewallTarget, "advertised-route firewall installed (iptables)",
              {{"route", net}, {"iface", log::quoted(iface)}});
    co_return CmdResult<void>{};
}

// What the removal step has to undo, from the records and the current routes.
struct Withdrawal {
    std::vector<std::string> stale;        // routes no longer advertised
    std::vector<std::string> unmasked;     // still advertised, masquerade switched off
    std::vector<std::string> orphans;      // zones no remaining route uses
    std::vector<std::string> masq_unused;  // zones still used, none of their routes masquerades

    bool empty(bool uci) const {
        return stale.empty() && unmasked.empty() && (!uci || (orphans.empty() && masq_unused.empty()));
    }
};

Withdrawal plan_withdrawal(const FwState& state, const std::vector<AdvertisedRoute>& routes) {
    std::map<std::string, bool> current;  // route text → masquerade
    for (const auto& r : routes) current[fmt_ipnet(r.network)] |= r.masquerade;
    Withdrawal w;
    std::set<std::string> used, masqueraded;
    for (const auto& [net, rec] : state.routes) {
        auto it = current.find(net);
        if (it == current.end()) {
            w.stale.push_back(net);
            continue;
        }
        used.insert(rec.zone);
        if (it->second) masqueraded.insert(rec.zone);
        if (rec.masq_dest && !it->second) w.unmasked.push_back(net);
    }
    for (const auto& [zone, flags] : state.zones) {
        if (!used.contains(zone))
            w.orphans.push_back(zone);
        else if (flags.masq && !masqueraded.contains(zone))
            w.masq_unused.push_back(zone);
    }
    return w;
}

asio::awaitable<void> withdraw_uci(Runner& runner, FwState state, Withdrawal w, FirewallPaths paths) {
    const std::string ov = (co_await uci_get(runner, "firewall.sivex.name")).value_or("sivex");
    bool changed = false;

    std::vector<std::string> lists = w.stale;
    lists.insert(lists.end(), w.unmasked.begin(), w.unmasked.end());
    for (const auto& net : lists) {
        const RouteFw& rec = state.routes[net];
        if (!rec.masq_dest) continue;
        if (auto section = co_await find_zone_section(runner, rec.zone)) {
            co_await run_uci_ignoring_errors(runner, words("del_list", fmt::format("firewall.{}.masq_dest={}", *section, net)));
            changed = true;
        }
    }
    std::vector<std::pair<std::string, bool>> zones;  // (zone, orphan)
    for (const auto& zone : w.orphans) zones.emplace_back(zone, true);
    for (const auto& zone : w.masq_unused) zones.emplace_back(zone, false);
    for (const auto& [zone, orphan] : zones) {
        const ZoneFw flags = state.zones[zone];
        if (flags.masq) {
            if (auto section = co_await find_zone_section(runner, zone)) {
                co_await run_uci_ignoring_errors(runner, words("delete", fmt::format("firewall.{}.masq", *section)));
                changed = true;
            }
        }
        if (!orphan) continue;
        if (flags.fwd_in && co_await delete_forwarding(runner, ov, zone)) changed = true;
        if (flags.fwd_out && co_await delete_forwarding(runner, zone, ov)) changed = true;
        if ((flags.fwd_in || flags.fwd_out) && co_await delete_partial_forwardings(runner)) changed = true;
    }

    // Undoing is idempotent, so records stay until the commit that made the
    // undo permanent; a crash before it simply repeats the undo next time.
    if (!changed) changed = !(co_await pending_firewall_changes(runner)).empty();
    if (changed) {
        if (auto c = co_await run_uci(runner, words("commit", "firewall")); !c) {
            log::warn(kFirewallTarget, "advertised-route firewall removal not committed; will retry",
                      {{"error", c.error().text()}});
            co_return;
        }
        co_await reload_firewall(runner, paths.firewall_init);
    }
    for (const auto& net : w.stale) {
        state.routes.erase(net);
        log::info(kFirewallTarget, "advertised-route firewall removed", {{"route", net}});
    }
    for (const auto& net : w.unmasked) state.routes[net].masq_dest = false;
    for (const auto& zone : w.orphans) state.zones.erase(zone);
    for (const auto& zone : w.masq_unused) state.zones[zone].masq = false;
    (void)save_fw_state(paths.state_file, state);
}

asio::awaitable<void> withdraw_iptables(Runner& runner, std::string iface, FwState state, Withdrawal w,
                                        FirewallPaths paths) {
    for (const auto& net : w.stale) {
        for (auto& rule : forward_rule_args(iface, net)) (void)co_await run_iptables(runner, std::nullopt, "-D", rule);
        (void)co_await run_iptables(runner, "nat", "-D", masquerade_rule_args(net));
        state.routes.erase(net);
    }
    for (const auto& net : w.unmasked) {
        (void)co_await run_iptables(runner, "nat", "-D", masquerade_rule_args(net));
        state.routes[net].masq_dest = false;
    }
    (void)save_fw_state(paths.state_file, state);
}

}  // namespace

std::array<std::vector<std::string>, 2> forward_rule_args(std::string_view iface, std::string_view net) {
    return {{
        {"FORWARD", "-i", std::string(iface), "-d", std::string(net), "-j", "ACCEPT"},
        {"FORWARD", "-o", std::string(iface), "-s", std::string(net), "-j", "ACCEPT"},
    }};
}

std::vector<std::string> masquerade_rule_args(std::string_view net) {
    return {"POSTROUTING", "-d", std::string(net), "-j", "MASQUERADE"};
}

asio::awaitable<CmdResult<void>> apply_advertised_routes(Runner& runner, std::string iface,
                                                         std::vector<AdvertisedRoute> routes, FirewallPaths paths) {
    // One PATH search decides the mode for installing and withdrawing alike.
    const bool uci = has_uci();
    for (const auto& route : routes) {
        // (Not a conditional expression: GCC 12 mishandles co_await inside ?:.)
        CmdResult<void> r;
        if (uci)
            r = co_await install_uci(runner, iface, route, paths);
        else
            r = co_await install_iptables(runner, iface, route, paths);
        if (!r) co_return r;
    }

    // An unreadable file was kept aside and owns nothing: nothing to undo.
    FwState state = load_fw_state(paths.state_file).state;
    Withdrawal w = plan_withdrawal(state, routes);
    if (w.empty(uci)) co_return CmdResult<void>{};
    if (uci)
        co_await withdraw_uci(runner, std::move(state), std::move(w), paths);
    else
        co_await withdraw_iptables(runner, iface, std::move(state), std::move(w), paths);
    co_return CmdResult<void>{};
}

}  // namespace sivex::wg
