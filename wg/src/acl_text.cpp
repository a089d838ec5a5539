// The ACL chain as text: iptables arguments per rule, the restore input that
// replaces the chain whole, and the line iptables-restore says it rejected.
#include <charconv>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "sivex/wg/acl.hpp"

namespace sivex::wg {

std::vector<std::vector<std::string>> acl_rule_args(const AclRule& rule) {
    std::vector<std::string> tail;
    switch (rule.proto) {
        case AclProto::All: break;
        case AclProto::Tcp: tail = {"-p", "tcp"}; break;
        case AclProto::Udp: tail = {"-p", "udp"}; break;
        case AclProto::Icmp: tail = {"-p", "icmp"}; break;
    }
    if ((rule.proto == AclProto::Tcp || rule.proto == AclProto::Udp) && rule.port) {
        tail.emplace_back("--dport");
        tail.push_back(fmt::format("{}", *rule.port));
    }
    tail.emplace_back("-j");
    tail.emplace_back(rule.accept ? "ACCEPT" : "DROP");

    // The chain filters IPv4, and iptables reads an IPv6 source as an IPv4 one: `::/0` as
    // every address, `::ffff:10.0.0.0/8` as 10.0.0.0/8. Such a source is left out, and a
    // rule whose sources are all IPv6 gives no line, never one for any source.
    std::vector<std::vector<std::string>> out;
    auto one = [&](const IpNet* source) {
        std::vector<std::string> args{kAclChain};
        if (source) {
            args.emplace_back("-s");
            args.push_back(fmt_ipnet(*source));
        }
        args.insert(args.end(), tail.begin(), tail.end());
        out.push_back(std::move(args));
    };
    if (rule.sources.empty()) one(nullptr);
    for (const auto& s : rule.sources)
        if (s.addr.is_v4()) one(&s);
    return out;
}

std::string acl_restore_text(const std::vector<std::vector<std::string>>& rules, const std::string& iface,
                             bool hook) {
    // Declaring the chain under --noflush empties it (or creates it) inside the same
    // transaction that refills it: the host never sees it half built. The words are
    // ours (rule words carry no blanks), so nothing needs quoting.
    std::string text = fmt::format("*filter\n:{} - [0:0]\n", kAclChain);
    for (const auto& args : rules) text += fmt::format("-A {}\n", fmt::join(args, " "));
    text += fmt::format("-A {} -j DROP\n", kAclChain);
    if (hook) text += fmt::format("-I INPUT 1 -i {} -j {}\n", iface, kAclChain);
    text += "COMMIT\n";
    return text;
}

std::optional<std::size_t> restore_rejected_line(const CommandError& e) {
    // Exit 2 is iptables' parameter problem: a line it cannot take, reported before
    // anything is committed. Other ends (a lock, a commit that failed) say nothing
    // about one line.
    if (e.kind != CommandError::Kind::Command || e.status != "exit status: 2") return std::nullopt;
    constexpr std::string_view mark = "Error occurred at line: ";
    const std::string& s = e.stderr_text;
    auto at = s.find(mark);
    if (at == std::string::npos) return std::nullopt;
    const char* first = s.data() + at + mark.size();
    std::size_t line = 0;
    auto [end, ec] = std::from_chars(first, s.data() + s.size(), line);
    if (ec != std::errc{} || end == first) return std::nullopt;
    return line;
}

}  // namespace sivex::wg
