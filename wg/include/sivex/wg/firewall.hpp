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
#include "sivex/wg/uci_config.hpp"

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
// "-D" until iptables says the rule is absent, so a copy left by an earlier fault
// goes too; any other answer is the error.
[[nodiscard]] asio::awaitable<CmdResult<void>> delete_iptables_rule(Runner& runner, std::optional<std::string> table,
                                                                    std::vector<std::string> rule);

// ---- uci -----------------------------------------------------------------------

// Whether the "uci" program exists on PATH. Decided by looking, not by starting
// it, so a transient failure to start a process never switches the firewall
// to the other mode.
bool has_uci();
// "uci" ARGS..., status-only; both errors name "uci {args}".
[[nodiscard]] asio::awaitable<CmdResult<void>> run_uci(Runner& runner, std::vector<std::string> args);
// The lines of "uci changes firewall" (staged, uncommitted changes). A failed
// reading is an error, never "nothing pending".
[[nodiscard]] asio::awaitable<CmdResult<std::vector<std::string>>> pending_firewall_changes(Runner& runner);
// INIT_SCRIPT "reload" ("/etc/init.d/firewall"), status-only: until it succeeds
// the running firewall does not hold what was committed.
[[nodiscard]] asio::awaitable<CmdResult<void>> reload_firewall(Runner& runner, std::string init_script);

// Records that a commit and reload are owed: the file "{state_file}.reload", made
// before our batch or commit and removed once a reload succeeded.
[[nodiscard]] CmdResult<void> owe_firewall_commit(const FirewallPaths& paths);

// Commits the firewall package when `commit` or when the debt above is left from an
// earlier pass, then reloads the firewall when it committed or `reload` asks. So a
// batch staged and never committed, a reload that failed, or a run stopped between
// any of them is made up by the next pass, and a change the owner staged is never
// committed for them by a pass that owes nothing.
[[nodiscard]] asio::awaitable<CmdResult<void>> commit_and_reload(Runner& runner, FirewallPaths paths, bool commit,
                                                                 bool reload);

// True for the values uci's boolean options take as on ("1", "yes", "on",
// "true", "enabled").
bool uci_true(std::string_view value);

// ---- the overlay zone ------------------------------------------------------------

// The batch lines that make the `sivex` zone (input, output, forward ACCEPT) hold
// the interface as its one device, from a reading of the firewall package; none
// when it already lists it.
std::vector<std::string> overlay_zone_lines(const UciPackage& firewall, std::string_view iface);
// Reads the firewall package once and, when the zone needs it, sends
// overlay_zone_lines as one batch, commits and reloads; a zone change still staged
// by an interrupted run is committed too. Without uci: success, nothing done.
// (`paths` has no default: GCC 12 mishandles defaulted arguments of coroutines.)
[[nodiscard]] asio::awaitable<CmdResult<void>> ensure_overlay_zone(Runner& runner, std::string iface, FirewallPaths paths);

}  // namespace sivex::wg
