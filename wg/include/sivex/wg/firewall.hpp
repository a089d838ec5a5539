// The small iptables and uci operations the firewall code shares, and the
// overlay zone that gives the WireGuard interface a firewall zone on OpenWrt.
//
// Every operation runs one program at a time through the given Runner; none
// keeps state. Keys are uci's package.section.option; "@zone[i]" and
// "@forwarding[i]" address the i-th section of a type.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "sivex/wg/command.hpp"

namespace sivex::wg {

inline constexpr const char* kFirewallTarget = "sivex_wg::firewall";

// Fixed host paths, replaceable by tests that cannot use the real ones.
struct FirewallPaths {
    std::string state_file = "/etc/sivex/routes-fw.json";
    std::string firewall_init = "/etc/init.d/firewall";
};

// ---- iptables ----------------------------------------------------------------

// What iptables answered when it ran to its end: Done (exit 0) or Absent (exit 1, its "no such
// rule" for -C and -D and "no such chain" for -F, -X). For an op that adds (-A, -I, -N) Absent is
// the caller's failure to report.
enum class IptAnswer { Done, Absent };

// "iptables" "-w" ["-t" TABLE] OP ARGS..., captured. Any other end (a lock, exit 2 for a
// parameter problem, exit 4, a time-out, a signal) is a Command error with the whole line and
// iptables' stderr; a program that cannot be run is Spawn "iptables".
[[nodiscard]] asio::awaitable<CmdResult<IptAnswer>> run_iptables(Runner& runner, std::optional<std::string> table,
                                                                 std::string op, std::vector<std::string> args);
// True for iptables' "parameter problem" (exit 2): a rule it cannot take, rather than a host
// that could not be asked.
bool iptables_rejected(const CommandError& e);
// "-C" then, when iptables says absent, "-A"; a failed check fails without appending. An "-A"
// that says exit 1 is Command "iptables -A {rule}".
[[nodiscard]] asio::awaitable<CmdResult<void>> ensure_iptables_rule(Runner& runner, std::optional<std::string> table,
                                                                    std::vector<std::string> rule);

// ---- uci -----------------------------------------------------------------------

// Whether the "uci" program exists on PATH. Decided by looking, not by starting
// it, so a transient failure to start a process never switches the firewall
// to the other mode.
bool has_uci();
// "uci" "-q" "get" KEY: the trimmed output, none on failure or a missing entry.
asio::awaitable<std::optional<std::string>> uci_get(Runner& runner, std::string key);
// "uci" ARGS..., status-only; both errors name "uci {args}".
asio::awaitable<CmdResult<void>> run_uci(Runner& runner, std::vector<std::string> args);
asio::awaitable<void> run_uci_ignoring_errors(Runner& runner, std::vector<std::string> args);
// "@zone[i]" of the first of at most 32 zones whose name is `zone`.
asio::awaitable<std::optional<std::string>> find_zone_section(Runner& runner, std::string zone);
// Index of the first forwarding src → dest among at most 64 forwardings.
asio::awaitable<std::optional<int>> find_forwarding(Runner& runner, std::string src, std::string dest);
// "uci add firewall forwarding" then its src and dest; no commit.
asio::awaitable<CmdResult<void>> create_forwarding(Runner& runner, std::string src, std::string dest);
// find_forwarding, then create_forwarding when absent: true when created.
asio::awaitable<CmdResult<bool>> add_forwarding(Runner& runner, std::string src, std::string dest);
// Deletes the first forwarding src → dest: true when one was found. No commit.
asio::awaitable<bool> delete_forwarding(Runner& runner, std::string src, std::string dest);
// Deletes forwardings without src or dest, as a run killed between "uci add"
// and its "set"s leaves them: they forward nothing (fw4 skips them) and would
// otherwise stay for ever. Returns whether any was deleted. No commit.
asio::awaitable<bool> delete_partial_forwardings(Runner& runner);
// The lines of "uci changes firewall" (staged, uncommitted changes); empty when
// nothing is pending or uci cannot tell.
asio::awaitable<std::vector<std::string>> pending_firewall_changes(Runner& runner);
// INIT_SCRIPT "reload" ("/etc/init.d/firewall"), status-only, result ignored.
asio::awaitable<void> reload_firewall(Runner& runner, std::string init_script);

// True for the values uci's boolean options take as on ("1", "yes", "on",
// "true", "enabled").
bool uci_true(std::string_view value);

// ---- the overlay zone ------------------------------------------------------------

// Makes sure the `sivex` zone (input, output, forward ACCEPT) holds the interface
// as its device, committing and reloading the firewall when it changed it or
// when a change of the zone is still staged. Without uci: success, nothing done.
// (`paths` has no default: GCC 12 mishandles defaulted arguments of coroutines.)
asio::awaitable<CmdResult<void>> ensure_overlay_zone(Runner& runner, std::string iface, FirewallPaths paths);

}  // namespace sivex::wg
