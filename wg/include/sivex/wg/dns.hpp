// Overlay host names for dnsmasq: a hosts file in its addn-hosts directory and a reload signal.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "sivex/core/ipnet.hpp"
#include "sivex/wg/command.hpp"

namespace sivex::wg {

struct DnsRecord {
    std::string name;
    IpAddr ip;
};

// Where OpenWrt's dnsmasq reads extra hosts files from.
inline constexpr std::string_view kHostsDir = "/tmp/hosts";

// True when a host name made only of letters, digits and hyphens in
// dot-separated labels (1-63 characters each, 253 in all).
bool valid_dns_name(std::string_view name);

// The file text: "{ip} {name}\n" per record, in order.
std::string hosts_file_text(const std::vector<DnsRecord>& records);

// What a publish reached: dnsmasq told to reload, the file written with no dnsmasq
// running to tell (it reads the file when it starts), or no hosts directory here.
enum class DnsPublish { Reloaded, NoDnsmasq, NoHostsDir };

// Does nothing when the hosts directory is absent. Otherwise removes the stock
// client's "netbird" file, writes "sivex" (records with invalid names are
// skipped with a warning; with none left the records are cleared) through a
// temporary file and a rename, mode 0644, never following a link, and signals
// dnsmasq. Errors: a hosts directory that cannot be looked at (Spawn "stat {dir}"),
// a file that cannot be removed (Spawn "remove {path}") or written (Spawn "write
// {dir}/sivex", dnsmasq then not signalled), and a signal that did not go out.
[[nodiscard]] asio::awaitable<CmdResult<DnsPublish>> publish_dns_records(Runner& runner,
                                                                         std::vector<DnsRecord> records,
                                                                         std::string hosts_dir = std::string(kHostsDir));
// Removes "sivex" and "netbird" from the hosts directory (when present) and
// signals dnsmasq; the same errors as publish_dns_records. A file already gone and
// no dnsmasq running are not errors.
[[nodiscard]] asio::awaitable<CmdResult<DnsPublish>> clear_dns_records(Runner& runner,
                                                                       std::string hosts_dir = std::string(kHostsDir));
// `killall -HUP dnsmasq`: Reloaded, or NoDnsmasq when killall found no such process;
// any other end is an error.
[[nodiscard]] asio::awaitable<CmdResult<DnsPublish>> reload_dnsmasq(Runner& runner);
// Whether the hosts directory exists: ENOENT is "no"; any other failure to look is an error.
[[nodiscard]] CmdResult<bool> hosts_dir_exists(const std::string& hosts_dir = std::string(kHostsDir));

}  // namespace sivex::wg
