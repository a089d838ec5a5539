// The `sivex` firewall zone that admits the overlay interface on OpenWrt.
#include <algorithm>

#include <fmt/format.h>

#include "sivex/core/log.hpp"
#include "sivex/wg/firewall.hpp"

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

std::vector<std::string> overlay_zone_lines(const UciPackage& firewall, std::string_view iface) {
    const UciSection* zone = firewall.find("sivex");
    if (zone && zone->has_value("device", iface)) return {};
    std::vector<std::string> lines;
    // Rebuilt from scratch; a delete of a section uci does not hold would fail the batch.
    if (zone) lines.emplace_back("delete firewall.sivex");
    for (const char* setting : {"firewall.sivex=zone", "firewall.sivex.name=sivex", "firewall.sivex.input=ACCEPT",
                                "firewall.sivex.output=ACCEPT", "firewall.sivex.forward=ACCEPT"})
        lines.push_back(fmt::format("set {}", setting));
    lines.push_back(fmt::format("add_list {}", uci_batch_word(fmt::format("firewall.sivex.device={}", iface))));
    return lines;
}

asio::awaitable<CmdResult<void>> ensure_overlay_zone(Runner& runner, std::string iface, FirewallPaths paths) {
    if (!has_uci()) co_return CmdResult<void>{};

    auto firewall = co_await read_uci_package(runner, "firewall");
    if (!firewall) co_return std::unexpected(std::move(firewall.error()));
    std::vector<std::string> lines = overlay_zone_lines(*firewall, iface);
    bool commit = !lines.empty();
    if (lines.empty()) {
        // uci reads include staged changes, so a zone staged by a run that died
        // before its commit looks complete: commit it now.
        auto pending = co_await pending_firewall_changes(runner);
        if (!pending) co_return std::unexpected(std::move(pending.error()));
        commit = std::ranges::any_of(*pending, touches_overlay_zone);
    } else if (auto b = co_await run_uci_batch(runner, std::move(lines)); !b) {
        co_return b;
    }
    if (auto d = co_await commit_and_reload(runner, paths, commit, false); !d) co_return d;
    if (commit)
        log::info(kFirewallTarget, "overlay firewall zone installed (input ACCEPT)", {{"iface", log::quoted(iface)}});
    co_return CmdResult<void>{};
}

}  // namespace sivex::wg
