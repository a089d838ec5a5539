// sync_peers: `wg set` per wanted peer, then `wg show IF peers` and prune.
#include "sivex/wg/peers.hpp"

#include <set>

#include "sivex/core/log.hpp"
#include "sivex/wg/text.hpp"

namespace sivex::wg {

namespace {
constexpr std::string_view kTarget = "sivex_wg::command";
}

std::string fmt_endpoint(const Endpoint& ep) {
    if (ep.ip.is_v6()) return fmt::format("[{}]:{}", fmt_ip(ep.ip), ep.port);
    return fmt::format("{}:{}", fmt_ip(ep.ip), ep.port);
}

std::vector<std::string> peer_set_args(const std::string& iface, const Peer& peer) {
    std::string nets;
    for (const IpNet& n : peer.allowed_ips) {
        if (!nets.empty()) nets += ',';
        nets += fmt_ipnet(n);
    }
    std::vector<std::string> args = words("set", iface, "peer", key_to_base64(peer.public_key), "allowed-ips", nets);
    if (peer.endpoint) {
        args.emplace_back("endpoint");
        args.push_back(fmt_endpoint(*peer.endpoint));
    }
    if (peer.keepalive_secs != 0) {
        args.emplace_back("persistent-keepalive");
        args.push_back(std::to_string(peer.keepalive_secs));
    }
    return args;
}

asio::awaitable<CmdResult<void>> sync_peers(Runner& runner, std::string iface, std::vector<Peer> peers) {
    std::set<std::string, std::less<>> wanted;
    for (const Peer& peer : peers) {
        std::string key = key_to_base64(peer.public_key);
        log::debug(kTarget, "set peer", {{"iface", log::quoted(iface)}, {"peer", key}});
        if (auto r = co_await run_command(runner, "wg", peer_set_args(iface, peer)); !r) co_return r;
        wanted.insert(std::move(key));
    }

    auto listing = co_await command_output(runner, "wg", words("show", iface, "peers"));
    if (!listing) co_return std::unexpected(std::move(listing.error()));

    std::string_view rest = *listing;
    while (!rest.empty()) {
        std::size_t nl = rest.find('\n');
        std::string_view line = trim_ws(rest.substr(0, nl));
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        if (line.empty() || wanted.contains(line)) continue;
        log::debug(kTarget, "removing stale peer", {{"iface", log::quoted(iface)}, {"peer", line}});
        if (auto r = co_await run_command(runner, "wg", words("set", iface, "peer", line, "remove")); !r)
            co_return r;
    }
    co_return CmdResult<void>{};
}

std::vector<std::pair<WgKey, bool>> take_peer_updates(const std::string&) { return {}; }

}  // namespace sivex::wg
