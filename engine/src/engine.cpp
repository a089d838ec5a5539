// The run loop, run_once and the re-apply after a change of the host's networks.
#include "sivex/engine/engine.hpp"

#include <exception>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "sivex/core/log.hpp"
#include "sivex/core/output.hpp"
#include "sivex/engine/errors.hpp"

namespace sivex::engine {

using namespace asio::experimental::awaitable_operators;
using std::chrono::milliseconds;

namespace {

// Truncates toward zero, so 1500 ms becomes "1s" and 999 ms becomes "0s".
std::string seconds_text(milliseconds d) {
    return fmt::format("{}s", std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// True only for a boost system_error whose code is operation_aborted; any other exception, whether
// or not it is a system_error, counts as a real failure.
bool is_cancellation(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& se) {
        return se.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

// Stops the watch task when the run ends (only a cancelled run ends).
struct WatchGuard {
    std::shared_ptr<LocalNetNotify> notify;
    std::shared_ptr<asio::cancellation_signal> stop;
    // close() marks notify so the watch returns at its next closed() check or offer, and the
    // terminal emit cancels whatever the task is waiting on through the slot bound at spawn.
    ~WatchGuard() {
        notify->close();
        stop->emit(asio::cancellation_type::terminal);
    }
};

}  // namespace

Engine::Engine(std::unique_ptr<NetworkMapSource> source, Config config, StatusHandle status, EngineFlags flags,
               EngineDeps deps)
    : source_(std::move(source)),
      config_(std::move(config)),
      status_(std::move(status)),
      flags_(flags),
      deps_(deps) {}

// The timestamp is taken once, before the update. Only NeedsLogin clears the address, the peers
// and the relay flag; every other state leaves them as they were.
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

// Has no normal exit. The loop runs until the coroutine is cancelled, and the unwinding then
// destroys guard, which stops the watch task. backoff and interface_ready last across all passes
// and are passed by reference.
asio::awaitable<Result<void>> Engine::run() {
    state_ = EngineState::connecting();
    publish_state();
    Backoff backoff;
    bool interface_ready = false;

    auto executor = co_await asio::this_coro::executor;
    // Shared so that the watch task, the guard and the completion handler can each hold them,
    // whichever of them ends last.
    auto notify = std::make_shared<LocalNetNotify>(executor);
    auto stop = std::make_shared<asio::cancellation_signal>();
    // The handler keeps the signal alive for as long as the task can use its slot.
    asio::co_spawn(executor, watch_local_networks(config_.wg_iface, deps_.host, notify, deps_.watch_sleeper),
                   asio::bind_cancellation_slot(stop->slot(), [stop](std::exception_ptr e) {
                       if (e && !is_cancellation(e))
                           log::warn(kLogTarget, "local network watch ended unexpectedly");
                   }));
    WatchGuard guard{notify, stop};

    for (;;) {
        // A waiting notification is always taken before a fetch starts.
        if (notify->try_take()) {
            co_await on_local_networks_changed(interface_ready);
            continue;
        }
        // A notification that wins abandons the pending fetch: next_map is
        // cancelled in the middle and the next pass calls it afresh.
        auto fetched = co_await (notify->ready() || source_->next_map());
        if (fetched.index() == 0) {
            // Consumes the notification that ready() reported, so the check at the top of the next
            // pass does not handle the same change again.
            notify->try_take();
            co_await on_local_networks_changed(interface_ready);
            continue;
        }
        // The returned delay is the pause before the next fetch: the normal interval, the login
        // delay or a backoff delay.
        milliseconds delay = co_await handle_fetch(std::get<1>(std::move(fetched)), backoff, interface_ready);

        // A notification ends the pause at once; the rest of the delay is dropped.
        if (notify->try_take()) {
            co_await on_local_networks_changed(interface_ready);
            continue;
        }
        // Index 0 means a notification cut the pause short. The loop then goes straight back to
        // the top and fetches again without finishing the delay.
        auto paused = co_await (notify->ready() || deps_.sleeper.sleep(delay));
        if (paused.index() == 0) {
            notify->try_take();
            co_await on_local_networks_changed(interface_ready);
        }
    }
}

// A fetched map always gives interval_, even when applying it fails: a failed apply neither resets
// nor advances backoff. NeedsLogin gives the fixed kNeedsLoginDelay and leaves backoff alone. Only
// other fetch errors take their delay from next_delay(backoff).
asio::awaitable<milliseconds> Engine::handle_fetch(SourceResult fetched, Backoff& backoff,
                                                   bool& interface_ready) {
    if (fetched) {
        auto applied = co_await apply_network_map(std::move(*fetched), interface_ready);
        if (applied) {
            backoff.attempts = 0;
        } else {
            const std::string text = applied.error().message();
            log::error(kLogTarget, "failed to apply network map", {{"error", text}});
            state_ = EngineState::failed(text);
            publish_state();
        }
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
    const milliseconds delay = next_delay(backoff);
    log::warn(kLogTarget, "fetch failed", {{"error", e.text()}, {"retry_in", seconds_text(delay)}});
    // The state carries the delay truncated to whole seconds.
    state_ = EngineState::reconnecting(std::chrono::duration_cast<std::chrono::seconds>(delay));
    publish_state();
    co_return delay;
}

// One fetch and one apply, with no network watch, no retry and no publish_state. A source error is
// converted into an engine error and returned. The printed state is whatever apply_network_map
// left in state_.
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

asio::awaitable<void> Engine::on_local_networks_changed(bool& interface_ready) {
    LocalNetworks current = co_await deps_.host.local_ipv4_networks(config_.wg_iface);
    // An unchanged reading does nothing. The first reading with no earlier one stored always
    // counts as a change.
    if (local_networks_ && *local_networks_ == current) co_return;
    if (!last_map_) {
        // Nothing applied yet: only remember what was seen.
        local_networks_ = std::move(current);
        co_return;
    }
    log::info(kLogTarget, "local networks changed — re-evaluating routes");
    // Once a map exists, local_networks_ is not updated here but left to the re-apply. A failed
    // re-apply is only logged: unlike handle_fetch, it does not change or publish the state.
    auto applied = co_await apply_network_map(*last_map_, interface_ready);
    if (!applied) log::warn(kLogTarget, "re-apply after local network change failed", {{"error", applied.error().message()}});
}

// Sleeps before each reading, so the first reading comes one kWatchInterval after the start. That
// first reading only sets the baseline and is never offered. A cancellation during the sleep ends
// the task, and the run's completion handler does not log it.
asio::awaitable<void> watch_local_networks(std::string iface, Host& host, std::shared_ptr<LocalNetNotify> notify,
                                           Sleeper& sleeper) {
    std::optional<LocalNetworks> previous;
    for (;;) {
        co_await sleeper.sleep(kWatchInterval);
        if (notify->closed()) co_return;
        // The watch must outlive any single failed reading: a watch that ended
        // would leave the engine blind to network changes for the rest of the run.
        LocalNetworks current;
        try {
            current = co_await host.local_ipv4_networks(iface);
        } catch (const std::exception& e) {
            // Cancellation is rethrown so that stopping the run still ends the task. Any other
            // failure costs only this one reading.
            if (is_cancellation(std::current_exception())) throw;
            log::warn(kLogTarget, "local network reading failed", {{"error", e.what()}});
            continue;
        }
        if (previous && *previous == current) continue;
        const bool had_baseline = previous.has_value();
        previous = std::move(current);
        // An Offer of Gone means the engine no longer listens, so the task ends.
        if (had_baseline && notify->offer() == LocalNetNotify::Offer::Gone) co_return;
    }
}

}  // namespace sivex::engine
