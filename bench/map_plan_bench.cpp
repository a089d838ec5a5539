// Parsing a static network map and planning its apply (routes to install,
// advertise and remove, the peer list WireGuard gets, the peer statuses) for
// large networks. Each size runs in its own child process so its peak memory
// is its own.
//
//   map_plan_bench [PEERS...]        (default: 1000 10000)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "sivex/core/keys.hpp"
#include "sivex/engine/network_map.hpp"
#include "sivex/engine/plan.hpp"

using namespace sivex;
using namespace sivex::engine;
using Clock = std::chrono::steady_clock;

namespace {

// Peak resident memory of this process so far, in KiB.
long peak_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

WgKey random_key() {
    WgKey k;
    random_bytes(k.bytes.data(), k.bytes.size());
    return k;
}

// N peers on 100.64.0.0/10 with endpoints, keep-alives and names; a client
// route behind every fourth peer, a few advertised routes, one DNS record per
// peer and a small ACL. `shift` moves a tenth of the routes elsewhere, to give
// the second map real route changes.
std::string make_map(std::size_t n, const std::string& own, int shift) {
    std::string out = R"({"local_address": {"addr": "100.64.0.1", "prefix": 10}, "peers": [)";
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < n; ++i) {
        keys.push_back(key_to_base64(random_key()));
        unsigned a = 2 + static_cast<unsigned>(i);
        out += fmt::format(
            R"({}{{"public_key": "{}", "allowed_ips": [{{"addr": "100.{}.{}.{}", "prefix": 32}}], )"
            R"("endpoint": "198.18.{}.{}:51820", "keepalive_secs": 25, "fqdn": "peer-{}.mesh.example"}})",
            i ? "," : "", keys.back(), 64 + (a >> 16), (a >> 8) & 255, a & 255, (i >> 8) & 255, i & 255, i);
    }
    out += R"(], "routes": [)";
    bool first = true;
    for (std::size_t i = 0; i < n; i += 4) {
        unsigned net = static_cast<unsigned>(i / 4) + ((i / 4) % 10 == 0 ? shift : 0);
        out += fmt::format(R"({}{{"network": {{"addr": "10.{}.{}.0", "prefix": 24}}, "peer": "{}", "metric": 100}})",
                           first ? "" : ",", (net >> 8) & 255, net & 255, keys[i]);
        first = false;
    }
    for (int j = 0; j < 4; ++j)
        out += fmt::format(R"(,{{"network": ["192.168.{}.0", 24], "peer": "{}", "masquerade": true}})", j, own);
    out += R"(], "dns": [)";
    for (std::size_t i = 0; i < n; ++i)
        out += fmt::format(R"({}{{"name": "peer-{}.mesh.example", "ip": "100.64.0.{}"}})", i ? "," : "", i, i % 250 + 2);
    out += R"(], "acl": [{"accept": true, "proto": "Icmp", "port": null, "sources": []}]})";
    return out;
}

template <class Fn>
double best_ms(int runs, Fn&& fn) {
    double best = 1e300;
    for (int r = 0; r < runs; ++r) {
        auto t0 = Clock::now();
        fn();
        best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    return best;
}

int run_case(std::size_t n) {
    const KeyPair own = generate_keypair();
    const std::string own_text = key_to_base64(own.public_key);
    const std::string text = make_map(n, own_text, 0);
    const std::string edited = make_map(n, own_text, 7000);
    const long before = peak_kib();

    Result<NetworkMap> map;
    const double parse_ms = best_ms(5, [&] { map = parse_network_map(text); });
    if (!map) {
        fmt::print(stderr, "parse failed: {}\n", map.error().message());
        return 1;
    }
    const long after_parse = peak_kib();
    auto next = parse_network_map(edited);
    if (!next) return 1;

    LocalNetworks local{{IpNet{*parse_ip("192.168.1.0"), 24}, IpNet{*parse_ip("10.0.5.0"), 24}},
                        {*parse_ip("192.168.1.1"), *parse_ip("10.0.5.1")}};
    ApplyPlan first = plan_apply(*map, own.public_key, local, {}, false);
    ApplyPlan plan;
    const double plan_ms = best_ms(5, [&] {
        plan = plan_apply(*next, own.public_key, local, first.route_networks, false);
        auto statuses = peer_statuses(next->peers, {});
        if (statuses.size() != n) std::abort();
    });
    const long after_plan = peak_kib();

    fmt::print("{:>6} peers  {:>5} routes  map {:>6.2f} MiB  parse {:>8.2f} ms  plan {:>7.2f} ms  "
               "peak {:>7.1f} MiB (+{:.1f} parse, +{:.1f} plan over the two texts)  stale {} skipped {}\n",
               n, next->routes.size(), text.size() / 1048576.0, parse_ms, plan_ms, after_plan / 1024.0,
               (after_parse - before) / 1024.0, (after_plan - after_parse) / 1024.0, plan.stale.size(),
               plan.skipped);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::size_t> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoul(argv[i], nullptr, 10));
    if (sizes.empty()) sizes = {1000, 10000};
    int failed = 0;
    for (std::size_t n : sizes) {
        std::fflush(stdout);
        pid_t pid = fork();
        if (pid == 0) {
            int rc = run_case(n);
            std::fflush(stdout);
            _exit(rc);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        failed += !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    return failed ? 1 : 0;
}
