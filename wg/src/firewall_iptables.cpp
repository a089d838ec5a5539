// The iptables operations every firewall rule goes through.
#include "sivex/wg/firewall.hpp"

#include <sys/wait.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "sivex/wg/text.hpp"

namespace sivex::wg {

asio::awaitable<CmdResult<IptAnswer>> run_iptables(Runner& runner, std::optional<std::string> table,
                                                   std::string op, std::vector<std::string> args) {
    // "-w": another program holding the xtables lock (fw4, a hotplug script) is waited for, as every
    // tool that shares a host's firewall does; without it iptables fails at once with exit 4.
    std::vector<std::string> argv;
    argv.reserve(args.size() + 4);
    argv.emplace_back("-w");
    if (table) {
        argv.emplace_back("-t");
        argv.push_back(std::move(*table));
    }
    const bool append = op == "-A";
    argv.push_back(std::move(op));
    for (auto& a : args) argv.push_back(std::move(a));
    Invocation invocation("iptables", std::move(argv));
    RunResult r = co_await runner.run(invocation);
    if (!r) co_return std::unexpected(CommandError::spawn("iptables", r.error().error));
    if (r->success()) co_return IptAnswer::Done;
    // Exit 1 is iptables' own "no such rule / chain" answer, and a table the kernel lacks
    // (exit 3, "Table does not exist" or "table 'nat' does not exist") holds no rule
    // either; a lock, a bad parameter (2), a resource problem (4), exit 3 for any other
    // reason (not root) or a time-out says nothing about what the host holds. An append
    // into a missing table fails with iptables' own words.
    if (!r->timed_out_after && WIFEXITED(r->wait_status)) {
        const int code = WEXITSTATUS(r->wait_status);
        const bool no_table = code == 3 && !append &&
                              lossy_utf8(r->stderr_bytes).find("does not exist") != std::string::npos;
        if (code == 1 || no_table) co_return IptAnswer::Absent;
    }
    co_return std::unexpected(command_error_from(command_line(invocation.program, invocation.args), *r));
}

bool iptables_rejected(const CommandError& e) {
    return e.kind == CommandError::Kind::Command && e.status == "exit status: 2";
}

asio::awaitable<CmdResult<void>> ensure_iptables_rule(Runner& runner, std::optional<std::string> table,
                                                      std::vector<std::string> rule) {
    // Only iptables' own "absent" lets the rule be appended: a check that failed (a lock held
    // past the deadline) could be hiding a copy already there.
    auto present = co_await run_iptables(runner, table, "-C", rule);
    if (!present) co_return std::unexpected(std::move(present.error()));
    if (*present == IptAnswer::Done) co_return CmdResult<void>{};
    auto added = co_await run_iptables(runner, table, "-A", rule);
    if (!added) co_return std::unexpected(std::move(added.error()));
    if (*added != IptAnswer::Done) {
        auto e = CommandError::command(fmt::format("iptables -A {}", fmt::join(rule, " ")), "exit status: 1", "");
        co_return std::unexpected(std::move(e));
    }
    co_return CmdResult<void>{};
}

asio::awaitable<CmdResult<void>> delete_iptables_rule(Runner& runner, std::optional<std::string> table,
                                                      std::vector<std::string> rule) {
    // Far more copies than any fault of ours could have left; past it, say so rather than loop.
    constexpr int kMaxCopies = 16;
    for (int i = 0; i < kMaxCopies; ++i) {
        auto r = co_await run_iptables(runner, table, "-D", rule);
        if (!r) co_return std::unexpected(std::move(r.error()));
        if (*r == IptAnswer::Absent) co_return CmdResult<void>{};
    }
    auto e = CommandError::command(fmt::format("iptables -D {}", fmt::join(rule, " ")), "still present",
                                   fmt::format("{} copies deleted", kMaxCopies));
    co_return std::unexpected(std::move(e));
}

}  // namespace sivex::wg
