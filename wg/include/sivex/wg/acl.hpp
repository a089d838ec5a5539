// The inbound ACL: the "NETBIRD_ACL" iptables chain that filters what reaches
// this machine from the overlay interface, rebuilt from the map's rules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "sivex/core/ipnet.hpp"
#include "sivex/wg/command.hpp"

namespace sivex::wg {

inline constexpr const char* kAclChain = "NETBIRD_ACL";

enum class AclProto { All, Tcp, Udp, Icmp };

struct AclRule {
    bool accept = false;
    AclProto proto = AclProto::All;
    std::optional<std::uint16_t> port;  // used with Tcp and Udp only
    std::vector<IpNet> sources;         // empty: any source

    friend bool operator==(const AclRule&, const AclRule&) = default;
};

// The arguments after "-A" of the chain rules for one rule: one per source, or
// one without "-s" when it has none.
std::vector<std::vector<std::string>> acl_rule_args(const AclRule& rule);

// With rules (possibly none): hook the chain into INPUT once, flush it, accept
// established traffic, append the rules, drop the rest. Without rules: unhook
// every copy of the hook, flush and delete the chain (never fails).
// A failure to hook the chain or to append the final DROP is returned: the log
// must never claim a filter that does not filter.
asio::awaitable<CmdResult<void>> apply_acl(Runner& runner, std::string iface,
                                           std::optional<std::vector<AclRule>> rules);

}  // namespace sivex::wg
