// up: the configuration and the command line turned into a running engine, or
// into one pass with --once.
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <sys/resource.h>

#include <cerrno>
#include <fstream>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "commands.hpp"
#include "sivex/core/config.hpp"
#include "sivex/core/utf8.hpp"
#include "sivex/core/log.hpp"
#include "sivex/engine/engine.hpp"
#include "sivex/engine/grpc_source.hpp"
#include "sivex/engine/relay_data_path.hpp"
#include "sivex/engine/sleeper.hpp"
#include "sivex/engine/static_source.hpp"
#include "sivex/engine/system_host.hpp"
#include "sivex/mgmt/session_keeper.hpp"
#include "sivex/wg/command.hpp"
#include "webui.hpp"

namespace sivex::cli {

namespace {

constexpr const char* kTarget = "sivex";

// A variable counts when it is set and holds valid UTF-8.
std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !valid_utf8(v)) return std::nullopt;
    return std::string(v);
}

// The first present of the option, SIVEX_SETUP_KEY, NB_SETUP_KEY and the
// configuration; an empty winner means no key (the later places are not asked).
std::optional<std::string> resolve_setup_key(const std::optional<std::string>& option, const Config& config) {
    std::optional<std::string> winner = option;
    if (!winner) winner = env_text("SIVEX_SETUP_KEY");
    if (!winner) winner = env_text("NB_SETUP_KEY");
    if (!winner) winner = config.setup_key;
    if (winner && winner->empty()) return std::nullopt;
    return winner;
}

std::string limit_text(rlim_t v) { return v == RLIM_INFINITY ? std::string("unlimited") : std::to_string(v); }

// Every peer costs a loopback socket, and the usual soft limit of 1,024 is far below what a large
// map needs; the hard limit is what the administrator allows.
void raise_open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    const rlim_t was = limit.rlim_cur;
    rlim_t want = limit.rlim_max;
    if (want == RLIM_INFINITY) {
        // The kernel refuses an unlimited descriptor table; its own ceiling is the most there is.
        std::ifstream nr_open("/proc/sys/fs/nr_open");
        unsigned long long ceiling = 0;
        want = (nr_open >> ceiling) && ceiling > 0 ? static_cast<rlim_t>(ceiling) : was;
    }
    std::string error;
    if (want > was) {
        rlimit raised{want, limit.rlim_max};
        if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) error = std::error_code(errno, std::system_category()).message();
    }
    if (error.empty())
        log::debug(kTarget, "open-file limit", {{"soft", limit_text(want > was ? want : was)}, {"was", limit_text(was)},
                                                {"hard", limit_text(limit.rlim_max)}});
    else
        log::debug(kTarget, "open-file limit not raised",
                   {{"soft", limit_text(was)}, {"hard", limit_text(limit.rlim_max)}, {"error", error}});
}

boost::asio::awaitable<Result<void>> run_engine(std::unique_ptr<engine::NetworkMapSource> source, Config config,
                                                const UpCmd& cmd, bool ice) {
    if (cmd.userspace) co_return fail("this build has no userspace WG support (rebuild with --features userspace)");

    auto status = std::make_shared<engine::StatusCell>();
    auto executor = co_await boost::asio::this_coro::executor;
    if (cmd.web_settings) {
        // It lives beside the engine for the rest of the process; a bind failure
        // ends only it, and it logs that itself.
        webui::WebUiState web{cmd.web_settings->web_password, config.wg_iface, status,
                              std::make_shared<wg::HostRunner>(executor)};
        boost::asio::co_spawn(executor, webui::web_ui_task(cmd.web_settings->web_port, std::move(web)),
                              boost::asio::detached);
    }
    wg::HostRunner runner(executor);
    engine::SystemHost host(runner);
    engine::SteadySleeper sleeper;
    engine::Engine eng(std::move(source), std::move(config), status,
                       engine::EngineFlags{.acl = cmd.acl, .lazy = cmd.lazy, .ice = ice},
                       engine::EngineDeps{host, sleeper, sleeper});
    // Maps with relay settings start the relay manager: signal, relay client and peer proxies.
    eng.set_relay_starter(engine::make_relay_starter(co_await boost::asio::this_coro::executor));
    // Plain statements around each co_await: GCC 12 miscompiles some co_await
    // expressions inside larger ones (a conditional, a co_return operand).
    if (cmd.once) {
        Result<void> outcome = co_await eng.run_once();
        co_return outcome;
    }
    Result<void> outcome = co_await eng.run();
    co_return outcome;
}

}  // namespace

boost::asio::awaitable<Result<void>> cmd_up(std::string config_path, UpCmd cmd) {
    raise_open_file_limit();
    auto config = load_or_init_config(config_path, cmd.management_url, cmd.wg_port);
    if (!config) co_return fail(std::move(config.error()));

    const bool ice = cmd.ice_override ? *cmd.ice_override : config->ice.value_or(true);
    log::info(kTarget, "starting engine",
              {{"mgmt", config->management_url}, {"iface", config->wg_iface}, {"ice", ice}});

    if (!cmd.once && config->sso_refresh_token) {
        log::info(kTarget, "sso: refresh token present — starting session keeper");
        // The keeper reports through its own log lines and ends with the process; nothing waits for it.
        boost::asio::co_spawn(co_await boost::asio::this_coro::executor,
                              mgmt::run_session_keeper(config->management_url, config_keypair(*config), cmd.hostname,
                                                       config_path, *config->sso_refresh_token),
                              [](std::exception_ptr e) {
                                  if (e) log::error(kTarget, "session keeper ended by an exception");
                              });
    }

    std::unique_ptr<engine::NetworkMapSource> source;
    if (cmd.network_map) {
        log::info(kTarget, "using static network map", {{"source", "static"}, {"map", *cmd.network_map}});
        source = std::make_unique<engine::StaticSource>(*cmd.network_map);
    } else {
        std::optional<std::string> setup_key = resolve_setup_key(cmd.setup_key, *config);
        log::info(kTarget, setup_key ? "registering with setup key" : "no setup key — re-authenticating as a registered peer",
                  {{"source", "grpc"}, {"hostname", cmd.hostname}});
        source = std::make_unique<engine::GrpcSource>(config->management_url, config_keypair(*config),
                                                      setup_key.value_or(std::string()), cmd.hostname, 25);
    }
    Result<void> outcome = co_await run_engine(std::move(source), std::move(*config), cmd, ice);
    co_return outcome;
}

}  // namespace sivex::cli
