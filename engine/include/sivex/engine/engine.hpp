// The reconcile loop: fetch a map from the source, apply it to the host, pause,
// and re-apply when the host's own networks change; failures back off.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "sivex/core/config.hpp"
#include "sivex/core/error.hpp"
#include "sivex/engine/backoff.hpp"
#include "sivex/engine/host.hpp"
#include "sivex/engine/network_map.hpp"
#include "sivex/engine/notify.hpp"
#include "sivex/engine/plan.hpp"
#include "sivex/engine/relay_mgr.hpp"
#include "sivex/engine/sleeper.hpp"
#include "sivex/engine/source.hpp"
#include "sivex/engine/status.hpp"

namespace sivex::engine {

namespace asio = boost::asio;

inline constexpr const char* kLogTarget = "sivex_engine";

// The pause after every applied map, the needs-login wait and the watch period.
inline constexpr std::chrono::milliseconds kApplyInterval{std::chrono::seconds(10)};
inline constexpr std::chrono::milliseconds kNeedsLoginDelay{std::chrono::seconds(5)};
inline constexpr std::chrono::milliseconds kWatchInterval{std::chrono::seconds(15)};
// kApplyInterval, or in test builds SIVEX_APPLY_INTERVAL_MS_FOR_TEST (end-to-end tests that
// apply many maps in a row).
std::chrono::milliseconds apply_interval();
// After a kernel change notice, the watch reads once the change has settled.
inline constexpr std::chrono::milliseconds kWatchSettle{500};
// After a throw ends a run of the watch, the pause before it runs (and reads) again.
inline constexpr std::chrono::milliseconds kWatchRestart{std::chrono::seconds(5)};
// After an uplink change, how long the management and signal connections get to answer a PING.
inline constexpr std::chrono::milliseconds kUplinkTestDeadline{std::chrono::seconds(5)};

struct EngineFlags {
    bool acl = false;   // enforce the inbound ACL
    bool lazy = false;  // lazy relay connections (peers get no keep-alive)
    bool ice = true;    // direct (ICE) paths
};

// What the engine runs on: the host, and the sleepers of the loop and of the
// local-network watch (tests record their nominal durations and shorten them).
struct EngineDeps {
    Host& host;
    Sleeper& sleeper;
    Sleeper& watch_sleeper;
};

// The host's local networks and, with `routes`, its default routes. An error when the host could
// not be read, whatever the failure (a throw under it included): a reading that failed is no
// reading, never an empty one. Only our stop (the cancellation state) ends it otherwise.
asio::awaitable<Result<NetworkReading>> read_host(Host& host, std::string iface, bool routes);
// The reading, or none with the failure logged ("local network reading failed").
std::optional<NetworkReading> logged(Result<NetworkReading> read);

class Engine {
public:
    Engine(std::unique_ptr<NetworkMapSource> source, Config config, StatusHandle status, EngineFlags flags,
           EngineDeps deps);

    // The endless loop. Returns only when the awaiting operation is cancelled
    // (then it throws operation_aborted, after stopping its watch task).
    asio::awaitable<Result<void>> run();
    // One fetch and one apply; prints "status: {}" on success.
    asio::awaitable<Result<void>> run_once();

    // Makes the host match the map; `interface_ready` belongs to the caller's run.
    // Takes the map by value: applied in full, it becomes the kept last map. Peers left out
    // for want of a proxy do not fail it (the others run); they are neither counted nor listed.
    asio::awaitable<Result<void>> apply_network_map(NetworkMap map, bool& interface_ready);
    // Judges the uplink and the local networks by the notification's reading (the watch's, not
    // another): when the networks differ from those of the last apply, re-applies with them the
    // map waiting for its retry (settling the retry when it is applied in full), or else the
    // last map, which becomes the retry's map when that re-apply fails or falls short.
    asio::awaitable<void> on_local_networks_changed(NetworkReading reading, bool& interface_ready);
    // Subscribes to the kernel's change notices, then reads the host once: the uplink the first
    // notification is judged against, and the network watch's baseline (none when the reading
    // failed: the watch then offers its first good reading). One reading for both: a WAN that
    // came up between two would sit in the watch's baseline, and nothing would ever report it.
    asio::awaitable<std::optional<NetworkReading>> start_watching();
    // Writes the state into the shared status record.
    void publish_state();
    // How apply starts the relay manager; without one, maps with relay settings keep their endpoints.
    void set_relay_starter(RelayStarter starter) { relay_starter_ = std::move(starter); }

    const EngineState& state() const { return state_; }
    const Config& config() const { return config_; }
    const std::optional<NetworkMap>& last_map() const { return last_map_; }
    const std::optional<LocalNetworks>& local_networks() const { return local_networks_; }
    const std::vector<IpNet>& route_networks() const { return route_networks_; }
    const std::optional<RelayInfo>& relay_info() const { return relay_info_; }
    bool relay_manager_running() const { return relay_manager_ != nullptr; }

private:
    // Re-dials the relay, tests the management and signal connections, restarts the ICE agents;
    // the fetch back-off starts over.
    void uplink_changed();

    // A map not applied in full (its apply failed, or peers were left out for want of a
    // proxy), applied again after the back-off until it is or a newer map replaces it.
    struct ApplyRetry {
        std::optional<NetworkMap> map;
        Backoff backoff;
        std::optional<std::chrono::milliseconds> arm;  // set by a try that fell short: the wait before the next
    };

    // What an apply that went through left for its retry: peers left out for want of a proxy,
    // stale routes it could not remove (still on the host, and still in route_networks_), client
    // routes it could not install.
    struct Shortfall {
        std::size_t peers = 0;
        std::size_t routes = 0;
        std::size_t unrouted = 0;
        bool any() const { return peers > 0 || routes > 0 || unrouted > 0; }
    };
    // Applies *held and returns what it left undone. Applied in full, the map becomes the last
    // map (held is emptied); otherwise it stays in held. Plans with `local` when given (a
    // notification's reading), else reads the host itself.
    asio::awaitable<Result<Shortfall>> apply_held(std::optional<NetworkMap>& held, bool& interface_ready,
                                                  std::optional<LocalNetworks> local);
    // Apply's own reading of the local networks; failed, the last good reading stands in, and
    // with none yet there is none (the client routes then wait for one).
    asio::awaitable<std::optional<LocalNetworks>> read_local_networks();
    // One try of the retry's map; records a shortfall (log, state, the next wait) or settles the retry.
    asio::awaitable<void> attempt_apply(bool& interface_ready);
    // The retry's map was applied in full: nothing waits, the back-offs start over.
    void settle_retry();
    // The retry's map was applied short of proxies, or of a route's removal: its next try waits.
    void retry_shortfall(Shortfall shortfall);
    asio::awaitable<Result<void>> bring_up_interface(const NetworkMap& map, bool& interface_ready);
    // Starts the relay manager once per run and points every peer at its loopback proxy;
    // returns the map positions (ascending) of the peers left out for want of one.
    asio::awaitable<std::vector<std::size_t>> setup_relay_path(const NetworkMap& map, std::vector<Peer>& peers);
    // Steps 6 to 8 of a loop pass: apply or record the failure; returns the pause.
    asio::awaitable<std::chrono::milliseconds> handle_fetch(SourceResult fetched, bool& interface_ready);

    std::chrono::milliseconds interval_ = apply_interval();
    EngineState state_;
    // Written by the loop and by the re-apply after a change of the host's networks.
    ApplyRetry retry_;
    Backoff fetch_backoff_;
    std::unique_ptr<NetworkMapSource> source_;
    Config config_;
    StatusHandle status_;
    EngineFlags flags_;
    EngineDeps deps_;

    // Written by apply. The last map is the last one applied in full.
    std::optional<NetworkMap> last_map_;
    std::optional<LocalNetworks> local_networks_;
    // The client routes the host holds over the interface: the last apply's, and those it could
    // not remove. Advertised networks have no route there.
    std::vector<IpNet> route_networks_;
    std::optional<RelayInfo> relay_info_;
    std::shared_ptr<RelayHandle> relay_manager_;
    RelayStarter relay_starter_;
    // Shared with the run's watch, new each run. Its networks are those of the last reading that
    // succeeded, whoever made it (the run's start, a notification, an apply): what an apply whose
    // own reading fails plans with. Its uplink is the one the watch last told: the run's start
    // reading, then each notification's; none while no reading has succeeded.
    std::shared_ptr<SeenHost> seen_ = std::make_shared<SeenHost>();
    // The run's notification queue: an apply's own reading is newer than one still waiting there.
    std::shared_ptr<LocalNetNotify> notify_;
    // The peer keys of the status record's entries, in order: direct-path changes between
    // applies find their entry through them.
    struct StatusKeys {
        std::mutex mutex;
        std::vector<std::string> keys;
    };
    std::shared_ptr<StatusKeys> status_keys_ = std::make_shared<StatusKeys>();
};


// Reads the host's networks at every period and after every kernel notice, and offers a
// notification carrying the reading when it tells the engine something `seen` does not hold (at
// first the run's start reading, taken after host.open_network_notices so that no change falls
// between it and the watch; with none, the first reading that succeeds is news). A notification
// still waiting takes each newer reading, news or not. A reading that fails is skipped: the next
// wake reads again. Supervised: a throw in any of its waits is logged ("local network watch failed
// — restarting") and it runs again, reading at once, after kWatchRestart on `sleeper` (a pause that
// fails is followed by a plain wait). Only our stop, or the receiving end gone, ends it.
asio::awaitable<void> watch_local_networks(std::string iface, Host& host, std::shared_ptr<const SeenHost> seen,
                                           std::shared_ptr<LocalNetNotify> notify, Sleeper& sleeper);

}  // namespace sivex::engine
