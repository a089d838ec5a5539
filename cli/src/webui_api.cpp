// The web UI's routes: the page, the status document with live handshakes from
// `wg`, and the router service's settings in the uci section sivex.main.
#include <sys/wait.h>

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "sivex/core/log.hpp"
#include "sivex/core/utf8.hpp"
#include "sivex/wg/uci_config.hpp"
#include "webui.hpp"

namespace sivex::webui {

namespace {

constexpr std::uint64_t kHandshakeFresh = 180;  // seconds
constexpr const char* kReloadScript = "sleep 1; /etc/init.d/sivex reload";

bool known_setting(std::string_view name) {
    return std::find(std::begin(kSettings), std::end(kSettings), name) != std::end(kSettings);
}

// "{what} failed (exit status: 1): uci: I/O error". The option's value is never part of it: it
// may be a secret.
Error uci_failure(std::string_view what, const wg::RunOutput& out) {
    const std::string said(trim_ws(lossy_utf8(out.stderr_bytes)));
    return Error(fmt::format("{} failed ({}){}{}", what, wg::wait_status_text(out.wait_status), said.empty() ? "" : ": ",
                             said));
}

Error uci_not_run(std::string_view what, const std::error_code& ec) {
    return Error(fmt::format("{} failed: {}", what, Error::from_error_code(ec).message()));
}

// The section read once, so that every value shown comes from one reading. uci's own "Entry not
// found" (no package or no section yet) is the one answer that means "nothing stored"; any other
// failure, a uci that does not start included, is no reading at all.
asio::awaitable<Result<std::string>> read_section(std::shared_ptr<wg::Runner> runner) {
    constexpr std::string_view what = "uci show sivex.main";
    auto r = co_await wg::run_captured(*runner, "uci", wg::words("show", "sivex.main"));
    if (!r) co_return fail(uci_not_run(what, r.error()));
    if (r->success()) co_return std::move(r->stdout_bytes);
    if (wg::uci_says_not_found(*r)) co_return std::string();
    co_return fail(uci_failure(what, *r));
}

// A uci run's outcome, and whether a failed one may still have changed something: uci's own
// refusal (an exit status) and a start that failed changed nothing, but a run killed at its
// deadline, or one whose wait failed, may have.
struct UciRun {
    Result<void> done;
    bool may_have_acted = true;
};

asio::awaitable<UciRun> run_uci(std::shared_ptr<wg::Runner> runner, std::vector<std::string> args,
                                std::string what) {
    auto r = co_await runner->run(wg::Invocation("uci", std::move(args)));
    if (!r)
        co_return UciRun{fail(uci_not_run(what, r.error().error)), r.error().stage != wg::SpawnFailure::Stage::Start};
    if (r->timed_out_after) co_return UciRun{fail(uci_not_run(what, wg::timeout_error(*r->timed_out_after)))};
    if (!r->success()) co_return UciRun{fail(uci_failure(what, *r)), !WIFEXITED(r->wait_status)};
    co_return UciRun{};
}

// Drops what a failed save staged: left there, the next reading would show it as stored, and the
// next commit, whoever makes it, would store it unasked. While the revert fails, `left` says so,
// and the next request for the settings tries again before anything else.
asio::awaitable<Result<void>> revert_staged(std::shared_ptr<wg::Runner> runner, std::shared_ptr<Staging> staging) {
    auto undone = co_await run_uci(runner, wg::words("revert", "sivex"), "uci revert sivex");
    staging->left = !undone.done;
    co_return std::move(undone.done);
}

// The init script reloads the service once our reply has had a second to reach
// the browser. Nobody waits for it, but the runner still reaps the child.
asio::awaitable<void> reload_service(std::shared_ptr<wg::Runner> runner) {
    wg::Invocation sh("sh", wg::words("-c", kReloadScript), std::nullopt, false);
    auto r = co_await runner->run(std::move(sh));
    // The reply has gone out by now: the log is the only place left to tell of a failure.
    if (!r) log::warn(kTarget, "service reload failed", {{"error", Error::from_error_code(r.error().error).message()}});
    else if (!r->success()) log::warn(kTarget, "service reload failed", {{"error", wg::wait_status_text(r->wait_status)}});
}

std::string error_document(const Error& e) {
    return fmt::format("{{\"ok\":false,\"error\":{}}}", json_quote(e.message()));
}

// Counts a save (or a drop of what one left), or a reading, as under way for as long as it runs,
// however the route ends.
class Busy {
public:
    Busy(std::shared_ptr<Staging> staging, int Staging::*count) : staging_(std::move(staging)), count_(count) {
        ++((*staging_).*count_);
    }
    ~Busy() { --((*staging_).*count_); }
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;

private:
    std::shared_ptr<Staging> staging_;
    int Staging::*count_;
};

std::string unavailable(const Error& e) { return reply("503 Service Unavailable", "application/json", error_document(e)); }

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

std::vector<std::string> settings_from_show(std::string_view out) {
    std::vector<std::string> values(std::size(kSettings));
    constexpr std::string_view prefix = "sivex.main.";
    std::size_t i = 0;
    while (i < out.size()) {
        // One entry: KEY=VALUE, where VALUE is quoted as a shell word and may span lines.
        const std::size_t eq = out.find('=', i);
        const std::size_t nl = out.find('\n', i);
        if (eq == std::string_view::npos || eq > nl) {  // no entry on this line
            i = nl == std::string_view::npos ? out.size() : nl + 1;
            continue;
        }
        const std::string_view key = out.substr(i, eq - i);
        std::string value;
        for (i = eq + 1; i < out.size() && out[i] != '\n'; ++i) {
            if (out[i] == '\'') {
                const std::size_t close = out.find('\'', i + 1);
                const std::size_t stop = close == std::string_view::npos ? out.size() : close;
                value.append(out.substr(i + 1, stop - i - 1));
                i = stop;
            } else if (out[i] == '\\' && i + 1 < out.size()) {
                value.push_back(out[++i]);
            } else {
                value.push_back(out[i]);
            }
        }
        ++i;
        if (!key.starts_with(prefix)) continue;
        const auto* at = std::find(std::begin(kSettings), std::end(kSettings), key.substr(prefix.size()));
        if (at != std::end(kSettings)) values[static_cast<std::size_t>(at - std::begin(kSettings))] = std::move(value);
    }
    return values;
}

asio::awaitable<Result<std::string>> settings_document(std::shared_ptr<wg::Runner> runner) {
    auto section = co_await read_section(std::move(runner));
    if (!section) co_return fail(std::move(section.error()));
    const auto values = settings_from_show(lossy_utf8(*section));
    std::string doc = "{";
    for (std::size_t i = 0; i < 6; ++i)
        doc += fmt::format("{}\"{}\":{}", i ? "," : "", kSettings[i], json_quote(trim_ws(values[i])));
    doc += fmt::format(",\"setup_key_set\":{},\"web_password_set\":{}}}", !trim_ws(values[6]).empty(),
                       !trim_ws(values[7]).empty());
    co_return doc;
}

asio::awaitable<Result<void>> apply_settings(std::shared_ptr<wg::Runner> runner, std::string body,
                                             std::shared_ptr<Staging> staging) {
    const std::string text = lossy_utf8(body);
    bool any = false;
    std::optional<Error> failed;
    bool staged = false;  // by this save, as far as anyone can tell
    const auto pairs = form_pairs(text);
    for (const auto& pair : pairs) {
        std::string name = form_decode(pair.first);
        std::string value = form_decode(pair.second);
        const bool skip = !known_setting(name) || ((name == "setup_key" || name == "web_password") && value.empty());
        if (skip) continue;
        // One argument, no shell: the value can never become a command.
        auto args = wg::words("set", fmt::format("sivex.main.{}={}", name, value));
        auto set = co_await run_uci(runner, std::move(args), fmt::format("uci set {}", name));
        if (!set.done) {
            failed = std::move(set.done.error());
            staged = any || set.may_have_acted;
            break;
        }
        any = true;
    }
    if (!failed && !any) co_return Result<void>{};
    if (!failed) {
        // Only a commit that succeeded is saved: a reload after any other would start the service
        // on settings that are gone at the next boot.
        auto commit = co_await run_uci(runner, wg::words("commit", "sivex"), "uci commit sivex");
        if (commit.done) {
            auto executor = co_await asio::this_coro::executor;
            asio::co_spawn(executor, reload_service(runner), asio::detached);
            co_return Result<void>{};
        }
        failed = std::move(commit.done.error());
        staged = true;
    }
    if (staged) {
        auto undone = co_await revert_staged(runner, staging);
        if (!undone) co_return fail(fmt::format("{}; {}", failed->message(), undone.error().message()));
    }
    co_return fail(std::move(*failed));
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
    if (p == "/api/config" && (m == "GET" || m == "POST") && state.staging->saving)
        co_return unavailable(Error("the settings are being saved by another request"));
    if (m == "POST" && p == "/api/config" && state.staging->reading)
        co_return unavailable(Error("the settings are being read by another request"));
    if (m == "GET" && p == "/api/config") {
        if (state.staging->left) {
            const Busy dropping(state.staging, &Staging::saving);
            if (auto dropped = co_await revert_staged(state.runner, state.staging); !dropped)
                co_return unavailable(dropped.error());
        }
        const Busy reading(state.staging, &Staging::reading);
        // A reading that failed is no empty one: shown as empty, the settings would be saved so.
        auto doc = co_await settings_document(state.runner);
        if (!doc) co_return unavailable(doc.error());
        co_return reply("200 OK", "application/json", *doc);
    }
    if (m == "POST" && p == "/api/config") {
        // No value is checked, so a failure is never the request's fault.
        const Busy saving(state.staging, &Staging::saving);
        if (state.staging->left) {
            if (auto dropped = co_await revert_staged(state.runner, state.staging); !dropped)
                co_return unavailable(dropped.error());
        }
        auto outcome = co_await apply_settings(state.runner, std::move(request.body), state.staging);
        if (!outcome)
            co_return reply("500 Internal Server Error", "application/json", error_document(outcome.error()));
        co_return reply("200 OK", "application/json", "{\"ok\":true}");
    }
    co_return reply("404 Not Found", "text/plain", "not found");
}

}  // namespace sivex::webui
