// The advertised-route firewall in uci mode: every change of a pass decided from one
// reading of the firewall and network packages, sent as one batch, committed once.
//
// Crash safety: what the batch makes ours reaches the state file before the batch
// is staged, and a record leaves it only after the commit and reload that undid
// its change, so a process killed or a step failed at any point is repaired by
// the next pass (uci reads include staged changes; undoing is idempotent; a
// commit or reload still owed is made up, see commit_and_reload).
#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include <fmt/format.h>

#include "sivex/core/log.hpp"
#include "sivex/wg/firewall.hpp"
#include "sivex/wg/text.hpp"
#include "firewall_routes_shared.hpp"
#include "shared.hpp"

namespace sivex::wg::detail {

namespace {

struct PlannedInstall {
    std::string route, zone;
    bool masquerade = false;
    bool changed = false;
};

// The changes of one pass, decided from the readings and the records.
struct UciPlan {
    const UciPackage& fw;
    const UciPackage& net;
    std::string ov;  // the overlay zone's name
    FwState state;   // the records, with what this batch makes ours
    std::vector<std::string> zone_lines;
    std::map<int, std::string, std::greater<>> dropped_forwardings;  // index → ref, last first
    std::vector<std::pair<std::string, std::string>> new_forwardings;
    std::set<std::string> masq_set;                                 // zone refs
    std::set<std::pair<std::string, std::string>> masq_dest_added;  // (zone ref, route)
    std::vector<PlannedInstall> installed;
    std::vector<std::pair<std::string, std::string>> moving;  // (route, its new zone)
};

std::string uci_line(std::string_view verb, std::string_view arg) {
    return fmt::format("{} {}", verb, uci_batch_word(arg));
}

// The first zone named `name`; a zone without a name ends the zones, as "uci get" scans did.
const UciSection* zone_named(const UciPackage& fw, std::string_view name) {
    for (const UciSection* z : fw.of_type("zone", kMaxZones)) {
        auto n = z->get("name");
        if (!n) break;
        if (*n == name) return z;
    }
    return nullptr;
}

// The zone that holds what a record says sivex set, looked for in the whole reading:
// zones the owner put ahead of it since, named or not, must not hide it.
const UciSection* recorded_zone(const UciPackage& fw, std::string_view name) {
    for (const UciSection* z : fw.of_type("zone"))
        if (z->get("name") == name) return z;
    return nullptr;
}

// The zone whose interface address, widened to the route's prefix, is the
// route's network; "lan" when none is.
const UciSection* owning_zone(const UciPlan& plan, IpNet route) {
    const IpAddr want = ipnet_network(route);
    for (const UciSection* z : plan.fw.of_type("zone", kMaxZones)) {
        auto name = z->get("name");
        if (!name) break;
        const std::string networks = z->get("network").value_or("");
        for (auto word : split_ws(networks)) {
            const UciSection* iface = plan.net.find(word);
            auto ipaddr = iface ? iface->get("ipaddr") : std::nullopt;
            if (!ipaddr) continue;
            auto addr = parse_ip(trim_ws(*ipaddr));
            if (!addr || ipnet_network(IpNet{*addr, route.prefix}) != want) continue;
            log::debug(kFirewallTarget, "advertised net matched a zone", {{"zone", *name}, {"network", std::string(word)}});
            return z;
        }
    }
    log::debug(kFirewallTarget, "no zone matched the advertised net; falling back to 'lan'");
    return zone_named(plan.fw, "lan");
}

// A forwarding src → dest the reading holds and this batch keeps. One without
// `src` (hand-edited, or cut short by a crash) does not hide those after it, and
// none is past a count: one of ours unseen would be added again on every pass and
// forgotten at withdrawal.
const UciSection* find_fw_forwarding(const UciPlan& plan, std::string_view src, std::string_view dest) {
    for (const UciSection* f : plan.fw.of_type("forwarding")) {
        if (plan.dropped_forwardings.contains(f->index)) continue;
        auto s = f->get("src");
        if (s && *s == src && f->get("dest").value_or("") == dest) return f;
    }
    return nullptr;
}

bool fw_forwarding_exists(const UciPlan& plan, const std::string& src, const std::string& dest) {
    return find_fw_forwarding(plan, src, dest) || std::ranges::count(plan.new_forwardings, std::pair(src, dest)) > 0;
}

std::optional<CommandError> plan_install(UciPlan& plan, const AdvertisedRoute& route) {
    const std::string net = fmt_ipnet(route.network);
    const UciSection* section = owning_zone(plan, route.network);
    if (!section) return CommandError::command(fmt::format("uci: no firewall zone owns {}", net), "not found", "");
    const std::string zone = section->get("name").value_or("");
    const std::string& ref = section->ref;

    // A route whose zone changed keeps its record, and so its old zone, until its
    // masq_dest entry there is gone: a record that moved at once left that entry for good.
    if (auto known = plan.state.routes.find(net); known != plan.state.routes.end() && known->second.masq_dest &&
                                                  !known->second.zone.empty() && known->second.zone != zone) {
        plan.moving.emplace_back(net, zone);
        return std::nullopt;
    }
    ZoneFw& z = plan.state.zones[zone];
    RouteFw& rec = plan.state.routes[net];
    rec.zone = zone;
    bool changed = false;
    if (!fw_forwarding_exists(plan, plan.ov, zone)) {
        plan.new_forwardings.emplace_back(plan.ov, zone);
        z.fwd_in = changed = true;
    }
    if (!fw_forwarding_exists(plan, zone, plan.ov)) {
        plan.new_forwardings.emplace_back(zone, plan.ov);
        z.fwd_out = changed = true;
    }
    if (route.masquerade) {
        auto masq = section->get("masq");
        const bool masq_on = plan.masq_set.contains(ref) || (masq && uci_true(*masq));
        const bool owners_masq = masq_on && !z.masq;
        if (!masq_on) {
            plan.zone_lines.push_back(uci_line("set", fmt::format("firewall.{}.masq=1", ref)));
            plan.masq_set.insert(ref);
            z.masq = changed = true;
        }
        const bool listed = section->has_value("masq_dest", net) || plan.masq_dest_added.contains({ref, net});
        const bool any_dest = section->get("masq_dest") ||
                              std::ranges::any_of(plan.masq_dest_added, [&](const auto& d) { return d.first == ref; });
        // A zone its owner masquerades without limits already covers the route;
        // a masq_dest entry would narrow the owner's NAT to this one network.
        if (!listed && !(owners_masq && !any_dest)) {
            plan.zone_lines.push_back(uci_line("add_list", fmt::format("firewall.{}.masq_dest={}", ref, net)));
            plan.masq_dest_added.emplace(ref, net);
            rec.masq_dest = changed = true;
        }
    }
    plan.installed.push_back({net, zone, route.masquerade, changed});
    return std::nullopt;
}

// Only what the reading holds is removed: a line for an entry uci lacks would fail the batch.
void plan_withdrawal_lines(UciPlan& plan, const Withdrawal& w) {
    std::vector<std::string> lists = w.stale;
    lists.insert(lists.end(), w.unmasked.begin(), w.unmasked.end());
    for (const auto& net : lists) {
        const RouteFw& rec = plan.state.routes.at(net);
        const UciSection* z = rec.masq_dest ? recorded_zone(plan.fw, rec.zone) : nullptr;
        if (z && z->has_value("masq_dest", net))
            plan.zone_lines.push_back(uci_line("del_list", fmt::format("firewall.{}.masq_dest={}", z->ref, net)));
    }
    std::vector<std::pair<std::string, bool>> zones;  // (zone, orphan)
    for (const auto& zone : w.orphans) zones.emplace_back(zone, true);
    for (const auto& zone : w.masq_unused) zones.emplace_back(zone, false);
    for (const auto& [zone, orphan] : zones) {
        const ZoneFw flags = plan.state.zones.at(zone);
        const UciSection* z = recorded_zone(plan.fw, zone);
        if (flags.masq && z && z->get("masq")) plan.zone_lines.push_back(uci_line("delete", fmt::format("firewall.{}.masq", z->ref)));
        if (!orphan) continue;
        if (flags.fwd_in)
            if (const UciSection* f = find_fw_forwarding(plan, plan.ov, zone)) plan.dropped_forwardings.emplace(f->index, f->ref);
        if (flags.fwd_out)
            if (const UciSection* f = find_fw_forwarding(plan, zone, plan.ov)) plan.dropped_forwardings.emplace(f->index, f->ref);
        if (!flags.fwd_in && !flags.fwd_out) continue;
        // Half-made forwardings (a run killed between "add" and its "set"s) forward
        // nothing and would otherwise stay for ever.
        for (const UciSection* f : plan.fw.of_type("forwarding"))
            if (!f->get("src") || !f->get("dest")) plan.dropped_forwardings.emplace(f->index, f->ref);
    }
}

// Deletions by index go last first, so none moves a section still to be named; new
// forwardings are appended after them and named by "@forwarding[-1]".
std::vector<std::string> batch_lines(const UciPlan& plan) {
    std::vector<std::string> lines = plan.zone_lines;
    for (const auto& [index, ref] : plan.dropped_forwardings) lines.push_back(uci_line("delete", "firewall." + ref));
    for (const auto& [src, dest] : plan.new_forwardings) {
        lines.emplace_back("add firewall forwarding");
        lines.push_back(uci_line("set", "firewall.@forwarding[-1].src=" + src));
        lines.push_back(uci_line("set", "firewall.@forwarding[-1].dest=" + dest));
    }
    return lines;
}

FwState state_without(FwState state, const Withdrawal& w) {
    for (const auto& net : w.stale) state.routes.erase(net);
    for (const auto& net : w.unmasked) state.routes[net].masq_dest = false;
    for (const auto& zone : w.orphans) state.zones.erase(zone);
    for (const auto& zone : w.masq_unused) state.zones[zone].masq = false;
    return state;
}

void log_uci_pass(const UciPlan& plan, const Withdrawal& w, std::string_view iface, bool zone_built) {
    if (zone_built)
        log::info(kFirewallTarget, "overlay firewall zone installed (input ACCEPT)", {{"iface", log::quoted(iface)}});
    for (const auto& i : plan.installed) {
        if (i.changed)
            log::info(kFirewallTarget, "advertised-route firewall installed (uci/fw4)",
                      {{"route", i.route}, {"zone", i.zone}, {"masquerade", i.masquerade}});
        else
            log::debug(kFirewallTarget, "advertised-route firewall already in place", {{"route", i.route}});
    }
    for (const auto& net : w.stale) log::info(kFirewallTarget, "advertised-route firewall removed", {{"route", net}});
}

}  // namespace

asio::awaitable<CmdResult<void>> apply_routes_uci(Runner& runner, std::string iface, std::vector<AdvertisedRoute> routes,
                                                  FwState state, FirewallPaths paths) {
    auto fw = co_await read_uci_package(runner, "firewall");
    if (!fw) co_return std::unexpected(std::move(fw.error()));
    UciPackage net;
    if (!routes.empty()) {
        auto n = co_await read_uci_package(runner, "network");
        if (!n) co_return std::unexpected(std::move(n.error()));
        net = std::move(*n);
    }

    // The overlay zone goes with the routes that need it, at the end of the batch:
    // rebuilding it may move the zones after it, which earlier lines name by index.
    std::vector<std::string> zone_lines;
    if (!routes.empty()) zone_lines = overlay_zone_lines(*fw, iface);
    const UciSection* overlay = fw->find("sivex");
    UciPlan plan{*fw, net, "sivex", state, {}, {}, {}, {}, {}, {}, {}};
    if (zone_lines.empty() && overlay) plan.ov = overlay->get("name").value_or("sivex");

    std::optional<CommandError> failed;
    for (const auto& route : routes) {
        failed = plan_install(plan, route);
        if (failed) break;
    }
    Withdrawal w = plan_withdrawal(plan.state, routes);
    for (const auto& [net, zone] : plan.moving) {
        // Taken out of its old zone now, installed in the new one by the retry.
        if (std::ranges::find(w.unmasked, net) == w.unmasked.end()) w.unmasked.push_back(net);
        if (!failed)
            failed = CommandError::command(
                fmt::format("uci: {} moves from zone {} to {}", net, plan.state.routes.at(net).zone, zone), "retry", "");
    }
    plan_withdrawal_lines(plan, w);
    std::vector<std::string> lines = batch_lines(plan);
    lines.insert(lines.end(), zone_lines.begin(), zone_lines.end());
    const FwState after = state_without(plan.state, w);

    if (plan.state != state)
        if (auto s = save_route_state(paths.state_file, plan.state); !s) co_return s;
    // What a run stopped before its commit staged looks "already in place" to the
    // next reading, so the debt is written before the batch; staged changes that
    // are not ours are never the reason for a commit.
    const bool commit = !lines.empty();
    if (commit) {
        if (auto o = owe_firewall_commit(paths); !o) co_return o;
        if (auto b = co_await run_uci_batch(runner, std::move(lines)); !b) co_return b;
    }
    // A record being dropped reloads even with nothing to commit: the reload that
    // should have followed its commit may be the step that failed last time.
    if (auto d = co_await commit_and_reload(runner, paths, commit, !w.empty(true)); !d) co_return d;
    if (after != plan.state)
        if (auto s = save_route_state(paths.state_file, after); !s) co_return s;
    log_uci_pass(plan, w, iface, !zone_lines.empty());
    if (failed) co_return std::unexpected(std::move(*failed));
    co_return CmdResult<void>{};
}

}  // namespace sivex::wg::detail
