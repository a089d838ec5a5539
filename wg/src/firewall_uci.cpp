// The uci operations of the firewall code beyond a reading and a batch: the mode
// test, status-only runs, staged changes and the firewall reload.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <array>
#include <cstdlib>

#include <fmt/format.h>

#include "sivex/core/log.hpp"
#include "sivex/wg/firewall.hpp"
#include "sivex/wg/text.hpp"

namespace sivex::wg {

namespace {

// stat follows symlinks, so a link to an executable counts; S_ISREG rules out directories, and
// access checks execute permission for the real user.
bool is_executable_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

// Each PATH entry is tried from left to right; an empty entry means the current directory. For
// example, PATH="/usr/sbin::/bin" tries /usr/sbin/uci, then uci, then /bin/uci. If PATH is unset,
// "/bin:/usr/bin" is searched.
bool has_uci() {
    // The same search posix_spawnp makes, so "exists" here means "would start".
    const char* env = std::getenv("PATH");
    std::string_view path = env ? env : "/bin:/usr/bin";
    while (true) {
        auto colon = path.find(':');
        std::string_view dir = path.substr(0, colon);
        std::string candidate = dir.empty() ? std::string("uci") : fmt::format("{}/uci", dir);
        if (is_executable_file(candidate)) return true;
        // The last entry has no colon after it, so the loop ends once that entry has been checked.
        if (colon == std::string_view::npos) return false;
        path.remove_prefix(colon + 1);
    }
}

// The match is exact and case-sensitive: "Yes", " 1" and "" all give false.
bool uci_true(std::string_view value) {
    static constexpr std::array<std::string_view, 5> kOn{"1", "yes", "on", "true", "enabled"};
    for (auto on : kOn)
        if (value == on) return true;
    return false;
}

// cmd is built before args is moved into the run, so that it can name the command in errors. A
// spawn failure and a non-zero exit give different error kinds; nothing is captured, so the exit
// error carries no output.
asio::awaitable<CmdResult<void>> run_uci(Runner& runner, std::vector<std::string> args) {
    std::string cmd = command_line("uci", args);
    auto r = co_await run_status(runner, "uci", std::move(args));
    if (!r) {
        auto e = CommandError::spawn(std::move(cmd), r.error());
        co_return std::unexpected(std::move(e));
    }
    if (!*r) {
        auto e = CommandError::command(std::move(cmd), "non-zero", "");
        co_return std::unexpected(std::move(e));
    }
    co_return CmdResult<void>{};
}

// Stdout is decoded lossily and split on newlines; each line is trimmed and blank lines are
// dropped. For example, "firewall.sivex=zone\n\n  -firewall.x\n" gives two entries. A last line
// with no newline is still kept.
asio::awaitable<CmdResult<std::vector<std::string>>> pending_firewall_changes(Runner& runner) {
    const std::string cmd = "uci changes firewall";
    auto r = co_await run_captured(runner, "uci", words("changes", "firewall"));
    if (!r) co_return std::unexpected(CommandError::spawn(cmd, r.error()));
    if (!r->success()) co_return std::unexpected(command_error_from(cmd, *r));
    std::vector<std::string> lines;
    std::string text = lossy_utf8(r->stdout_bytes);
    std::string_view rest = text;
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        auto line = trim_ws(rest.substr(0, nl));
        if (!line.empty()) lines.emplace_back(line);
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    co_return lines;
}

asio::awaitable<CmdResult<void>> reload_firewall(Runner& runner, std::string init_script) {
    std::string cmd = command_line(init_script, {"reload"});
    // init_script is moved into the run here, which is why cmd was built from it first.
    auto r = co_await run_status(runner, std::move(init_script), words("reload"));
    if (!r) co_return std::unexpected(CommandError::spawn(std::move(cmd), r.error()));
    if (!*r) co_return std::unexpected(CommandError::command(std::move(cmd), "non-zero", ""));
    co_return CmdResult<void>{};
}

// Creates an empty marker beside the state file. O_CREAT without O_TRUNC leaves an existing marker
// as it is. Directory errors are ignored, so open reports any failure.
CmdResult<void> owe_firewall_commit(const FirewallPaths& paths) {
    const std::string owed = paths.state_file + ".reload";
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(owed).parent_path(), ec);
    int fd = ::open(owed.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(CommandError::spawn("write " + owed, std::error_code(errno, std::system_category())));
    ::close(fd);
    return {};
}

// The marker is written before the commit and removed only after a reload succeeds. A pass that
// dies or fails anywhere in between leaves the marker, and the next call then commits and reloads.
asio::awaitable<CmdResult<void>> commit_and_reload(Runner& runner, FirewallPaths paths, bool commit, bool reload) {
    const std::string owed = paths.state_file + ".reload";
    struct stat st {};
    // A marker that cannot be looked at counts as owed: one commit and reload too many is harmless.
    const bool debt = ::stat(owed.c_str(), &st) == 0 || errno != ENOENT;
    if (commit)
        if (auto o = owe_firewall_commit(paths); !o) co_return o;
    if (commit || debt)
        if (auto c = co_await run_uci(runner, words("commit", "firewall")); !c) co_return c;
    // With no commit, no reload and no debt, no command is run.
    if (!commit && !reload && !debt) co_return CmdResult<void>{};
    if (auto r = co_await reload_firewall(runner, paths.firewall_init); !r) co_return r;
    // ENOENT is expected when there was no marker, as on a reload-only pass with no debt.
    if (::unlink(owed.c_str()) != 0 && errno != ENOENT)
        // Left in place, it costs the next pass one more commit and reload and nothing else.
        log::debug(kFirewallTarget, "could not clear the owed firewall reload", {{"path", owed}, {"error", os_error_text(errno)}});
    co_return CmdResult<void>{};
}

}  // namespace sivex::wg
