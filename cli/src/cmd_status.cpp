// status: what the configuration file says, and nothing else (no engine, no interface).
#include "commands.hpp"
#include "sivex/core/config.hpp"
#include "sivex/core/output.hpp"

namespace sivex::cli {

Result<void> cmd_status(const std::string& config_path) {
    auto config = load_config(config_path);
    if (!config) {
        out::print("no config at {} ({})\n", config_path, config.error().message());
        return {};
    }
    out::print("management: {}\ninterface:  {}\npublic key: {}\n", config->management_url, config->wg_iface,
               key_to_base64(config_keypair(*config).public_key));
    return {};
}

}  // namespace sivex::cli
