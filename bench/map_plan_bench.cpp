// Parsing a static network map and planning its apply (routes to install,
// advertise and remove, the peer list WireGuard gets, the peer statuses) for
// large networks. Each size runs in its own child process so its peak memory
// is its own.
//
//   map_plan_bench [PEERS...]        (default: 1000 10000)
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "sivex/core/keys.hpp"
#include "sivex/engine/network_map.hpp"
#include "sivex/engine/plan.hpp"
#include "sivex/engine/sync_frame.hpp"
#include "sivex/mgmt/crypto.hpp"

using namespace sivex;
using namespace sivex::engine;
using Clock = std::chrono::steady_clock;

namespace {

// A field of /proc/self/status in KiB: "VmHWM:" (peak resident memory so far) or
// "VmRSS:" (resident now).
long status_kib(std::string_view field) {
    std::FILE* f = std::fopen("/proc/self/status", "re");
    if (!f) return -1;
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, f))
        if (std::string_view(line).starts_with(field)) kib = std::strtol(line + field.size(), nullptr, 10);
    std::fclose(f);
    return kib;
}
long peak_kib() { return status_kib("VmHWM:"); }

// Restarts the peak at what is resident now and returns that: the baseline of a
// measurement, free of whatever came and went before it (freed heap goes back
// first, so a measurement cannot hide in pages that earlier work left resident).
long reset_peak_kib() {
    malloc_trim(0);
    if (std::FILE* f = std::fopen("/proc/self/clear_refs", "we")) {
        std::fputs("5", f);
        std::fclose(f);
    }
    return status_kib("VmRSS:");
}

// Heap bytes in use, in KiB: what results hold, whether or not freed memory went back.
long heap_kib() {
    struct mallinfo2 mi = mallinfo2();
    return static_cast<long>((mi.uordblks + mi.hblkhd) / 1024);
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

// A Sync frame's plaintext carrying the same kind of network as make_map: N peers
// with allowed IPs and names, a route behind every fourth, one DNS record and one
// firewall rule per peer.
std::string make_sync_plaintext(std::size_t n) {
    management::SyncResponse response;
    management::NetworkMap& map = *response.mutable_network_map();
    map.set_serial(1);
    map.mutable_peer_config()->set_address("100.64.0.1/10");
    management::CustomZone& zone = *map.mutable_dns_config()->add_custom_zones();
    zone.set_domain("mesh.example.");
    for (std::size_t i = 0; i < n; ++i) {
        unsigned a = 2 + static_cast<unsigned>(i);
        std::string ip = fmt::format("100.{}.{}.{}", 64 + (a >> 16), (a >> 8) & 255, a & 255);
        management::RemotePeerConfig& peer = *map.add_remote_peers();
        peer.set_wg_pub_key(key_to_base64(random_key()));
        peer.add_allowed_ips(ip + "/32");
        peer.set_fqdn(fmt::format("peer-{}.mesh.example.", i));
        peer.set_agent_version("0.36.0");
        if (i % 4 == 0) {
            management::Route& route = *map.add_routes();
            route.set_id(fmt::format("route-{}", i));
            route.set_network(fmt::format("10.{}.{}.0/24", (i / 4 >> 8) & 255, i / 4 & 255));
            route.set_peer(peer.wg_pub_key());
            route.set_metric(100);
            route.set_net_id(fmt::format("net-{}", i));
        }
        management::SimpleRecord& record = *zone.add_records();
        record.set_name(peer.fqdn());
        record.set_type(1);
        record.set_class_("IN");
        record.set_ttl(300);
        record.set_r_data(ip);
        management::FirewallRule& rule = *map.add_firewall_rules();
        rule.set_peer_ip(ip);
        rule.set_protocol(1);
    }
    return response.SerializeAsString();
}

struct Measured {
    double parse_ms = 0;
    long peak_kib = 0;  // above the baseline, the input already held
    long held_kib = 0;  // what the result keeps once parsing is over
};

// Peak and held memory of the first `parse` (over what was resident just before it),
// then its best time over a few more runs, each result dropped before the next.
template <class T, class Fn>
Measured measure(T& out, Fn&& parse) {
    Measured m;
    const long heap0 = heap_kib(), rss0 = reset_peak_kib();
    out = parse();
    m.peak_kib = peak_kib() - rss0;
    m.held_kib = heap_kib() - heap0;
    m.parse_ms = best_ms(5, [&] { T again = parse(); });
    return m;
}

int run_json(std::size_t n) {
    const KeyPair own = generate_keypair();
    const std::string own_text = key_to_base64(own.public_key);
    const std::string text = make_map(n, own_text, 0);
    const std::string edited = make_map(n, own_text, 7000);

    Result<NetworkMap> map;
    const Measured parsed = measure(map, [&] { return parse_network_map(text); });
    if (!map) {
        fmt::print(stderr, "parse failed: {}\n", map.error().message());
        return 1;
    }
    auto next = parse_network_map(edited);
    if (!next) return 1;

    LocalNetworks local{{IpNet{*parse_ip("192.168.1.0"), 24}, IpNet{*parse_ip("10.0.5.0"), 24}},
                        {*parse_ip("192.168.1.1"), *parse_ip("10.0.5.1")}};
    ApplyPlan first = plan_apply(*map, own.public_key, local, {}, false);
    ApplyPlan plan;
    const long before_plan = reset_peak_kib();
    const double plan_ms = best_ms(5, [&] {
        plan = plan_apply(*next, own.public_key, local, first.route_networks, false);
        auto statuses = peer_statuses(next->peers, {});
        if (statuses.size() != n) std::abort();
    });
    const long after_plan = peak_kib();

    fmt::print("json   {:>6} peers  {:>5} routes  text {:>6.2f} MiB  parse {:>8.2f} ms  peak +{:>5.1f} MiB "
               "({:.1f}x text, map holds {:.1f})  plan {:>6.2f} ms +{:.1f} MiB  stale {} skipped {}\n",
               n, next->routes.size(), text.size() / 1048576.0, parsed.parse_ms, parsed.peak_kib / 1024.0,
               parsed.peak_kib * 1024.0 / static_cast<double>(text.size()), parsed.held_kib / 1024.0, plan_ms,
               (after_plan - before_plan) / 1024.0, plan.stale.size(), plan.skipped);
    return 0;
}

// The management path from a received frame: decrypt, decode, convert.
int run_protobuf(std::size_t n) {
    const KeyPair own = generate_keypair(), server = generate_keypair();
    std::string sealed;
    std::size_t plain_size = 0;
    {
        std::string plain = make_sync_plaintext(n);
        plain_size = plain.size();
        sealed = *mgmt::seal_box(server.private_key, own.public_key, plain);
    }
    // The frame's body as the stream hands it over, taken by the call.
    auto open = [&] {
        std::string body = sealed;
        return open_sync_map(std::move(body), own.private_key, server.public_key, 25);
    };
    std::string body = sealed;
    const long heap0 = heap_kib(), rss0 = reset_peak_kib();
    auto map = open_sync_map(std::move(body), own.private_key, server.public_key, 25);
    Measured converted{0, peak_kib() - rss0, heap_kib() - heap0};
    if (!map || !*map) {
        fmt::print(stderr, "conversion failed\n");
        return 1;
    }
    converted.parse_ms = best_ms(5, [&] { auto again = open(); });
    fmt::print("proto  {:>6} peers  {:>5} routes  wire {:>6.2f} MiB  open  {:>8.2f} ms  peak +{:>5.1f} MiB "
               "({:.1f}x wire, map holds {:.1f})\n",
               n, (*map)->routes.size(), plain_size / 1048576.0, converted.parse_ms, converted.peak_kib / 1024.0,
               converted.peak_kib * 1024.0 / static_cast<double>(plain_size), converted.held_kib / 1024.0);
    return 0;
}

// Runs `fn(n)` in a child process, so its peak memory is its own.
int in_child(int (*fn)(std::size_t), std::size_t n) {
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        int rc = fn(n);
        std::fflush(stdout);
        _exit(rc);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::size_t> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoul(argv[i], nullptr, 10));
    if (sizes.empty()) sizes = {1000, 10000};
    int failed = 0;
    for (std::size_t n : sizes) failed += in_child(run_json, n);
    for (std::size_t n : sizes) failed += in_child(run_protobuf, n);
    return failed ? 1 : 0;
}
