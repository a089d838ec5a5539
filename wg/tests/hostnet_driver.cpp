// Test driver: runs one host operation through the real runner, for the
// namespace end-to-end tests (and any other module's end-to-end tests).
//
//   wg_hostnet_driver up IF PRIVATE_KEY_B64 ADDR/PFX PORT [FWMARK]   exit 3 when the port is busy
//   wg_hostnet_driver down IF
//   wg_hostnet_driver peers IF [KEY NETS|- ENDPOINT|- KEEPALIVE]...  NETS comma-separated
//   wg_hostnet_driver routes-add IF NET...  /  routes-del IF NET...
//   wg_hostnet_driver local IF                                       prints "net NET" / "addr IP" lines
//   wg_hostnet_driver publish NAME IP [NAME IP]...                   (hosts dir /tmp/hosts)
//   wg_hostnet_driver clear
// Errors: the CommandError text on stderr, exit 1.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "sivex/core/ipnet.hpp"
#include "sivex/core/log.hpp"
#include "sivex/wg/dns.hpp"
#include "sivex/wg/interface.hpp"
#include "sivex/wg/local_networks.hpp"
#include "sivex/wg/peers.hpp"
#include "sivex/wg/routes.hpp"

using namespace sivex;
using namespace sivex::wg;
namespace asio = boost::asio;

namespace {

[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr, "wg_hostnet_driver: %s\n", why);
    std::exit(2);
}

IpNet parse_net(const std::string& text) {
    auto net = parse_ipnet(text);
    if (!net) usage(net.error().c_str());
    return *net;
}

WgKey parse_key(const std::string& text) {
    auto k = key_from_base64(text);
    if (!k) usage("bad key");
    return *k;
}

Endpoint parse_endpoint(const std::string& text) {
    auto colon = text.rfind(':');
    std::string host = text.substr(0, colon);
    if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
    auto ip = parse_ip(host);
    if (!ip || colon == std::string::npos) usage("bad endpoint");
    return Endpoint{*ip, static_cast<std::uint16_t>(std::stoi(text.substr(colon + 1)))};
}

std::vector<IpNet> nets_from(const std::vector<std::string>& a, std::size_t from) {
    std::vector<IpNet> nets;
    for (std::size_t i = from; i < a.size(); ++i) nets.push_back(parse_net(a[i]));
    return nets;
}

// A publish or a clear: the error, or what it reached.
int report(const CmdResult<DnsPublish>& r) {
    if (!r) {
        std::fprintf(stderr, "%s\n", r.error().text().c_str());
        return 1;
    }
    static constexpr const char* kNames[] = {"reloaded", "no dnsmasq", "no hosts directory"};
    std::printf("%s\n", kNames[static_cast<int>(*r)]);
    return 0;
}

int report(const CmdResult<void>& r) {
    if (r) return 0;
    std::fprintf(stderr, "%s\n", r.error().text().c_str());
    return is_addr_in_use(r.error()) ? 3 : 1;
}

asio::awaitable<int> run(std::vector<std::string> a) {
    HostRunner runner(co_await asio::this_coro::executor);
    const std::string& op = a[0];
    if (op == "up" && (a.size() == 5 || a.size() == 6)) {
        WgInterfaceConfig cfg{a.size() == 6 ? std::optional<std::uint32_t>(std::stoul(a[5])) : std::nullopt, a[1],
                              parse_key(a[2]), parse_net(a[3]), static_cast<std::uint16_t>(std::stoi(a[4]))};
        co_return report(co_await interface_up(runner, cfg));
    }
    if (op == "down" && a.size() == 2) co_return report(co_await interface_down(runner, a[1]));
    if (op == "peers" && a.size() >= 2 && (a.size() - 2) % 4 == 0) {
        std::vector<Peer> peers;
        for (std::size_t i = 2; i < a.size(); i += 4) {
            Peer p;
            p.public_key = parse_key(a[i]);
            if (a[i + 1] != "-") {
                std::string rest = a[i + 1];
                for (std::size_t pos; (pos = rest.find(',')) != std::string::npos; rest = rest.substr(pos + 1))
                    p.allowed_ips.push_back(parse_net(rest.substr(0, pos)));
                p.allowed_ips.push_back(parse_net(rest));
            }
            if (a[i + 2] != "-") p.endpoint = parse_endpoint(a[i + 2]);
            p.keepalive_secs = static_cast<std::uint16_t>(std::stoi(a[i + 3]));
            peers.push_back(std::move(p));
        }
        co_return report(co_await sync_peers(runner, a[1], std::move(peers)));
    }
    if (op == "routes-add" && a.size() >= 2) {
        // Goes on past a route that fails (logged there): the scripts read the table themselves.
        [[maybe_unused]] auto failed = co_await add_routes(runner, a[1], nets_from(a, 2));
        co_return 0;
    }
    if (op == "routes-del" && a.size() >= 2) {
        // Exits 1 when a route could not be removed (each is logged).
        auto kept = co_await remove_routes(runner, a[1], nets_from(a, 2));
        co_return kept.empty() ? 0 : 1;
    }
    if (op == "local" && a.size() == 2) {
        auto read = local_ipv4_networks(a[1]);
        if (!read) {
            std::fprintf(stderr, "%s\n", read.error().chain_text().c_str());
            co_return 1;
        }
        const LocalNetworks& l = *read;
        for (const auto& n : l.networks) std::printf("net %s\n", fmt_ipnet(n).c_str());
        for (const auto& ip : l.addresses) std::printf("addr %s\n", fmt_ip(ip).c_str());
        co_return 0;
    }
    if (op == "publish" && a.size() % 2 == 1) {
        std::vector<DnsRecord> records;
        for (std::size_t i = 1; i < a.size(); i += 2) {
            auto ip = parse_ip(a[i + 1]);
            if (!ip) usage("bad address");
            records.push_back(DnsRecord{a[i], *ip});
        }
        co_return report(co_await publish_dns_records(runner, std::move(records)));
    }
    if (op == "clear" && a.size() == 1) co_return report(co_await clear_dns_records(runner));
    usage("unknown operation or wrong argument count");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) usage("no operation");
    log::install_from_env();
    std::vector<std::string> args(argv + 1, argv + argc);
    asio::io_context io(1);
    int status = 1;
    asio::co_spawn(io, run(std::move(args)), [&](std::exception_ptr e, int s) {
        if (e) std::rethrow_exception(e);
        status = s;
    });
    io.run();
    std::fflush(stdout);
    return status;
}
