// The `sivex` firewall zone that admits the overlay interface on OpenWrt.
#include <algorithm>

#include <fmt/format.h>

#include "sivex/core/log.hpp"
#include "sivex/wg/firewall.hpp"
#include "sivex/wg/text.hpp"

namespace sivex::wg {

namespace {

// A staged change of the zone section itself: "firewall.sivex...", "-firewall.sivex".
bool touches_overlay_zone(const std::string& line) {
    std::string_view rest = line;
    if (rest.starts_with('-')) rest.remove_prefix(1);
    constexpr std::string_view kZone = "firewall.sivex";
    if (!rest.starts_with(kZone)) return false;
    rest.remove_prefix(kZone.size());
    return rest.empty() || rest.front() == '.' || rest.front() == '=';
}

}  // namespace

asio::awaitable<CmdResult<void>> ensure_overlay_zone(Runner& runner, std::string iface, FirewallPaths paths) {
    if (!has_uci()) co_return CmdResult<void>{};

    if (auto devices = co_await uci_get(runner, "firewall.sivex.device")) {
        auto listed = split_ws(*devices);
        if (std::ranges::find(listed, std::string_view(iface)) != listed.end()) {
            // uci reads include staged changes, so a zone staged by a run that died
            // before its commit looks complete: commit it now.
            auto pending = co_await pending_firewall_changes(runner);
            if (std::ranges::none_of(pending, touches_overlay_zone)) co_return CmdResult<void>{};
            if (auto c = co_await run_uci(runner, words("commit", "firewall")); !c) co_return c;
            co_await reload_firewall(runner, paths.firewall_init);
            log::info(kFirewallTarget, "overlay firewall zone installed (input ACCEPT)",
                      {{"iface", log::quoted(iface)}});
            co_return CmdResult<void>{};
        }
    }

    co_await run_uci_ignoring_errors(runner, words("-q", "delete", "firewall.sivex"));
    static constexpr const char* kZoneSettings[] = {"firewall.sivex=zone", "firewall.sivex.name=sivex",
                                                    "firewall.sivex.input=ACCEPT", "firewall.sivex.output=ACCEPT",
                                                    "firewall.sivex.forward=ACCEPT"};
    for (const char* setting : kZoneSettings) {
        if (auto r = co_await run_uci(runner, words("set", setting)); !r) co_return r;
    }
    if (auto r = co_await run_uci(runner, words("add_list", fmt::format("firewall.sivex.device={}", iface))); !r)
        co_return r;
    if (auto r = co_await run_uci(runner, words("commit", "firewall")); !r) co_return r;
    co_await reload_firewall(runner, paths.firewall_init);
    log::info(kFirewallTarget, "overlay firewall zone installed (input ACCEPT)", {{"iface", log::quoted(iface)}});
    co_return CmdResult<void>{};
}

}  // namespace sivex::wg
