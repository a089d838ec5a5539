// Installing and removing the NETBIRD_ACL chain: one iptables-restore
// transaction per policy, and removals that count only what iptables confirmed.
#include "sivex/wg/acl.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "sivex/core/log.hpp"
#include "sivex/wg/firewall.hpp"
#include "sivex/wg/text.hpp"

namespace sivex::wg {

namespace {

std::vector<std::string> hook_args(const std::string& iface) { return {"INPUT", "-i", iface, "-j", kAclChain}; }
std::vector<std::string> chain_only() { return {kAclChain}; }

// The interface of each hook INPUT holds, one entry per copy, from one listing; a listing
// that failed is an error, never "none".
asio::awaitable<CmdResult<std::vector<std::string>>> list_hooks(Runner& runner) {
    auto listed = co_await command_output(runner, "iptables", words("-w", "-S", "INPUT"));
    if (!listed) co_return std::unexpected(std::move(listed.error()));
    constexpr std::string_view head = "-A INPUT -i ";
    const std::string tail = fmt::format(" -j {}", kAclChain);
    std::vector<std::string> out;
    for (std::string_view rest = *listed; !rest.empty();) {
        auto nl = rest.find('\n');
        std::string_view line = trim_ws(rest.substr(0, nl));
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        if (!line.starts_with(head) || !line.ends_with(tail)) continue;
        std::string_view name = line.substr(head.size(), line.size() - head.size() - tail.size());
        if (!name.empty() && name.find(' ') == std::string_view::npos) out.emplace_back(name);
    }
    co_return out;
}

asio::awaitable<CmdResult<void>> restore(Runner& runner, std::string text) {
    std::vector<std::string> args = words("-w", "--noflush");
    Invocation invocation("iptables-restore", args, std::move(text));
    RunResult r = co_await runner.run(std::move(invocation));
    if (!r) co_return std::unexpected(CommandError::spawn("iptables-restore", r.error().error));
    if (!r->success()) co_return std::unexpected(command_error_from(command_line("iptables-restore", args), *r));
    co_return CmdResult<void>{};
}

asio::awaitable<CmdResult<void>> install(Runner& runner, std::string iface, std::vector<AclRule> rules) {
    // The restore input is read line by line and word by word: a name with a blank or a
    // newline would add words or lines of its own, a '"' opens a quote that runs to the
    // end of the line, and iptables reads a final '+' as "every name starting so" (the
    // chain would filter other interfaces too). Names made of letters, digits, '-', '_'
    // and '.' mean themselves.
    if (iface.empty() || !std::ranges::all_of(iface, [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                   c == '_' || c == '.';
        }))
        co_return std::unexpected(CommandError::unsupported(fmt::format("ACL on interface name {:?}", iface)));
    auto hooks = co_await list_hooks(runner);
    if (!hooks) co_return std::unexpected(std::move(hooks.error()));
    const bool hooked = std::ranges::find(*hooks, iface) != hooks->end();

    std::vector<std::vector<std::string>> lines{
        {kAclChain, "-m", "conntrack", "--ctstate", "ESTABLISHED,RELATED", "-j", "ACCEPT"}};
    for (const auto& rule : rules) {
        if (auto v6 = std::ranges::count_if(rule.sources, [](const IpNet& s) { return !s.addr.is_v4(); }))
            log::info(kFirewallTarget, "acl: IPv6 sources left out, the chain filters IPv4", {{"sources", v6}});
        for (auto& args : acl_rule_args(rule)) lines.push_back(std::move(args));
    }

    // Each pass either commits the whole chain or nothing; a line iptables cannot take
    // (a mask it cannot read, a missing match) is dropped and the rest tried again.
    constexpr std::size_t kFirstRuleLine = 3;
    for (;;) {
        auto done = co_await restore(runner, acl_restore_text(lines, iface, !hooked));
        if (done) break;
        auto bad = restore_rejected_line(done.error());
        if (!bad || *bad < kFirstRuleLine || *bad - kFirstRuleLine >= lines.size())
            co_return std::unexpected(std::move(done.error()));
        auto it = lines.begin() + static_cast<std::ptrdiff_t>(*bad - kFirstRuleLine);
        // Without a dropping rule, the accepts after it would admit what it drops: they go
        // with it, and the final DROP takes their traffic. The chain admits less than the
        // policy, never more.
        const auto skipped = it->back() == "DROP" ? lines.end() - it : 1;
        log::warn(kFirewallTarget, "acl: iptables rejected a rule, skipped",
                  {{"rule", log::quoted(fmt::format("{}", fmt::join(*it, " ")))},
                   {"skipped", skipped},
                   {"error", done.error().text()}});
        lines.erase(it, it + skipped);
    }
    co_return CmdResult<void>{};
}

// "Absent" from iptables (exit 1) means already gone; anything else that is not done
// keeps the hook or the chain, and the pass fails. Every hook into the chain goes, on
// whatever interface: one left by a run under another interface name (or a wildcard)
// keeps the chain referenced, and it could never be deleted.
asio::awaitable<CmdResult<void>> remove(Runner& runner) {
    auto hooks = co_await list_hooks(runner);
    if (!hooks) co_return std::unexpected(std::move(hooks.error()));
    for (const std::string& hooked : *hooks)
        if (auto r = co_await run_iptables(runner, std::nullopt, "-D", hook_args(hooked)); !r)
            co_return std::unexpected(std::move(r.error()));
    // Unhooked first: until the flush below commits, traffic no longer meets the chain.
    auto flushed = co_await run_iptables(runner, std::nullopt, "-F", chain_only());
    if (!flushed) co_return std::unexpected(std::move(flushed.error()));
    if (*flushed == IptAnswer::Absent) co_return CmdResult<void>{};
    // The flush just found the chain, so any exit but 0 keeps it: legacy iptables says
    // "Too many links" with exit 1 for a chain something else still jumps to.
    co_return co_await run_command(runner, "iptables", words("-w", "-X", kAclChain));
}

}  // namespace

asio::awaitable<CmdResult<void>> apply_acl(Runner& runner, std::string iface,
                                           std::optional<std::vector<AclRule>> rules) {
    if (!rules) {
        auto r = co_await remove(runner);
        if (!r)
            log::warn(kFirewallTarget, "acl removal failed", {{"iface", log::quoted(iface)}, {"error", r.error().text()}});
        co_return r;
    }
    const std::size_t n = rules->size();
    auto r = co_await install(runner, iface, std::move(*rules));
    if (!r) {
        log::warn(kFirewallTarget, "acl install failed", {{"iface", log::quoted(iface)}, {"error", r.error().text()}});
        co_return r;
    }
    log::info(kFirewallTarget, "acl installed", {{"rules", n}, {"iface", log::quoted(iface)}});
    co_return r;
}

}  // namespace sivex::wg
