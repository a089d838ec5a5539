// DataPath on sivex::relay: the ProxyRegistry, the current-relay-URL slot and one RelayClient task.
#include "sivex/engine/relay_data_path.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>

#include "sivex/relay/client.hpp"
#include "sivex/relay/proxy.hpp"

namespace asio = boost::asio;

namespace sivex::engine {
namespace {

// The parameter lives in the coroutine frame, so this shared_ptr keeps the client alive for as
// long as run() is suspended.
asio::awaitable<void> run_client(std::shared_ptr<relay::RelayClient> client) { co_await client->run(); }

// Test builds may trust one more CA for the relay, named in the environment; shipped builds cannot.
std::string extra_relay_roots() {
#ifdef SIVEX_TEST_HOOKS
    // Only builds with SIVEX_TEST_HOOKS defined read this variable. When it is set, the whole file
    // it names is returned as one string of PEM text.
    if (const char* path = std::getenv("SIVEX_RELAY_CA_FOR_TEST")) {
        std::ifstream in(path);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
#endif
    // When the hook is compiled out or the variable is unset, no extra roots are handed to the
    // client.
    return {};
}

// The ICE manager's send function as the proxy's direct sender: one call per datagram, no copy.
class FunctionSender final : public relay::DirectSender {
public:
    explicit FunctionSender(std::function<bool(std::span<const std::uint8_t>)> send) : send_(std::move(send)) {}
    // Hands the caller's span straight to the stored function and returns that function's result
    // as the send's outcome.
    bool send(std::span<const std::uint8_t> datagram) override { return send_(datagram); }

private:
    std::function<bool(std::span<const std::uint8_t>)> send_;
};

// Exposes the registry's direct side to the ICE manager. Each set_direct wraps the send function
// in a new FunctionSender for that peer.
class RegistryDirectPaths final : public DirectPaths {
public:
    explicit RegistryDirectPaths(std::shared_ptr<relay::ProxyRegistry> registry) : registry_(std::move(registry)) {}
    void set_direct(const std::string& peer_key, std::function<bool(std::span<const std::uint8_t>)> send) override {
        registry_->set_direct_tx(peer_key, std::make_shared<FunctionSender>(std::move(send)));
    }
    void clear_direct(const std::string& peer_key) override { registry_->clear_direct_tx(peer_key); }
    void deliver_to_wireguard(const std::string& peer_key, std::span<const std::uint8_t> datagram) override {
        registry_->deliver_to_wireguard(peer_key, datagram);
    }

private:
    std::shared_ptr<relay::ProxyRegistry> registry_;
};

class RelayDataPath final : public DataPath {
public:
    // The URL slot is shared with the relay client made in start_relay, and current_relay_url
    // reads from it.
    RelayDataPath(asio::any_io_executor ex, std::string own_key, std::uint16_t wg_port, bool lazy)
        : ex_(std::move(ex)),
          own_key_(std::move(own_key)),
          registry_(relay::ProxyRegistry::create(ex_, wg_port)),
          slot_(std::make_shared<relay::RelayUrlSlot>()) {
        // The lazy flag reaches the registry before any proxy can be made through this object.
        registry_->set_lazy(lazy);
    }
    // Because stop() returns early once it has run, an explicit stop followed by destruction does
    // no second teardown.
    ~RelayDataPath() override { stop(); }

    Result<SocketAddr> ensure_peer_proxy(const std::string& peer_key) override {
        auto ep = registry_->ensure_peer_proxy(peer_key);
        // Registry errors pass through unchanged; on success the proxy's local endpoint becomes a
        // SocketAddr.
        if (!ep) return fail(std::move(ep.error()));
        return SocketAddr{ep->address(), ep->port()};
    }
    void release_peer(const std::string& peer_key) override { registry_->remove_peer_proxy(peer_key); }
    std::vector<std::string> proxied_peers() const override { return registry_->proxied_peers(); }
    bool is_active(std::string_view peer_key) const override {
        auto proxy = registry_->find(peer_key);
        // A peer that has no proxy counts as inactive.
        return proxy && proxy->active.load();
    }
    bool has_direct_path(std::string_view peer_key) const override { return registry_->has_direct_path(peer_key); }
    void reset_active(std::string_view peer_key) override { registry_->reset_active(peer_key); }
    // Only active proxies are checked. For example, with now=100, last=40 and idle_secs=60, the
    // gap of 60 is not below 60, so the proxy is deactivated and its key is returned. When last is
    // later than now, the gap counts as 0.
    std::vector<std::string> deactivate_idle(std::uint64_t now, std::uint64_t idle_secs) override {
        std::vector<std::string> idle;
        registry_->for_each_proxy([&](relay::PeerProxy& p) {
            if (!p.active.load()) return;
            const std::uint64_t last = p.last_activity.load();
            if ((now > last ? now - last : 0) < idle_secs) return;
            p.active.store(false);
            idle.push_back(p.peer_key());
        });
        return idle;
    }
    void set_activity_sink(std::function<void(const std::string&)> sink) override {
        registry_->set_activity_sink(std::move(sink));
    }
    std::optional<std::string> current_relay_url() const override { return slot_->get(); }
    // Each call makes a new wrapper, but every wrapper shares the same registry.
    std::shared_ptr<DirectPaths> direct_paths() override { return std::make_shared<RegistryDirectPaths>(registry_); }

    void start_relay(RelayClientHooks hooks) override {
        // Only the first call builds and spawns a client; every later call does nothing.
        if (client_) return;
        relay::ClientOptions options;
        options.own_key = own_key_;
        auto read = std::move(hooks.read_settings);
        // The hook is called on every read, so the client always sees the caller's current
        // credentials, copied into the relay's own type.
        options.read_settings = [read]() {
            RelayCredentialsView v = read();
            return relay::RelayCredentials{v.relay_url, v.token_payload, v.token_signature};
        };
        options.url_slot = slot_;
        options.registry = registry_;
        options.on_connected = std::move(hooks.on_connected);
        options.extra_roots_pem_for_test = extra_relay_roots();
        client_ = std::make_shared<relay::RelayClient>(ex_, std::move(options));
        // The handler holds its own copy of the signal, so the slot bound to the task outlives
        // this object.
        auto stop = stop_;
        asio::co_spawn(ex_, run_client(client_),
                       asio::bind_cancellation_slot(stop->slot(), [stop](std::exception_ptr) {}));
    }

    void redial_relay() override {
        // Does nothing before start_relay has been called and after stop().
        if (client_ && !stopped_) client_->redial();
    }

    void stop() override {
        if (stopped_) return;
        stopped_ = true;
        // The terminal cancellation reaches the client task through the slot bound in start_relay.
        // After that, the registry is stopped.
        stop_->emit(asio::cancellation_type::terminal);
        registry_->stop();
    }

private:
    asio::any_io_executor ex_;
    std::string own_key_;
    std::shared_ptr<relay::ProxyRegistry> registry_;
    std::shared_ptr<relay::RelayUrlSlot> slot_;
    std::shared_ptr<relay::RelayClient> client_;
    // Held by shared_ptr so that the spawned task's completion handler can share ownership of it.
    std::shared_ptr<asio::cancellation_signal> stop_ = std::make_shared<asio::cancellation_signal>();
    bool stopped_ = false;
};

}  // namespace

// The returned object is already a complete DataPath. The relay client starts only when
// start_relay is called.
std::shared_ptr<DataPath> make_relay_data_path(asio::any_io_executor ex, std::string own_key, std::uint16_t wg_port,
                                               bool lazy) {
    return std::make_shared<RelayDataPath>(std::move(ex), std::move(own_key), wg_port, lazy);
}

}  // namespace sivex::engine
