// login: single sign-on registration; the provider's refresh token is kept for the session keeper.
#include <fmt/format.h>

#include "commands.hpp"
#include "sivex/core/config.hpp"
#include "sivex/core/log.hpp"
#include "sivex/core/output.hpp"
#include "sivex/mgmt/sso.hpp"

namespace sivex::cli {

// Loads or creates the config, runs the device-flow login with this peer's key pair and hostname,
// and keeps any refresh token the provider returns.
boost::asio::awaitable<Result<void>> cmd_login(std::string config_path, LoginCmd cmd) {
    // No setup key is passed, because the SSO login registers the peer instead.
    auto config = load_or_init_config(config_path, cmd.management_url, std::nullopt);
    if (!config) co_return fail(config.error());
    log::info("sivex", "sso: starting device-flow login", {{"mgmt", config->management_url}});
    KeyPair keys = config_keypair(*config);
    // An error fails the command. An empty inner optional is a successful login that returned no
    // refresh token.
    auto refresh = co_await mgmt::sso_login(config->management_url, cmd.hostname, keys);
    if (!refresh) co_return fail(std::move(refresh.error()).context("SSO login"));
    // The config file is rewritten here only when a token came back.
    if (*refresh) {
        config->sso_refresh_token = **refresh;
        if (auto saved = save_config(*config, config_path); !saved)
            co_return fail(std::move(saved.error()).context("saving refresh token to config"));
    }
    out::print("\n✓ Registered. You can now run `sivex up` (no setup key needed).\n");
    co_return Result<void>{};
}

}  // namespace sivex::cli
