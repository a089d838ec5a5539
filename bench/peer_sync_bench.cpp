// Syncing a large peer list onto a real WireGuard interface: the host commands
// one apply starts and its wall time, for a first apply, an unchanged re-apply,
// a re-apply with one peer changed, and the removal of every peer; with
// --per-peer, the same applies done the old way (one `wg set` per peer, then
// `wg show IF peers`) for comparison. Needs an existing interface: run it
// through peer_sync_bench.sh, which makes one in a private namespace.
//
//   peer_sync_bench [--per-peer] IF PEERS
#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sivex/wg/peers.hpp"
#include "sivex/wg/text.hpp"

using namespace sivex;
using namespace sivex::wg;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Counts the programs started through it.
class CountingRunner final : public Runner {
  public:
    explicit CountingRunner(Runner& inner) : inner_(inner) {}
    asio::awaitable<RunResult> run(Invocation invocation) override {
        ++started;
        auto r = co_await inner_.run(std::move(invocation));
        co_return r;
    }
    std::size_t started = 0;

  private:
    Runner& inner_;
};

std::vector<Peer> make_peers(std::size_t n, std::uint16_t keepalive) {
    std::vector<Peer> peers;
    peers.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        Peer p;
        p.public_key.bytes.fill(0x42);
        for (int b = 0; b < 4; ++b) p.public_key.bytes[b] = static_cast<std::uint8_t>(i >> (8 * b));
        auto v4 = [&](std::uint32_t a) { return IpAddr(asio::ip::address_v4(a)); };
        p.allowed_ips.push_back(
            IpNet{v4(0x64400000u + static_cast<std::uint32_t>(i) + 2), 32});  // 100.64.x.y/32
        p.endpoint =
            Endpoint{v4(0xc6120000u + static_cast<std::uint32_t>(i % 65000)), 51820};  // 198.18.x.y
        p.keepalive_secs = keepalive;
        peers.push_back(std::move(p));
    }
    return peers;
}

// The old way: one `wg set` per peer, then the listing and a removal per stale peer.
asio::awaitable<CmdResult<void>> sync_per_peer(Runner& runner, std::string iface,
                                               std::vector<Peer> peers) {
    for (const Peer& p : peers) {
        std::vector<PeerClause> one = plan_peer_sync({p}, {});
        std::vector<std::string> args = wg_set_args(iface, one, ClauseRun{0, 1});
        auto r = co_await run_command(runner, "wg", std::move(args));
        if (!r) co_return r;
    }
    std::vector<std::string> show = words("show", iface, "peers");
    auto listing = co_await command_output(runner, "wg", std::move(show));
    if (!listing) co_return std::unexpected(std::move(listing.error()));
    std::string_view rest = *listing;
    while (!rest.empty()) {
        std::size_t nl = rest.find('\n');
        std::string_view line = trim_ws(rest.substr(0, nl));
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        bool wanted = false;
        for (const Peer& p : peers) wanted = wanted || key_to_base64(p.public_key) == line;
        if (line.empty() || wanted) continue;
        std::vector<std::string> args = words("set", iface, "peer", line, "remove");
        auto r = co_await run_command(runner, "wg", std::move(args));
        if (!r) co_return r;
    }
    co_return CmdResult<void>{};
}

asio::awaitable<int> bench(bool per_peer, std::string iface, std::size_t n) {
    HostRunner host(co_await asio::this_coro::executor);
    std::vector<Peer> peers = make_peers(n, 25);
    std::vector<Peer> one_changed = peers;
    one_changed[n / 2].keepalive_secs = 0;
    struct Step {
        const char* name;
        std::vector<Peer> peers;
    };
    std::vector<Step> steps{{"first apply", peers},
                            {"unchanged re-apply", peers},
                            {"one peer changed", one_changed},
                            {"every peer removed", {}}};
    for (Step& step : steps) {
        CountingRunner runner(host);
        auto t0 = Clock::now();
        CmdResult<void> r;
        if (per_peer)
            r = co_await sync_per_peer(runner, iface, std::move(step.peers));
        else
            r = co_await sync_peers(runner, iface, std::move(step.peers));
        double secs = std::chrono::duration<double>(Clock::now() - t0).count();
        if (!r) {
            std::fprintf(stderr, "%s: %s\n", step.name, r.error().text().c_str());
            co_return 1;
        }
        std::printf("%-9s %6zu peers  %-20s %6zu commands  %8.3f s\n",
                    per_peer ? "per-peer" : "diff", n, step.name, runner.started, secs);
        std::fflush(stdout);
    }
    co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
    bool per_peer = argc > 1 && std::string(argv[1]) == "--per-peer";
    if (argc != 3 + (per_peer ? 1 : 0)) {
        std::fprintf(stderr, "usage: peer_sync_bench [--per-peer] IF PEERS\n");
        return 2;
    }
    std::string iface = argv[1 + per_peer];
    std::size_t n = std::strtoul(argv[2 + per_peer], nullptr, 10);
    asio::io_context io(1);
    int status = 1;
    asio::co_spawn(io, bench(per_peer, iface, n), [&](std::exception_ptr e, int s) {
        if (e) std::rethrow_exception(e);
        status = s;
    });
    io.run();
    return status;
}
