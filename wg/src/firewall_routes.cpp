// The firewall of advertised routes: the choice of mode, the state file as a step
// of a pass, and iptables mode (FORWARD and nat rules); uci mode is in
// firewall_routes_uci.cpp.
//
// A step that failed is a failure of the pass: it is logged and returned, its
// record stays in the state file, and the next pass tries again. Withdrawal runs
// even after an install failed, so a route that is no longer granted never stays
// open because another one could not be installed.
#include <map>
#include <set>

#include <fmt/format.h>

#include "sivex/core/log.hpp"
#include "sivex/wg/firewall.hpp"
#include "firewall_routes_shared.hpp"

namespace sivex::wg {

namespace detail {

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

CmdResult<FwState> load_route_state(const std::string& path) {
    auto loaded = load_fw_state(path);
    if (!loaded) {
        auto e = CommandError::command(fmt::format("read {}", path), "unreadable", loaded.error().chain_text());
        return std::unexpected(std::move(e));
    }
    return std::move(loaded->state);
}

CmdResult<void> save_route_state(const std::string& path, const FwState& state) {
    auto saved = save_fw_state(path, state);
    if (saved) return {};
    const Error& e = saved.error();
    std::error_code ec = e.os_error() ? std::error_code(e.os_error(), std::system_category())
                                      : std::make_error_code(std::errc::illegal_byte_sequence);
    return std::unexpected(CommandError::spawn(fmt::format("write {}", path), ec));
}

}  // namespace detail

namespace {

using detail::Withdrawal;

// A record's route and its rules, in the state file before the rules exist, so the
// removal step always knows them.
asio::awaitable<CmdResult<void>> install_iptables(Runner& runner, std::string iface, AdvertisedRoute route,
                                                  FwState& state, const FirewallPaths& paths) {
    const std::string net = fmt_ipnet(route.network);
    // `masq_dest` marks a MASQUERADE rule of ours; it stays set until the
    // removal step has deleted the rule.
    auto it = state.routes.find(net);
    const RouteFw rec{"", route.masquerade || (it != state.routes.end() && it->second.masq_dest)};
    if (it == state.routes.end() || it->second != rec) {
        state.routes[net] = rec;
        if (auto s = detail::save_route_state(paths.state_file, state); !s) co_return s;
    }
    for (auto& rule : forward_rule_args(iface, net))
        if (auto r = co_await ensure_iptables_rule(runner, std::nullopt, rule); !r) co_return r;
    if (route.masquerade)
        if (auto r = co_await ensure_iptables_rule(runner, "nat", masquerade_rule_args(net)); !r) co_return r;
    log::info(kFirewallTarget, "advertised-route firewall installed (iptables)",
              {{"route", net}, {"iface", log::quoted(iface)}});
    co_return CmdResult<void>{};
}

// Every rule of the route is tried, so one that failed leaves as little open as it can.
asio::awaitable<CmdResult<void>> remove_route_rules(Runner& runner, std::string iface, std::string net, bool forward,
                                                    bool masq) {
    std::optional<CommandError> first;
    if (forward)
        for (auto& rule : forward_rule_args(iface, net)) {
            auto r = co_await delete_iptables_rule(runner, std::nullopt, rule);
            if (!r && !first) first = std::move(r.error());
        }
    if (masq) {
        auto r = co_await delete_iptables_rule(runner, "nat", masquerade_rule_args(net));
        if (!r && !first) first = std::move(r.error());
    }
    if (first) co_return std::unexpected(std::move(*first));
    co_return CmdResult<void>{};
}

// Records leave the state only for routes whose rules are gone; the first failure is returned.
asio::awaitable<std::optional<CommandError>> withdraw_iptables(Runner& runner, std::string iface, FwState& state,
                                                               Withdrawal w) {
    std::optional<CommandError> first;
    std::vector<std::pair<std::string, bool>> todo;  // (route, whole route) else only its masquerade
    for (auto& net : w.stale) todo.emplace_back(net, true);
    for (auto& net : w.unmasked) todo.emplace_back(net, false);
    for (const auto& [net, whole] : todo) {
        // Only a MASQUERADE rule the record says we added is deleted: a nat table the
        // host lacks must not keep a route's record for ever.
        auto r = co_await remove_route_rules(runner, iface, net, whole, state.routes[net].masq_dest);
        if (!r) {
            log::warn(kFirewallTarget, "advertised-route firewall removal failed; will retry",
                      {{"route", net}, {"error", r.error().text()}});
            if (!first) first = std::move(r.error());
            continue;
        }
        if (!whole) {
            state.routes[net].masq_dest = false;
            continue;
        }
        state.routes.erase(net);
        log::info(kFirewallTarget, "advertised-route firewall removed", {{"route", net}});
    }
    co_return first;
}

asio::awaitable<CmdResult<void>> apply_routes_iptables(Runner& runner, std::string iface,
                                                       std::vector<AdvertisedRoute> routes, FwState state,
                                                       FirewallPaths paths) {
    std::optional<CommandError> failed;
    for (const auto& route : routes) {
        auto r = co_await install_iptables(runner, iface, route, state, paths);
        if (!r) {
            failed = std::move(r.error());
            break;
        }
    }
    Withdrawal w = detail::plan_withdrawal(state, routes);
    if (!w.empty(false)) {
        const FwState before = state;
        auto removal = co_await withdraw_iptables(runner, iface, state, std::move(w));
        if (!failed) failed = std::move(removal);
        if (state != before)
            if (auto s = detail::save_route_state(paths.state_file, state); !s && !failed) failed = std::move(s.error());
    }
    if (failed) co_return std::unexpected(std::move(*failed));
    co_return CmdResult<void>{};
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
    // A state file that cannot be read fails the pass: without it nothing can be
    // told apart from the owner's, and nothing is removed.
    auto state = detail::load_route_state(paths.state_file);
    if (!state) co_return std::unexpected(std::move(state.error()));
    if (routes.empty() && state->empty()) co_return CmdResult<void>{};
    // One PATH search decides the mode for installing and withdrawing alike.
    if (has_uci()) {
        auto r = co_await detail::apply_routes_uci(runner, std::move(iface), std::move(routes), std::move(*state),
                                                   std::move(paths));
        co_return r;
    }
    auto r = co_await apply_routes_iptables(runner, std::move(iface), std::move(routes), std::move(*state),
                                            std::move(paths));
    co_return r;
}

}  // namespace sivex::wg
