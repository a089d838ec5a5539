// status: what the configuration file says, and nothing else (no engine, no interface).
#include <fmt/format.h>

#include "commands.hpp"
#include "sivex/core/config.hpp"
#include "sivex/core/output.hpp"

namespace sivex::cli {

Result<void> cmd_status(const std::string& config_path) {
    auto config = load_config(config_path);
    if (!config) {
        // Only a file that is not there is "no config"; one that cannot be read or parsed
        // (or a stock file the import cannot read) is a fault the user has to see.
        if (!is_not_found(config.error()))
            return fail(std::move(config.error()).context(fmt::format("loading config from {}", config_path)));
        out::print("no config at {} ({})\n", config_path, config.error().message());
        return {};
    }
    out::print("management: {}\ninterface:  {}\npublic key: {}\n", config->management_url, config->wg_iface,
               key_to_base64(config_keypair(*config).public_key));
    return {};
}

}  // namespace sivex::cli
