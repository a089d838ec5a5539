// Test driver: runs one firewall operation with the real runner, as the engine
// would, so tests can kill it, restart it and drive it inside namespaces.
//
//   firewall_driver routes IFACE STATE_FILE INIT_SCRIPT [NET[,masq]]...
//   firewall_driver acl IFACE none | RULE...   RULE = accept|drop:all|tcp|udp|icmp:PORT|-:SRC+SRC|-
//   firewall_driver zone IFACE INIT_SCRIPT
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "sivex/core/ipnet.hpp"
#include "sivex/core/log.hpp"
#include "sivex/wg/acl.hpp"
#include "sivex/wg/firewall.hpp"
#include "sivex/wg/firewall_routes.hpp"

using namespace sivex;
using namespace sivex::wg;

namespace {

// An unparsable network ends the driver with status 2, which is kept apart from status 1, the
// status main returns when the operation itself fails.
IpNet parse_net(std::string_view text) {
    auto net = parse_ipnet(text);
    if (!net) {
        std::fprintf(stderr, "bad network: %s\n", net.error().c_str());
        std::exit(2);
    }
    return *net;
}

// Empty fields are kept and the result always has at least one element: "a::b" gives {"a","","b"}
// and "" gives {""}.
std::vector<std::string> split(std::string_view text, char sep) {
    std::vector<std::string> out;
    while (true) {
        auto at = text.find(sep);
        out.emplace_back(text.substr(0, at));
        if (at == std::string_view::npos) return out;
        text.remove_prefix(at + 1);
    }
}

AclRule parse_rule(std::string_view text) {
    auto f = split(text, ':');
    if (f.size() != 4) {
        std::fprintf(stderr, "bad rule\n");
        std::exit(2);
    }
    AclRule r;
    r.accept = f[0] == "accept";
    r.proto = f[1] == "tcp" ? AclProto::Tcp : f[1] == "udp" ? AclProto::Udp : f[1] == "icmp" ? AclProto::Icmp
                                                                                           : AclProto::All;
    if (f[2] != "-") r.port = static_cast<std::uint16_t>(std::stoi(f[2]));
    if (f[3] != "-")
        for (auto& s : split(f[3], '+')) r.sources.push_back(parse_net(s));
    return r;
}

// The first argument selects the operation. A wrong name or the wrong number of arguments prints
// the usage line and exits with 2 instead of returning a result.
asio::awaitable<CmdResult<void>> run(std::vector<std::string> args, asio::any_io_executor ex) {
    HostRunner runner(ex);
    const std::string& what = args[0];
    if (what == "routes" && args.size() >= 4) {
        FirewallPaths paths{.state_file = args[2], .firewall_init = args[3]};
        std::vector<AdvertisedRoute> routes;
        for (std::size_t i = 4; i < args.size(); ++i) {
            auto f = split(args[i], ',');
            // The text after the first comma must be exactly "masq" to set masquerading; anything
            // else, or no comma, leaves it off.
            routes.push_back(AdvertisedRoute{parse_net(f[0]), f.size() > 1 && f[1] == "masq"});
        }
        co_return co_await apply_advertised_routes(runner, args[1], routes, paths);
    }
    if (what == "acl" && args.size() >= 3) {
        // "none" passes nullopt, which is different from an empty rule list. An argument of "" is
        // skipped, so "acl IFACE ''" passes an empty list.
        std::optional<std::vector<AclRule>> rules;
        if (args[2] != "none") {
            rules.emplace();
            for (std::size_t i = 2; i < args.size(); ++i)
                if (!args[i].empty()) rules->push_back(parse_rule(args[i]));
        }
        co_return co_await apply_acl(runner, args[1], rules);
    }
    // zone takes exactly one path, so its state file stays unset.
    if (what == "zone" && args.size() == 3) {
        FirewallPaths paths{.firewall_init = args[2]};
        co_return co_await ensure_overlay_zone(runner, args[1], paths);
    }
    std::fprintf(stderr, "usage: firewall_driver routes|acl|zone ...\n");
    std::exit(2);
}

}  // namespace

// This returns 2 with no arguments. It runs the coroutine to completion on one io_context, and an
// exception from it is rethrown out of io.run(). An error prints its text and returns 1.
int main(int argc, char** argv) {
    log::install_from_env();
    if (argc < 2) return 2;
    std::vector<std::string> args(argv + 1, argv + argc);
    asio::io_context io;
    CmdResult<void> result;
    asio::co_spawn(io, run(args, io.get_executor()), [&](std::exception_ptr e, CmdResult<void> r) {
        if (e) std::rethrow_exception(e);
        result = std::move(r);
    });
    io.run();
    if (!result) {
        std::fprintf(stderr, "%s\n", result.error().text().c_str());
        return 1;
    }
    return 0;
}
