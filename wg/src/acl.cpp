// Building and removing the NETBIRD_ACL chain with iptables.
#include "sivex/wg/acl.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "sivex/core/log.hpp"
#include "sivex/wg/firewall.hpp"

namespace sivex::wg {

namespace {

// (GCC 12 miscompiles braced string lists inside co_await expressions; build
// argument lists outside them.)
std::vector<std::string> hook_args(const std::string& iface) { return {"INPUT", "-i", iface, "-j", kAclChain}; }
std::vector<std::string> chain_only() { return {kAclChain}; }

CommandError not_applied(std::string_view what, const std::vector<std::string>& args) {
    return CommandError::command(fmt::format("iptables {} {}", what, fmt::join(args, " ")), "non-zero", "");
}

}  // namespace

std::vector<std::vector<std::string>> acl_rule_args(const AclRule& rule) {
    std::vector<std::string> tail;
    switch (rule.proto) {
        case AclProto::All: break;
        case AclProto::Tcp: tail = {"-p", "tcp"}; break;
        case AclProto::Udp: tail = {"-p", "udp"}; break;
        case AclProto::Icmp: tail = {"-p", "icmp"}; break;
    }
    if ((rule.proto == AclProto::Tcp || rule.proto == AclProto::Udp) && rule.port) {
        tail.emplace_back("--dport");
        tail.push_back(fmt::format("{}", *rule.port));
    }
    tail.emplace_back("-j");
    tail.emplace_back(rule.accept ? "ACCEPT" : "DROP");

    std::vector<std::vector<std::string>> out;
    auto one = [&](const IpNet* source) {
        std::vector<std::string> args{kAclChain};
        if (source) {
            args.emplace_back("-s");
            args.push_back(fmt_ipnet(*source));
        }
        args.insert(args.end(), tail.begin(), tail.end());
        out.push_back(std::move(args));
    };
    if (rule.sources.empty()) one(nullptr);
    for (const auto& s : rule.sources) one(&s);
    return out;
}

asio::awaitable<CmdResult<void>> apply_acl(Runner& runner, std::string iface,
                                           std::optional<std::vector<AclRule>> rules) {
    const auto hook = hook_args(iface);
    if (!rules) {
        while (true) {
            auto present = co_await run_iptables(runner, std::nullopt, "-C", hook);
            if (!present || *present != IptAnswer::Done) break;
            auto deleted = co_await run_iptables(runner, std::nullopt, "-D", hook);
            if (!deleted || *deleted != IptAnswer::Done) break;
        }
        (void)co_await run_iptables(runner, std::nullopt, "-F", chain_only());
        (void)co_await run_iptables(runner, std::nullopt, "-X", chain_only());
        co_return CmdResult<void>{};
    }

    (void)co_await run_iptables(runner, std::nullopt, "-N", chain_only());
    auto hooked = co_await run_iptables(runner, std::nullopt, "-C", hook);
    if (!hooked || *hooked != IptAnswer::Done) {
        std::vector<std::string> insert{"INPUT", "1", "-i", iface, "-j", kAclChain};
        auto r = co_await run_iptables(runner, std::nullopt, "-I", insert);
        if (!r) co_return std::unexpected(std::move(r.error()));
        if (*r != IptAnswer::Done) {
            auto e = not_applied("-I", insert);
            co_return std::unexpected(std::move(e));
        }
    }
    if (auto r = co_await run_iptables(runner, std::nullopt, "-F", chain_only()); !r)
        co_return std::unexpected(std::move(r.error()));
    std::vector<std::string> established{kAclChain, "-m",         "conntrack", "--ctstate",
                                         "ESTABLISHED,RELATED", "-j", "ACCEPT"};
    (void)co_await run_iptables(runner, std::nullopt, "-A", established);
    for (const auto& rule : *rules)
        for (auto& args : acl_rule_args(rule)) (void)co_await run_iptables(runner, std::nullopt, "-A", args);
    std::vector<std::string> drop{kAclChain, "-j", "DROP"};
    auto dropped = co_await run_iptables(runner, std::nullopt, "-A", drop);
    if (!dropped || *dropped != IptAnswer::Done) {
        auto e = not_applied("-A", drop);
        co_return std::unexpected(std::move(e));
    }
    log::info(kFirewallTarget, "acl installed", {{"rules", rules->size()}, {"iface", log::quoted(iface)}});
    co_return CmdResult<void>{};
}

}  // namespace sivex::wg
