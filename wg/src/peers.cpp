// sync_peers: read the device once, then `wg set` only what differs.
#include "sivex/wg/peers.hpp"

#include "sivex/core/log.hpp"
#include "shared.hpp"

namespace sivex::wg {

namespace {

using detail::kCommandTarget;

// The dump's first line holds the interface's private key: every copy of the
// output is wiped once read.
struct WipedText {
    std::string bytes;
    ~WipedText() { wipe(bytes.data(), bytes.size()); }
};

asio::awaitable<CmdResult<std::vector<DevicePeer>>> read_device_peers(Runner& runner,
                                                                      std::string iface) {
    Invocation invocation("wg", words("show", iface, "dump"));
    RunResult r = co_await runner.run(invocation);
    if (!r) co_return std::unexpected(CommandError::spawn("wg", r.error().error));
    WipedText raw{std::move(r->stdout_bytes)};
    std::string cmd = command_line(invocation.program, invocation.args);
    if (!r->success()) co_return std::unexpected(command_error_from(std::move(cmd), *r));
    auto peers = parse_wg_dump(raw.bytes);
    if (!peers)
        co_return std::unexpected(
            CommandError::command(std::move(cmd), "unreadable output", peers.error()));
    co_return std::move(*peers);
}

void log_clause(const std::string& iface, const PeerClause& c) {
    log::debug(kCommandTarget, c.remove ? "removing stale peer" : "set peer",
               {{"iface", log::quoted(iface)}, {"peer", c.key}});
}

}  // namespace

asio::awaitable<CmdResult<void>> sync_peers(Runner& runner, std::string iface,
                                            std::vector<Peer> peers) {
    auto device = co_await read_device_peers(runner, iface);
    if (!device) co_return std::unexpected(std::move(device.error()));
    const std::vector<PeerClause> clauses = plan_peer_sync(peers, *device);

    for (ClauseRun run : pack_clauses(iface, clauses, kWgSetBudget)) {
        for (std::size_t i = run.first; i < run.last; ++i) log_clause(iface, clauses[i]);
        std::vector<std::string> args = wg_set_args(iface, clauses, run);
        auto r = co_await run_command(runner, "wg", std::move(args));
        if (r) continue;
        if (run.last - run.first == 1 || r.error().kind != CommandError::Kind::Command) co_return r;
        // `wg` reads every clause before it changes anything, so a malformed one
        // left the device as it was (and a clause already applied changes
        // nothing when run again): replay one by one, which sets the peers
        // before the bad clause and reports its own error.
        for (std::size_t i = run.first; i < run.last; ++i) {
            std::vector<std::string> one_args = wg_set_args(iface, clauses, ClauseRun{i, i + 1});
            auto one = co_await run_command(runner, "wg", std::move(one_args));
            if (!one) co_return one;
        }
    }
    co_return CmdResult<void>{};
}

std::vector<std::pair<WgKey, bool>> take_peer_updates(const std::string&) { return {}; }

}  // namespace sivex::wg
