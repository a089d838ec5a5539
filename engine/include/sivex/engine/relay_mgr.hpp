// The relay manager: the engine's handle on the peer data path. It connects the signal client,
// starts the relay client, the signal stream, the offer senders and the offer retry task (and,
// lazy, the activation and idle tasks), hands out each peer's loopback proxy address and decides
// who offers to whom.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "sivex/core/error.hpp"
#include "sivex/core/keys.hpp"
#include "sivex/engine/data_path.hpp"
#include "sivex/engine/network_map.hpp"
#include "sivex/engine/task_clock.hpp"
#include "sivex/signal/client.hpp"

namespace sivex::engine {

inline constexpr const char* kRelayLogTarget = "sivex_engine::relay_mgr";

// Every wait of the manager's tasks; tests shrink them.
struct RelayTimings {
    std::chrono::milliseconds retry_tick{std::chrono::seconds(5)};
    std::chrono::milliseconds retry_first{std::chrono::seconds(5)};
    std::chrono::milliseconds retry_max{std::chrono::seconds(300)};
    std::chrono::milliseconds lazy_check{std::chrono::seconds(60)};
    std::uint64_t lazy_idle_secs = 300;
    std::chrono::milliseconds stream_backoff_first{std::chrono::seconds(1)};
    std::chrono::milliseconds stream_backoff_max{std::chrono::seconds(30)};
    std::chrono::milliseconds liveness_check{std::chrono::seconds(90)};
    std::chrono::milliseconds probe_wait{std::chrono::seconds(20)};
    // While a STUN name does not resolve it is looked up again after these (doubling), and at
    // every uplink change.
    std::chrono::milliseconds stun_retry_first{std::chrono::seconds(5)};
    std::chrono::milliseconds stun_retry_max{std::chrono::seconds(300)};
    // A task that a throw ended (not our stop) runs again after this.
    std::chrono::milliseconds task_restart{std::chrono::seconds(5)};
};

// Looks one STUN host name up; an empty list when it does not resolve (yet).
using StunResolver =
    std::function<boost::asio::awaitable<std::vector<IpAddr>>(std::string host, std::uint16_t port)>;

// What the ICE manager is built from once the signal client and the data path exist.
struct IceContext {
    std::shared_ptr<signal::Signal> signal;
    std::shared_ptr<DirectPaths> proxies;  // never null
    std::string own_key;
    std::string wg_iface;
    std::uint16_t wg_port = 0;
    // Makes the peer eligible for a new Offer after its direct path died.
    std::function<void(const std::string& peer_key)> path_lost;
};

// What start needs besides the settings; the program passes the real ones, tests fakes.
struct RelayManagerDeps {
    std::function<boost::asio::awaitable<Result<std::shared_ptr<signal::Signal>>>(std::string url, KeyPair keys)>
        connect_signal;
    // Builds the data path (proxies for this WireGuard port, lazy or not).
    std::function<std::shared_ptr<DataPath>(std::uint16_t wg_port, bool lazy)> make_data_path;
    std::shared_ptr<IceHooks> ice;  // null: no ICE manager, unless make_ice builds one
    // Builds the ICE manager when the run has ICE on and the data path offers direct paths.
    std::function<std::shared_ptr<IceHooks>(IceContext)> make_ice;
    RelayTimings timings;
    std::function<std::uint64_t()> unix_now;  // null: the system clock
    StunResolver resolve_stun;                 // null: the Asio resolver (off the loop's thread)
    // What the back-offs, the liveness watcher and the retry and idle ticks run on.
    std::shared_ptr<TaskClock> clock;  // null: the steady clock
};

struct RelayStart {
    KeyPair keys;
    RelayInfo relay;
    std::string iface;
    std::uint16_t port = 0;
    bool lazy = false;
    bool ice = false;
};

// What the engine uses of the relay manager (a fake in the engine's tests).
class RelayHandle {
public:
    virtual ~RelayHandle() = default;
    // Replaces the relay settings and the STUN list; the relay client picks them up at its next pass.
    virtual void update_relay_settings(const RelayInfo& relay) = 0;
    // The peers of the current network map: only they are offered to and listened to; whatever
    // the manager held for any other peer (proxy, ICE agent, offer and retry state) is released.
    virtual void set_known_peers(const std::vector<std::string>& peer_keys) = 0;
    // The peer's loopback proxy address; outside lazy mode also offers when this side's key is
    // higher. Never waits for the Offer: the manager's sender tasks send it.
    virtual boost::asio::awaitable<Result<SocketAddr>> peer_endpoint(std::string peer_key) = 0;
    virtual bool peer_has_direct_path(std::string_view peer_key) const = 0;
    // Told (peer key, direct) whenever a peer's direct path comes up or goes, so the status
    // follows the proxy between applies.
    virtual void set_direct_listener(std::function<void(const std::string&, bool)> /*listener*/) {}
    // The machine's own addresses or default route changed: the relay is dialled again at once,
    // the signal connection is tested (closed when it does not answer within `deadline`), the
    // ICE agents start over (lazy peers whose traffic flows are offered the new credentials), and
    // the signal reconnects and STUN lookups waiting in their back-off try again at once. Never waits.
    virtual void on_uplink_changed(std::chrono::milliseconds /*deadline*/) {}
};

struct RelayManagerState;

class RelayManager final : public RelayHandle {
public:
    explicit RelayManager(std::shared_ptr<RelayManagerState> state);
    ~RelayManager() override;
    RelayManager(const RelayManager&) = delete;
    RelayManager& operator=(const RelayManager&) = delete;

    void update_relay_settings(const RelayInfo& relay) override;
    void set_known_peers(const std::vector<std::string>& peer_keys) override;
    boost::asio::awaitable<Result<SocketAddr>> peer_endpoint(std::string peer_key) override;
    bool peer_has_direct_path(std::string_view peer_key) const override;
    void set_direct_listener(std::function<void(const std::string&, bool)> listener) override;
    void on_uplink_changed(std::chrono::milliseconds deadline) override;
    // Ends every task and the data path (the process's end does the same).
    void stop();

    RelayManagerState& state_for_test() { return *state_; }

private:
    std::shared_ptr<RelayManagerState> state_;
};

// How the engine starts the relay manager (start_relay_manager with the run's dependencies).
using RelayStarter = std::function<boost::asio::awaitable<Result<std::shared_ptr<RelayHandle>>>(RelayStart start)>;

// Waits for nothing outside the process: the signal channel is built by the manager's signal task,
// which logs "signal: connect failed" (error "signal connect {url}" over the channel's error) and
// tries again with back-off. (The result type leaves room for starts that can fail.)
boost::asio::awaitable<Result<std::shared_ptr<RelayManager>>> start_relay_manager(RelayStart start,
                                                                                 RelayManagerDeps deps);

// The first 8 bytes of a key text through safe_text (remote text).
std::string short_key(std::string_view key);
// The signal URL to dial: unchanged with "://", else "https://" in front.
std::string signal_dial_url(std::string_view signal_url);
// Whether this side offers first: its key text sorts strictly higher, byte by byte.
bool offers_first(std::string_view own_key, std::string_view peer_key);
// Delay before the next forced re-offer after `attempts` (1-based): 5, 10, 20 ... s, at most 300 s.
std::chrono::milliseconds retry_delay(std::uint32_t attempts, const RelayTimings& timings);

}  // namespace sivex::engine
