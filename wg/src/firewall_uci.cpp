// The uci operations of the firewall code: reads, staged writes, zone and
// forwarding lookups. Nothing here commits except where a caller asks.
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>

#include <fmt/format.h>

#include "sivex/wg/firewall.hpp"
#include "sivex/wg/text.hpp"
#include "shared.hpp"

namespace sivex::wg {

namespace {

using detail::kMaxZones;
constexpr int kMaxForwardings = 64;

bool is_executable_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string forwarding_key(int i, std::string_view option) {
    return fmt::format("firewall.@forwarding[{}]{}{}", i, option.empty() ? "" : ".", option);
}

}  // namespace

bool has_uci() {
    // The same search posix_spawnp makes, so "exists" here means "would start".
    const char* env = std::getenv("PATH");
    std::string_view path = env ? env : "/bin:/usr/bin";
    while (true) {
        auto colon = path.find(':');
        std::string_view dir = path.substr(0, colon);
        std::string candidate = dir.empty() ? std::string("uci") : fmt::format("{}/uci", dir);
        if (is_executable_file(candidate)) return true;
        if (colon == std::string_view::npos) return false;
        path.remove_prefix(colon + 1);
    }
}

bool uci_true(std::string_view value) {
    static constexpr std::array<std::string_view, 5> kOn{"1", "yes", "on", "true", "enabled"};
    for (auto on : kOn)
        if (value == on) return true;
    return false;
}

asio::awaitable<std::optional<std::string>> uci_get(Runner& runner, std::string key) {
    auto r = co_await run_captured(runner, "uci", words("-q", "get", std::move(key)));
    if (!r || !r->success()) co_return std::nullopt;
    co_return std::string(trim_ws(lossy_utf8(r->stdout_bytes)));
}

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

asio::awaitable<void> run_uci_ignoring_errors(Runner& runner, std::vector<std::string> args) {
    (void)co_await run_uci(runner, std::move(args));
}

asio::awaitable<std::optional<std::string>> find_zone_section(Runner& runner, std::string zone) {
    for (int i = 0; i < kMaxZones; ++i) {
        std::string section = fmt::format("@zone[{}]", i);
        auto name = co_await uci_get(runner, fmt::format("firewall.{}.name", section));
        if (!name) co_return std::nullopt;
        if (*name == zone) co_return section;
    }
    co_return std::nullopt;
}

asio::awaitable<std::optional<int>> find_forwarding(Runner& runner, std::string src, std::string dest) {
    for (int i = 0; i < kMaxForwardings; ++i) {
        auto s = co_await uci_get(runner, forwarding_key(i, "src"));
        if (!s) {
            // A section without `src` (hand-edited, or cut short by a crash between
            // "add" and "set") must not hide the forwardings after it; only a
            // missing section ends the list.
            if (co_await uci_get(runner, forwarding_key(i, ""))) continue;
            co_return std::nullopt;
        }
        auto d = co_await uci_get(runner, forwarding_key(i, "dest"));
        if (*s == src && d.value_or("") == dest) co_return i;
    }
    co_return std::nullopt;
}

asio::awaitable<CmdResult<void>> create_forwarding(Runner& runner, std::string src, std::string dest) {
    const std::string cmd = "uci add firewall forwarding";
    auto r = co_await run_captured(runner, "uci", words("add", "firewall", "forwarding"));
    if (!r) {
        auto e = CommandError::spawn(cmd, r.error());
        co_return std::unexpected(std::move(e));
    }
    std::string id(trim_ws(lossy_utf8(r->stdout_bytes)));
    if (id.empty()) {
        auto e = CommandError::command(cmd, "no section id", "");
        co_return std::unexpected(std::move(e));
    }
    if (auto s = co_await run_uci(runner, words("set", fmt::format("firewall.{}.src={}", id, src))); !s)
        co_return s;
    co_return co_await run_uci(runner, words("set", fmt::format("firewall.{}.dest={}", id, dest)));
}

asio::awaitable<CmdResult<bool>> add_forwarding(Runner& runner, std::string src, std::string dest) {
    if (co_await find_forwarding(runner, src, dest)) co_return false;
    auto r = co_await create_forwarding(runner, std::move(src), std::move(dest));
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return true;
}

asio::awaitable<bool> delete_forwarding(Runner& runner, std::string src, std::string dest) {
    auto i = co_await find_forwarding(runner, std::move(src), std::move(dest));
    if (!i) co_return false;
    co_await run_uci_ignoring_errors(runner, words("delete", forwarding_key(*i, "")));
    co_return true;
}

asio::awaitable<bool> delete_partial_forwardings(Runner& runner) {
    bool deleted = false;
    for (int i = 0; i < kMaxForwardings;) {
        bool complete = (co_await uci_get(runner, forwarding_key(i, "src"))).has_value();
        if (!complete && !co_await uci_get(runner, forwarding_key(i, ""))) break;
        if (complete) complete = (co_await uci_get(runner, forwarding_key(i, "dest"))).has_value();
        if (complete) {
            ++i;
            continue;
        }
        // Staged deletions show in later reads: the next section is now index i.
        if (auto r = co_await run_uci(runner, words("delete", forwarding_key(i, ""))); !r) break;
        deleted = true;
    }
    co_return deleted;
}

asio::awaitable<std::vector<std::string>> pending_firewall_changes(Runner& runner) {
    std::vector<std::string> lines;
    auto r = co_await run_captured(runner, "uci", words("changes", "firewall"));
    if (!r || !r->success()) co_return lines;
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

asio::awaitable<void> reload_firewall(Runner& runner, std::string init_script) {
    (void)co_await run_status(runner, std::move(init_script), words("reload"));
}

}  // namespace sivex::wg
