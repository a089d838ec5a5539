// interface_up / interface_down with `ip` and `wg`.
#include "sivex/wg/interface.hpp"

#include "sivex/core/log.hpp"
#include "shared.hpp"

namespace sivex::wg {

namespace {

using detail::kCommandTarget;

// Holds the key text only as long as needed.
struct WipedString {
    std::string text;
    ~WipedString() { wipe(text.data(), text.size()); }
};

asio::awaitable<CmdResult<void>> set_key_and_port(Runner& runner, const WgInterfaceConfig& config) {
    std::vector<std::string> args = words("set", config.iface, "listen-port", std::to_string(config.listen_port),
                                          "private-key", "/proc/self/fd/0");
    if (config.fwmark) {
        args.emplace_back("fwmark");
        args.push_back(std::to_string(*config.fwmark));
    }
    WipedString key{key_to_base64(config.private_key) + "\n"};
    Invocation invocation("wg", std::move(args), std::move(key.text));
    RunResult r = co_await runner.run(std::move(invocation));
    if (!r) {
        const char* cmd = r.error().stage == SpawnFailure::Stage::Input ? "wg set (stdin)" : "wg set";
        co_return std::unexpected(CommandError::spawn(cmd, r.error().error));
    }
    if (!r->success()) co_return std::unexpected(command_error_from("wg set private-key", *r));
    co_return CmdResult<void>{};
}

}  // namespace

asio::awaitable<CmdResult<void>> interface_up(Runner& runner, WgInterfaceConfig config) {
    log::info(kCommandTarget, "bringing up WireGuard interface",
              {{"iface", config.iface}, {"port", config.listen_port}});

    // The interface may exist already (a restart without `down`); any other failure (no
    // wireguard support, no permission) would only resurface as a vaguer error of `wg`.
    auto created = co_await run_command(runner, "ip", words("link", "add", "dev", config.iface, "type", "wireguard"));
    if (!created && !stderr_mentions(created.error(), {"file exists"})) co_return created;

    if (auto r = co_await set_key_and_port(runner, config); !r) co_return r;

    // Only "already present" is harmless: an address that cannot be set would
    // leave an interface that carries nothing while the engine reports success.
    auto added = co_await run_command(runner, "ip", words("address", "add", fmt_ipnet(config.address), "dev", config.iface));
    if (!added && !stderr_mentions(added.error(), {"file exists", "already assigned"})) co_return added;

    co_return co_await run_command(runner, "ip", words("link", "set", "up", "dev", config.iface));
}

asio::awaitable<CmdResult<void>> interface_down(Runner& runner, std::string iface) {
    log::info(kCommandTarget, "tearing down WireGuard interface", {{"iface", iface}});
    auto r = co_await run_command(runner, "ip", words("link", "del", "dev", iface));
    // ip's own answer that there is no such device is the only "already gone".
    if (!r && r.error().kind == CommandError::Kind::Command &&
        stderr_mentions(r.error(), {"cannot find device", "no such device"}))
        co_return CmdResult<void>{};
    co_return r;
}

}  // namespace sivex::wg
