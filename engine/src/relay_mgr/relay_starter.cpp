// The relay manager's real dependencies: the gRPC signal client, the relay module's data path and
// the ICE manager.
#include "sivex/engine/ice_mgr.hpp"
#include "sivex/engine/relay_data_path.hpp"
#include "sivex/signal/client.hpp"

namespace asio = boost::asio;

namespace sivex::engine {
namespace {

// Builds the relay starter, a callable that turns a RelayStart into a running relay manager on one
// executor. connect_grpc_signal passes connect errors through unchanged and otherwise exposes the
// client as a shared signal::Signal. start_for_run fills RelayManagerDeps with three factories
// (signal connect, data path, ICE manager), each capturing what it needs, then awaits
// start_relay_manager. make_relay_starter binds the executor once, so each run supplies only its
// RelayStart.
asio::awaitable<Result<std::shared_ptr<signal::Signal>>> connect_grpc_signal(std::string url, KeyPair keys) {
    auto client = co_await signal::connect_signal(std::move(url), std::move(keys));
    if (!client) co_return fail(std::move(client.error()));
    co_return std::shared_ptr<signal::Signal>(std::move(*client));
}

asio::awaitable<Result<std::shared_ptr<RelayHandle>>> start_for_run(asio::any_io_executor ex, RelayStart start) {
    RelayManagerDeps deps;
    deps.connect_signal = [](std::string url, KeyPair keys) { return connect_grpc_signal(std::move(url), std::move(keys)); };
    // Taken before start is moved into start_relay_manager below; reading start.keys after that
    // move would see a moved-from value.
    const std::string own_key = key_to_base64(start.keys.public_key);
    deps.make_data_path = [ex, own_key](std::uint16_t port, bool lazy) {
        return make_relay_data_path(ex, own_key, port, lazy);
    };
    // Each call builds a fresh IceManager from the context, with default timings and null
    // host_addresses and overlay_networks.
    deps.make_ice = [ex](IceContext ctx) -> std::shared_ptr<IceHooks> {
        return std::make_shared<IceManager>(IceManagerDeps{.ex = ex,
                                                           .signal = std::move(ctx.signal),
                                                           .proxies = std::move(ctx.proxies),
                                                           .own_key = std::move(ctx.own_key),
                                                           .wg_iface = std::move(ctx.wg_iface),
                                                           .wg_port = ctx.wg_port,
                                                           .timings = {},
                                                           .path_lost = std::move(ctx.path_lost),
                                                           .host_addresses = nullptr,
                                                           .overlay_networks = nullptr});
    };
    auto manager = co_await start_relay_manager(std::move(start), std::move(deps));
    // A failed start returns the manager's own error; success is handed back as the RelayHandle
    // interface.
    if (!manager) co_return fail(std::move(manager.error()));
    co_return std::shared_ptr<RelayHandle>(std::move(*manager));
}

}  // namespace

RelayStarter make_relay_starter(asio::any_io_executor ex) {
    return [ex](RelayStart start) { return start_for_run(ex, std::move(start)); };
}

}  // namespace sivex::engine
