// The run loop, run_once and the re-apply after a change of the host's networks.
#include "sivex/engine/engine.hpp"

#include <exception>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "sivex/core/log.hpp"
#include "sivex/core/output.hpp"
#include "sivex/engine/errors.hpp"
#include "../supervise.hpp"

namespace sivex::engine {

using namespace asio::experimental::awaitable_operators;
using std::chrono::milliseconds;

namespace {

std::string seconds_text(milliseconds d) {
    return fmt::format("{}s", std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// Stops the watch task when the run ends (only a cancelled run ends).
struct WatchGuard {
    std::shared_ptr<LocalNetNotify> notify;
    std::shared_ptr<asio::cancellation_signal> stop;
    // The watch has ended: its slot still holds the spawn's handler, and a stop emitted into it
    // would reach a frame that is gone.
    std::shared_ptr<bool> finished;
    ~WatchGuard() {
        notify->close();
        if (!*finished) stop->emit(asio::cancellation_type::terminal);
    }
};

// Logs a wait of the loop that threw; it logs nothing rather than throw.
void log_wait_failed(const std::exception_ptr& failed, milliseconds delay) noexcept {
    try {
        const std::string error = what_of(failed);
        log::warn(kLogTarget, "loop wait failed — waiting again", {{"error", error}, {"wait", seconds_text(delay)}});
    } catch (...) {
    }
}

// A wait that threw (an allocation that failed) is made again, and after a second failure on a
// plain timer: unrung, a pause would keep the loop from fetching for good, and a retry's wait would
// leave its map to the next one. Only the alarm's own stop ends it without ringing.
asio::awaitable<void> ring_after(Sleeper& sleeper, milliseconds delay, std::shared_ptr<LocalNetNotify> due) {
    const auto state = co_await asio::this_coro::cancellation_state;
    for (int failures = 0;; ++failures) {
        std::exception_ptr failed;
        try {
            if (failures < 2) {
                co_await sleeper.sleep(delay);
            } else {
                asio::steady_timer timer(co_await asio::this_coro::executor, delay);
                co_await timer.async_wait(asio::use_awaitable);
            }
            break;
        } catch (...) {
            failed = std::current_exception();
        }
        if (state.cancelled() != asio::cancellation_type::none) std::rethrow_exception(failed);
        log_wait_failed(failed, delay);
    }
    due->offer();
}

// A wait that runs beside the loop's other waits: armed, it raises its notification when the
// delay has passed. Arming again or disarming drops the previous wait and a raised notification.
class Alarm {
public:
    explicit Alarm(const asio::any_io_executor& ex) : ex_(ex), due_(std::make_shared<LocalNetNotify>(ex)) {}
    ~Alarm() {
        disarm();
        due_->close();
    }
    Alarm(const Alarm&) = delete;
    Alarm& operator=(const Alarm&) = delete;

    void arm(Sleeper& sleeper, milliseconds delay) {
        disarm();
        stop_ = std::make_shared<asio::cancellation_signal>();
        asio::co_spawn(ex_, ring_after(sleeper, delay, due_),
                       asio::bind_cancellation_slot(stop_->slot(), [stop = stop_](std::exception_ptr) {}));
    }
    void disarm() {
        if (stop_) stop_->emit(asio::cancellation_type::terminal);
        stop_.reset();
        due_->try_take();
    }
    bool armed() const { return stop_ != nullptr; }
    // Takes the raised notification; the alarm is then spent.
    bool try_take() {
        if (!due_->try_take()) return false;
        stop_.reset();
        return true;
    }
    LocalNetNotify& due() { return *due_; }

private:
    asio::any_io_executor ex_;
    std::shared_ptr<LocalNetNotify> due_;
    std::shared_ptr<asio::cancellation_signal> stop_;
};

}  // namespace

Engine::Engine(std::unique_ptr<NetworkMapSource> source, Config config, StatusHandle status, EngineFlags flags,
               EngineDeps deps)
    : source_(std::move(source)),
      config_(std::move(config)),
      status_(std::move(status)),
      flags_(flags),
      deps_(deps) {}

void Engine::publish_state() {
    const std::uint64_t now = unix_now();
    status_->update([&](EngineStatus& s) {
        s.state = std::string(as_str(state_));
        s.updated_at = now;
        if (state_.kind == EngineState::Kind::NeedsLogin) {
            s.address.reset();
            s.peer_count = 0;
            s.peers.clear();
            s.relay_connected = false;
        }
    });
}

asio::awaitable<Result<void>> Engine::run() {
    state_ = EngineState::connecting();
    publish_state();
    retry_ = {};
    fetch_backoff_ = {};
    bool interface_ready = false;

    auto executor = co_await asio::this_coro::executor;
    // A router often starts before its WAN is up: the WAN that comes up before the first map is
    // a change like any later one.
    co_await start_watching();
    auto notify = std::make_shared<LocalNetNotify>(executor);
    notify_ = notify;
    auto stop = std::make_shared<asio::cancellation_signal>();
    auto finished = std::make_shared<bool>(false);
    // The handler keeps the signal alive for as long as the task can use its slot.
    asio::co_spawn(executor,
                   watch_local_networks(config_.wg_iface, deps_.host, seen_, notify, deps_.watch_sleeper),
                   asio::bind_cancellation_slot(stop->slot(), [stop, finished, notify](std::exception_ptr e) {
                       *finished = true;
                       if (e && !notify->closed()) log::warn(kLogTarget, "local network watch ended unexpectedly");
                   }));
    WatchGuard guard{notify, stop, finished};

    // The pause after a fetch and the wait before a failed map is tried again run side by side:
    // a retry may fall inside the pause, and the fetch that follows the pause races the retry.
    Alarm pause(executor);
    Alarm retry_due(executor);
    // The retry's alarm follows its map: gone with it, re-armed by a try that fell short.
    auto follow_retry = [&] {
        if (!retry_.map) retry_due.disarm();
        if (retry_.arm) retry_due.arm(deps_.sleeper, *std::exchange(retry_.arm, std::nullopt));
    };

    for (;;) {
        // A waiting notification is always taken first; it ends the pause at once (the rest of
        // the delay is dropped).
        if (auto reading = notify->take()) {
            pause.disarm();
            co_await on_local_networks_changed(std::move(*reading), interface_ready);
            follow_retry();
            continue;
        }
        if (retry_due.try_take()) {
            if (retry_.map) co_await attempt_apply(interface_ready);
            follow_retry();
            continue;
        }
        if (pause.armed()) {
            if (pause.try_take()) continue;
            auto woken = co_await (notify->ready() || retry_due.due().ready() || pause.due().ready());
            (void)woken;
            continue;
        }
        // A notification or a due retry that wins abandons the pending fetch: next_map is
        // cancelled in the middle and the next pass calls it afresh. A map that is already
        // there wins over the retry.
        auto fetched = co_await (notify->ready() || retry_due.due().ready() || source_->next_map());
        if (fetched.index() != 2) continue;
        SourceResult result = std::get<2>(std::move(fetched));
        // A newer map replaces the one waiting for its retry.
        if (result) retry_due.disarm();
        milliseconds delay = co_await handle_fetch(std::move(result), interface_ready);
        follow_retry();
        pause.arm(deps_.sleeper, delay);
    }
}

void Engine::settle_retry() {
    retry_.map.reset();
    retry_.arm.reset();
    retry_.backoff.attempts = 0;
    fetch_backoff_.attempts = 0;
}

void Engine::retry_shortfall(Shortfall shortfall) {
    // The peers that have their proxies carry traffic already, and the state counts only them;
    // the rest wait for descriptors, at most one line per try on the back-off. A route that could
    // not be removed may pull a LAN's traffic into the tunnel: it is not left for the next map.
    retry_.arm = next_delay(retry_.backoff);
    if (shortfall.peers > 0)
        log::warn(kLogTarget, "peers left out of the apply — retrying",
                  {{"peers", shortfall.peers}, {"retry_in", seconds_text(*retry_.arm)}});
    if (shortfall.routes > 0)
        log::warn(kLogTarget, "routes not removed — retrying",
                  {{"routes", shortfall.routes}, {"retry_in", seconds_text(*retry_.arm)}});
    if (shortfall.unrouted > 0)
        log::warn(kLogTarget, "routes not installed — retrying",
                  {{"routes", shortfall.unrouted}, {"retry_in", seconds_text(*retry_.arm)}});
}

asio::awaitable<void> Engine::attempt_apply(bool& interface_ready) {
    auto applied = co_await apply_held(retry_.map, interface_ready, std::nullopt);
    if (applied && !retry_.map) {
        settle_retry();
        co_return;
    }
    if (applied) {
        fetch_backoff_.attempts = 0;
        retry_shortfall(*applied);
        co_return;
    }
    const milliseconds delay = next_delay(retry_.backoff);
    retry_.arm = delay;
    const std::string text = applied.error().message();
    log::error(kLogTarget, "failed to apply network map",
               {{"error", text}, {"cause", log::quoted(applied.error().chain_text())}, {"retry_in", seconds_text(delay)}});
    state_ = EngineState::failed(text);
    publish_state();
}

asio::awaitable<milliseconds> Engine::handle_fetch(SourceResult fetched, bool& interface_ready) {
    if (fetched) {
        retry_.map = std::move(*fetched);
        retry_.backoff.attempts = 0;
        co_await attempt_apply(interface_ready);
        co_return interval_;
    }
    const SourceError& e = fetched.error();
    if (e.kind() == SourceError::Kind::NeedsLogin) {
        log::warn(kLogTarget, "login rejected — authentication required",
                  {{"retry_in", seconds_text(kNeedsLoginDelay)}});
        state_ = EngineState::needs_login();
        publish_state();
        co_return kNeedsLoginDelay;
    }
    const milliseconds delay = next_delay(fetch_backoff_);
    log::warn(kLogTarget, "fetch failed",
              {{"error", e.text()}, {"cause", log::quoted(e.error().chain_text())}, {"retry_in", seconds_text(delay)}});
    state_ = EngineState::reconnecting(std::chrono::duration_cast<std::chrono::seconds>(delay));
    publish_state();
    co_return delay;
}

asio::awaitable<Result<void>> Engine::run_once() {
    state_ = EngineState::connecting();
    bool interface_ready = false;
    SourceResult fetched = co_await source_->next_map();
    if (!fetched) co_return fail(engine_source_error(fetched.error()));
    auto applied = co_await apply_network_map(std::move(*fetched), interface_ready);
    if (!applied) co_return applied;
    out::print("status: {}\n", as_str(state_));
    co_return Result<void>{};
}

void Engine::uplink_changed() {
    log::info(kLogTarget, "uplink changed — reconnecting relay, testing streams");
    // What failed over the old uplink may work over the new one at once: a failing management
    // connection, whose pause the notification has already ended, starts its back-off over
    // instead of waiting up to 60 s after its next failure.
    fetch_backoff_.attempts = 0;
    if (relay_manager_) relay_manager_->on_uplink_changed(kUplinkTestDeadline);
    source_->on_uplink_changed(kUplinkTestDeadline);
}

asio::awaitable<std::optional<NetworkReading>> Engine::start_watching() {
    // Subscribed first, so that a change just after the reading still wakes the watch.
    deps_.host.open_network_notices(co_await asio::this_coro::executor);
    std::optional<NetworkReading> start = logged(co_await read_host(deps_.host, config_.wg_iface, true));
    seen_ = std::make_shared<SeenHost>();
    if (start) *seen_ = SeenHost{start->networks, Uplink::of(*start)};
    co_return start;
}

asio::awaitable<void> Engine::on_local_networks_changed(NetworkReading reading, bool& interface_ready) {
    // Connections made over the old addresses or route may be dead without a word: they are
    // replaced now instead of at their own silence limits. With no reading before this one (the
    // run's start reading failed), what was dialled meanwhile went over an uplink no one saw.
    Uplink uplink = Uplink::of(reading);
    if (seen_->uplink != uplink) uplink_changed();
    *seen_ = SeenHost{reading.networks, std::move(uplink)};
    LocalNetworks current = std::move(reading.networks);
    if (local_networks_ && *local_networks_ == current) co_return;
    if (!retry_.map && !last_map_) {
        // Nothing applied yet: only remember what was seen.
        local_networks_ = std::move(current);
        co_return;
    }
    log::info(kLogTarget, "local networks changed — re-evaluating routes");
    // The map waiting for its retry is the newest: the last map applied would revert peers and
    // routes and release the proxies of the newer peers until the retry came. Failed or still
    // short, it keeps waiting for its retry.
    const bool retrying = retry_.map.has_value();
    std::optional<NetworkMap> last;
    if (!retrying) last = *last_map_;
    std::optional<NetworkMap>& held = retrying ? retry_.map : last;
    // Planned with the reading the change was judged by: a second one could tell another story.
    auto applied = co_await apply_held(held, interface_ready, std::move(current));
    if (applied && !held) {
        if (retrying) settle_retry();
        co_return;
    }
    if (retrying) {
        if (!applied)
            log::warn(kLogTarget, "re-apply after local network change failed", {{"error", applied.error().message()}});
        co_return;
    }
    // Failed or short, the last map becomes the one waiting for a retry: by now the stale routes
    // are gone and the reading is the one seen, so no later notification would tell this change
    // again, and the next map may be hours away. The retry reads the host anew.
    retry_.map = std::move(last);
    retry_.backoff.attempts = 0;
    if (applied) {
        retry_shortfall(*applied);
        co_return;
    }
    retry_.arm = next_delay(retry_.backoff);
    log::warn(kLogTarget, "re-apply after local network change failed",
              {{"error", applied.error().message()}, {"retry_in", seconds_text(*retry_.arm)}});
}

}  // namespace sivex::engine
