// The web UI's routes: the page, the status document with live handshakes from
// `wg`, and the router service's settings in the uci section sivex.main.
#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "sivex/core/utf8.hpp"
#include "webui.hpp"

namespace sivex::webui {

namespace {

constexpr std::uint64_t kHandshakeFresh = 180;  // seconds
constexpr const char* kReloadScript = "sleep 1; /etc/init.d/sivex reload";

bool known_setting(std::string_view name) {
    return std::find(std::begin(kSettings), std::end(kSettings), name) != std::end(kSettings);
}

// The stored value, trimmed; empty for a missing option or a uci that cannot run.
asio::awaitable<std::string> uci_get_setting(std::shared_ptr<wg::Runner> runner, std::string_view key) {
    auto args = wg::words("-q", "get", fmt::format("sivex.main.{}", key));
    auto r = co_await wg::run_captured(*runner, "uci", std::move(args));
    if (!r) co_return std::string();
    co_return std::string(trim_ws(lossy_utf8(r->stdout_bytes)));
}

// The init script reloads the service once our reply has had a second to reach
// the browser. Nobody waits for it, but the runner still reaps the child.
asio::awaitable<void> reload_service(std::shared_ptr<wg::Runner> runner) {
    wg::Invocation sh("sh", wg::words("-c", kReloadScript), std::nullopt, false);
    auto r = co_await runner->run(std::move(sh));
    (void)r;
}

std::string error_document(const Error& e) {
    return fmt::format("{{\"ok\":false,\"error\":{}}}", json_quote(e.message()));
}

}  // namespace

std::uint32_t count_recent_handshakes(std::string_view wg_output, std::uint64_t now) {
    std::uint32_t n = 0;
    while (!wg_output.empty()) {
        const std::size_t nl = wg_output.find('\n');
        const std::string_view line = wg_output.substr(0, nl);
        wg_output = nl == std::string_view::npos ? std::string_view() : wg_output.substr(nl + 1);
        const auto fields = split_ws(line);
        if (fields.size() < 2) continue;
        const auto when = parse_unsigned(fields[1]);
        if (!when || *when == 0) continue;
        const std::uint64_t age = now > *when ? now - *when : 0;
        if (age < kHandshakeFresh) ++n;
    }
    return n;
}

std::string status_document(const engine::EngineStatus& status, const std::string& iface,
                            const std::optional<std::string>& handshakes, std::uint64_t now) {
    const std::uint32_t connected = handshakes ? count_recent_handshakes(*handshakes, now) : 0;
    const std::uint64_t age = now > status.updated_at ? now - status.updated_at : 0;
    return fmt::format(
        "{{\"state\":{},\"address\":{},\"peer_count\":{},\"connected_peers\":{},\"relay_connected\":{},"
        "\"iface_up\":{},\"iface\":{},\"age_secs\":{}}}",
        json_quote(status.state), status.address ? json_quote(*status.address) : std::string("null"),
        status.peer_count, connected, status.relay_connected, handshakes.has_value(), json_quote(iface), age);
}

asio::awaitable<std::string> settings_document(std::shared_ptr<wg::Runner> runner) {
    std::string values[std::size(kSettings)];
    for (std::size_t i = 0; i < std::size(kSettings); ++i) {
        auto v = co_await uci_get_setting(runner, kSettings[i]);
        values[i] = std::move(v);
    }
    std::string doc = "{";
    for (std::size_t i = 0; i < 6; ++i) doc += fmt::format("{}\"{}\":{}", i ? "," : "", kSettings[i], json_quote(values[i]));
    doc += fmt::format(",\"setup_key_set\":{},\"web_password_set\":{}}}", !values[6].empty(), !values[7].empty());
    co_return doc;
}

asio::awaitable<Result<void>> apply_settings(std::shared_ptr<wg::Runner> runner, std::string body) {
    const std::string text = lossy_utf8(body);
    bool any = false;
    const auto pairs = form_pairs(text);
    for (const auto& pair : pairs) {
        std::string name = form_decode(pair.first);
        std::string value = form_decode(pair.second);
        const bool skip = !known_setting(name) || ((name == "setup_key" || name == "web_password") && value.empty());
        if (skip) continue;
        // One argument, no shell: the value can never become a command.
        auto args = wg::words("set", fmt::format("sivex.main.{}={}", name, value));
        auto r = co_await wg::run_status(*runner, "uci", std::move(args));
        if (!r) co_return fail(Error::from_error_code(r.error()));
        if (!*r) co_return fail(fmt::format("uci set {} failed", name));
        any = true;
    }
    if (!any) co_return Result<void>{};
    auto commit_args = wg::words("commit", "sivex");
    auto commit = co_await wg::run_status(*runner, "uci", std::move(commit_args));
    if (!commit) co_return fail(Error::from_error_code(commit.error()));
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, reload_service(runner), asio::detached);
    co_return Result<void>{};
}

asio::awaitable<std::string> route(WebRequest request, WebUiState state) {
    const std::string& m = request.method;
    const std::string& p = request.path;
    if (m == "GET" && (p == "/" || p == "/index.html")) co_return reply("200 OK", "text/html; charset=utf-8", kIndexHtml);
    if (m == "GET" && p == "/api/status") {
        // A copy under the lock, released before anything waits.
        const engine::EngineStatus snapshot = state.status->snapshot();
        auto args = wg::words("show", state.iface, "latest-handshakes");
        auto wg_run = co_await wg::run_captured(*state.runner, "wg", std::move(args));
        std::optional<std::string> handshakes;
        if (wg_run && wg_run->success()) handshakes = lossy_utf8(wg_run->stdout_bytes);
        co_return reply("200 OK", "application/json",
                        status_document(snapshot, state.iface, handshakes, engine::unix_now()));
    }
    if (m == "GET" && p == "/api/config") {
        auto doc = co_await settings_document(state.runner);
        co_return reply("200 OK", "application/json", doc);
    }
    if (m == "POST" && p == "/api/config") {
        auto outcome = co_await apply_settings(state.runner, std::move(request.body));
        if (!outcome) co_return reply("400 Bad Request", "application/json", error_document(outcome.error()));
        co_return reply("200 OK", "application/json", "{\"ok\":true}");
    }
    co_return reply("404 Not Found", "text/plain", "not found");
}

}  // namespace sivex::webui
