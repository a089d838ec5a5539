// The relay manager's real dependencies: the gRPC signal client and the relay module's data path.
#include "sivex/engine/relay_data_path.hpp"
#include "sivex/signal/client.hpp"

namespace asio = boost::asio;

namespace sivex::engine {
namespace {

// Adapts the gRPC client to the manager's Signal interface: an error passes through unchanged, and
// a client is upcast into a shared pointer to signal::Signal.
asio::awaitable<Result<std::shared_ptr<signal::Signal>>> connect_grpc_signal(std::string url, KeyPair keys) {
    auto client = co_await signal::connect_signal(std::move(url), std::move(keys));
    if (!client) co_return fail(std::move(client.error()));
    co_return std::shared_ptr<signal::Signal>(std::move(*client));
}

asio::awaitable<Result<std::shared_ptr<RelayHandle>>> start_for_run(asio::any_io_executor ex, RelayStart start) {
    RelayManagerDeps deps;
    deps.connect_signal = [](std::string url, KeyPair keys) { return connect_grpc_signal(std::move(url), std::move(keys)); };
    // Taken before `start` is moved into start_relay_manager, since the keys are read from it; the
    // data path factory then captures the key text and the executor by value.
    const std::string own_key = key_to_base64(start.keys.public_key);
    deps.make_data_path = [ex, own_key](std::uint16_t port, bool lazy) {
        return make_relay_data_path(ex, own_key, port, lazy);
    };
    // Both factories are handed over unused here; the manager calls them later with its own port
    // and lazy setting.
    auto manager = co_await start_relay_manager(std::move(start), std::move(deps));
    if (!manager) co_return fail(std::move(manager.error()));
    co_return std::shared_ptr<RelayHandle>(std::move(*manager));
}

}  // namespace

// Binds the executor once; each call of the returned starter builds a new manager for that run's
// RelayStart.
RelayStarter make_relay_starter(asio::any_io_executor ex) {
    return [ex](RelayStart start) { return start_for_run(ex, std::move(start)); };
}

}  // namespace sivex::engine
