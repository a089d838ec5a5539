// init: a fresh identity written to the configuration path, replacing any old one.
#include <fmt/format.h>

#include "commands.hpp"
#include "sivex/core/config.hpp"
#include "sivex/core/output.hpp"

namespace sivex::cli {

Result<void> cmd_init(const std::string& config_path, const InitCmd& cmd) {
    Config config = new_config(cmd.management_url);
    config.setup_key = cmd.setup_key;
    if (auto saved = save_config(config, config_path); !saved)
        return fail(std::move(saved.error()).context(fmt::format("writing config to {}", config_path)));
    out::print("config written to {}\npublic key: {}\n", config_path, key_to_base64(config_keypair(config).public_key));
    return {};
}

}  // namespace sivex::cli
