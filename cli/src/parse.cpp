// The command-line definition on CLI11, bent to our rules: long options only,
// no repeats, ports 0..65535, exit 2 on usage errors, help on stderr when no
// command was given.
#include <CLI/CLI.hpp>

#include "cli.hpp"
#include "sivex/core/output.hpp"

namespace sivex::cli {

ParseOutcome parse_command_line(int argc, char** argv) {
    CLI::App app{"sivex: a mesh VPN client for small MIPS routers", "sivex"};
    app.set_version_flag("-V,--version", std::string("sivex ") + kVersion);
    app.require_subcommand(0, 1);

    Cli cli;
    app.add_option("--config", cli.config, "Path to the config file")->capture_default_str();

    auto* gen = app.add_subcommand("gen-key", "Generate a fresh WireGuard keypair and print it");
    InitCmd init;
    auto* init_app = app.add_subcommand("init", "Create a config file with a new keypair");
    init_app->add_option("--management-url", init.management_url, "Management server URL")->required();
    init_app->add_option("--setup-key", init.setup_key, "Optional setup key for later registration");
    UpCmd up;
    std::string wg_port_text, web_port_text = "8088";
    auto* up_app = app.add_subcommand("up", "Bring the tunnel up, reconciling against a NetworkMap source");
    up_app->add_option("--management-url", up.management_url, "Management server URL");
    up_app->add_option("--network-map", up.network_map, "Path to a NetworkMap JSON file");
    up_app->add_option("--setup-key", up.setup_key, "Setup key for Management registration");
    up_app->add_option("--hostname", up.hostname, "Hostname to register with Management");
    up_app->add_flag("--once", up.once, "Run one reconcile pass and exit (useful for testing)");
    up_app->add_flag("--acl", up.acl, "Enforce the inbound ACL");
    up_app->add_flag("--no-ice", up.no_ice, "Turn off direct P2P");
    up_app->add_flag("--userspace", up.userspace, "Userspace WireGuard");
    up_app->add_option("--wg-port", wg_port_text, "UDP port for the WireGuard interface");
    auto* down = app.add_subcommand("down", "Tear the tunnel down");
    auto* status = app.add_subcommand("status", "Show current status");
    for (auto* sub : app.get_subcommands({})) sub->fallthrough();

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        int code = app.exit(e);
        return {std::nullopt, code == 0 ? 0 : 2};
    }
    if (gen->parsed()) cli.command = GenKeyCmd{};
    else if (init_app->parsed()) cli.command = init;
    else if (up_app->parsed()) {
        if (!wg_port_text.empty()) up.wg_port = static_cast<std::uint16_t>(std::stoul(wg_port_text));
        cli.command = up;
    } else if (down->parsed()) cli.command = DownCmd{};
    else if (status->parsed()) cli.command = StatusCmd{};
    else {
        out::write_stderr(app.help());
        return {std::nullopt, 2};
    }
    return {std::move(cli), 0};
}

}  // namespace sivex::cli
