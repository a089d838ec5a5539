// plan_peer_sync and the packing of its clauses into `wg set` runs.
#include "sivex/wg/peer_plan.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <utility>

namespace sivex::wg {

namespace {

// The device files a network by its masked address: 10.0.0.5/24 and 10.0.0.0/24 are one entry.
using NetKey = std::pair<IpAddr, std::uint8_t>;

// ipnet_network clears the host bits and the prefix is kept, so both spellings of one network give
// the same key.
NetKey net_key(const IpNet& n) { return {ipnet_network(n), n.prefix}; }

// A wanted key after folding every entry of it in the list.
struct Wanted {
    // Points into the caller's wanted list and is valid only while that list lives.
    const WgKey* key;
    std::vector<IpNet> nets;  // of its last entry, later narrowed to what no later peer takes
    std::optional<Endpoint> endpoint;
    std::uint16_t keepalive_secs = 0;
};

std::vector<Wanted> fold_wanted(const std::vector<Peer>& wanted) {
    std::vector<Wanted> out;
    std::map<WgKey, std::size_t> index;
    std::map<NetKey, std::size_t> owner;
    for (const Peer& p : wanted) {
        auto [it, fresh] = index.try_emplace(p.public_key, out.size());
        if (fresh) out.push_back(Wanted{&p.public_key, {}, {}, 0});
        Wanted& w = out[it->second];
        w.nets = p.allowed_ips;
        if (p.endpoint) w.endpoint = p.endpoint;
        w.keepalive_secs = p.keepalive_secs;
        for (const IpNet& n : p.allowed_ips) owner[net_key(n)] = it->second;
    }
    for (std::size_t i = 0; i < out.size(); ++i) {
        std::vector<IpNet> kept;
        std::set<NetKey> seen;
        for (const IpNet& n : out[i].nets) {
            NetKey k = net_key(n);
            if (owner.at(k) == i && seen.insert(k).second) kept.push_back(n);
        }
        out[i].nets = std::move(kept);
    }
    return out;
}

// Sorted and deduplicated, so the comparison in plan_peer_sync ignores order, repeats and host
// bits.
std::vector<NetKey> key_set(const std::vector<IpNet>& nets) {
    std::vector<NetKey> keys;
    keys.reserve(nets.size());
    for (const IpNet& n : nets) keys.push_back(net_key(n));
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return keys;
}

std::string join_nets(const std::vector<IpNet>& nets) {
    std::string text;
    for (const IpNet& n : nets) {
        if (!text.empty()) text += ',';
        text += fmt_ipnet(n);
    }
    return text;
}

// Bytes one argument takes from the kernel's budget (64-bit pointers, the larger case).
std::size_t arg_cost(std::size_t len) { return len + 1 + sizeof(std::uint64_t); }

std::size_t clause_cost(const PeerClause& c) {
    std::size_t cost = 0;
    for (const std::string& w : c.words) cost += arg_cost(w.size());
    return cost;
}

}  // namespace

std::string fmt_endpoint(const Endpoint& ep) {
    if (ep.ip.is_v6()) return fmt::format("[{}]:{}", fmt_ip(ep.ip), ep.port);
    return fmt::format("{}:{}", fmt_ip(ep.ip), ep.port);
}

std::vector<PeerClause> plan_peer_sync(const std::vector<Peer>& wanted,
                                       const std::vector<DevicePeer>& device) {
    std::map<WgKey, const DevicePeer*> held;
    for (const DevicePeer& d : device) held.emplace(d.public_key, &d);

    std::vector<PeerClause> clauses;
    for (const Wanted& w : fold_wanted(wanted)) {
        PeerClause c{key_to_base64(*w.key), false, {"peer"}};
        c.words.push_back(c.key);
        auto it = held.find(*w.key);
        const DevicePeer* d = it == held.end() ? nullptr : it->second;
        // Allowed IPs are sent for a new peer, or when the two sets differ as network keys.
        if (!d || key_set(w.nets) != key_set(d->allowed_ips)) {
            c.words.emplace_back("allowed-ips");
            c.words.push_back(join_nets(w.nets));
        }
        // A zoned device endpoint is always re-sent: its zone was dropped when parsed, so it
        // cannot be compared.
        if (w.endpoint && (!d || d->endpoint_zoned || d->endpoint != w.endpoint)) {
            c.words.emplace_back("endpoint");
            c.words.push_back(fmt_endpoint(*w.endpoint));
        }
        // A new peer starts without keep-alive; "0" switches an earlier one off.
        if (d ? d->keepalive_secs != w.keepalive_secs : w.keepalive_secs != 0) {
            c.words.emplace_back("persistent-keepalive");
            c.words.push_back(std::to_string(w.keepalive_secs));
        }
        // Words 0 and 1 are "peer" and the key, so only a peer with at least one change gets a
        // clause.
        if (c.words.size() > 2) clauses.push_back(std::move(c));
    }

    // Removal clauses come after every set clause. Any key present in wanted keeps its device
    // peer, even when it got no clause.
    std::map<WgKey, bool> wanted_keys;
    for (const Peer& p : wanted) wanted_keys.emplace(p.public_key, true);
    for (const DevicePeer& d : device) {
        if (wanted_keys.contains(d.public_key)) continue;
        PeerClause c{key_to_base64(d.public_key), true, {"peer"}};
        c.words.push_back(c.key);
        c.words.emplace_back("remove");
        clauses.push_back(std::move(c));
    }
    return clauses;
}

std::vector<ClauseRun> pack_clauses(const std::string& iface,
                                    const std::vector<PeerClause>& clauses, ArgvBudget budget) {
    // "wg" "set" IF and the closing null pointer.
    const std::size_t base =
        arg_cost(2) + arg_cost(3) + arg_cost(iface.size()) + sizeof(std::uint64_t);
    std::vector<ClauseRun> runs;
    std::size_t first = 0, used = base;
    for (std::size_t i = 0; i < clauses.size(); ++i) {
        std::size_t cost = clause_cost(clauses[i]);
        // A clause that is first in its run always joins it, so a clause over the byte budget runs
        // alone. Example: with 5 clauses and a clause limit of 2, the runs are [0,2), [2,4) and
        // [4,5).
        if (i > first && (used + cost > budget.bytes || i - first >= budget.clauses)) {
            runs.push_back(ClauseRun{first, i});
            first = i;
            used = base;
        }
        used += cost;
    }
    // No clauses gives no runs.
    if (first < clauses.size()) runs.push_back(ClauseRun{first, clauses.size()});
    return runs;
}

std::vector<std::string> wg_set_args(const std::string& iface,
                                     const std::vector<PeerClause>& clauses, ClauseRun run) {
    // The program name is not included; the run is half-open, from first up to but not including
    // last.
    std::vector<std::string> args{"set", iface};
    for (std::size_t i = run.first; i < run.last; ++i)
        args.insert(args.end(), clauses[i].words.begin(), clauses[i].words.end());
    return args;
}

}  // namespace sivex::wg
