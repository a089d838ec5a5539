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

// The arguments after "-A" of the chain rules for one rule: one per IPv4 source, or
// one without "-s" when it has no sources at all (IPv6 sources give none).
std::vector<std::vector<std::string>> acl_rule_args(const AclRule& rule);

// The iptables-restore input that replaces the chain whole in one transaction: the
// established accept, `rules` (argument lists as acl_rule_args gives them), the final
// DROP, and the INPUT hook when `hook` is set. The first rule is line 3.
std::string acl_restore_text(const std::vector<std::vector<std::string>>& rules, const std::string& iface,
                             bool hook);
// The line of the restore input that iptables-restore rejected as invalid (exit 2,
// "Error occurred at line: N"); none for any other failure.
std::optional<std::size_t> restore_rejected_line(const CommandError& e);

// With rules (possibly none): the chain is replaced whole, in one iptables-restore
// transaction, and hooked into INPUT once; the host holds the old policy or the new
// one, never a mix. A rule iptables rejects as invalid is skipped and logged. Without
// rules: every copy of the hook, then the chain, is removed. Any other failure (a
// listing, the restore, a removal that did not happen) is returned and logged as
// "acl install failed" / "acl removal failed"; the next call starts again from what
// the host holds.
[[nodiscard]] asio::awaitable<CmdResult<void>> apply_acl(Runner& runner, std::string iface,
                                                         std::optional<std::vector<AclRule>> rules);

}  // namespace sivex::wg
