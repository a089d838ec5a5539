// The two iptables operations every firewall rule goes through.
#include "sivex/wg/firewall.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace sivex::wg {

asio::awaitable<CmdResult<bool>> run_iptables(Runner& runner, std::optional<std::string> table,
                                              std::string op, std::vector<std::string> args) {
    std::vector<std::string> argv;
    argv.reserve(args.size() + 3);
    if (table) {
        argv.emplace_back("-t");
        argv.push_back(std::move(*table));
    }
    argv.push_back(std::move(op));
    for (auto& a : args) argv.push_back(std::move(a));
    auto r = co_await run_status(runner, "iptables", std::move(argv));
    if (!r) {
        auto e = CommandError::spawn("iptables", r.error());
        co_return std::unexpected(std::move(e));
    }
    co_return *r;
}

asio::awaitable<CmdResult<void>> ensure_iptables_rule(Runner& runner, std::optional<std::string> table,
                                                      std::vector<std::string> rule) {
    // A check that cannot start counts as "absent": the append reports the real problem.
    auto present = co_await run_iptables(runner, table, "-C", rule);
    if (present && *present) co_return CmdResult<void>{};
    auto added = co_await run_iptables(runner, table, "-A", rule);
    if (!added) co_return std::unexpected(std::move(added.error()));
    if (!*added) {
        auto e = CommandError::command(fmt::format("iptables -A {}", fmt::join(rule, " ")), "non-zero", "");
        co_return std::unexpected(std::move(e));
    }
    co_return CmdResult<void>{};
}

}  // namespace sivex::wg
