// The relay manager's task plumbing: every task is spawned bound to a stop the shared state owns,
// and a task that a throw ends, other than on our stop, is logged and run again after a pause, as
// a supervisor restarts a child: one fault must not cost the run a task for good.
#include "relay_mgr_state.hpp"

#include <optional>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "relay_mgr_tasks.hpp"
#include "../supervise.hpp"
#include "sivex/core/log.hpp"

namespace asio = boost::asio;

namespace sivex::engine {

namespace {

// Our stop is told by the stop itself, never by what the task threw on its way out.
bool stop_requested(const RelayManagerState& s, std::uint64_t id) {
    if (s.stopped) return true;
    auto it = s.stops.find(id);
    return it == s.stops.end() || it->second->requested;
}

// How long a task's ends after a WARN one are told at debug only: a task that throws at every run
// is run again every few seconds, and a WARN each time would push every other line out of a
// router's small log.
constexpr std::chrono::minutes kQuietAfterWarn{10};

// When the task's last end was told at WARN, and how many were told at debug since.
struct EndsTold {
    std::optional<TaskClock::time_point> warned;
    std::uint64_t quietly = 0;
};

// `ended_quietly` counts the ends told at debug since the last WARN one (this one included, when
// it is told at debug).
void report_end(const RelayManagerState& s, EndsTold& told, const char* name, const std::string& error) {
    const auto now = s.clock->now();
    const bool quiet = told.warned && now - *told.warned < kQuietAfterWarn;
    const auto level = quiet ? log::Level::Debug : log::Level::Warn;
    if (quiet) ++told.quietly;
    if (log::enabled(level, kRelayLogTarget))
        log::emit(level, kRelayLogTarget, "relay: task ended",
                  {{"task", name},
                   {"error", error},
                   {"ended_quietly", std::to_string(told.quietly)},
                   {"retry_in", delay_text(s.timings.task_restart)}});
    if (quiet) return;
    told.warned = now;
    told.quietly = 0;
}

// The task under its supervisor, which holds the state as the task's body does.
Supervised supervised(std::shared_ptr<RelayManagerState> s, RelayManagerState::TaskBody body, const char* name,
                      std::uint64_t id) {
    Supervised task;
    task.run = std::move(body);
    task.pause = [s] { return sleep_for(s->clock, s->timings.task_restart); };
    task.stopped = [s, id] { return stop_requested(*s, id); };
    // The supervisor keeps its one copy of the task for all the runs, and with it what was told.
    task.report = [s, name, told = EndsTold{}](const std::string& error) mutable { report_end(*s, told, name, error); };
    task.restart = s->timings.task_restart;
    return task;
}

}  // namespace

std::uint64_t RelayManagerState::spawn(TaskBody body, const char* name) {
    const std::uint64_t id = next_stop++;
    auto& stop = *stops.emplace(id, std::make_unique<TaskStop>()).first->second;
    std::weak_ptr<RelayManagerState> weak = weak_from_this();
    asio::co_spawn(ex, supervise(supervised(shared_from_this(), std::move(body), name, id)),
                   asio::bind_cancellation_slot(stop.signal.slot(), [weak, id](std::exception_ptr) {
                       auto s = weak.lock();
                       if (!s) return;
                       if (auto it = s->stops.find(id); it != s->stops.end()) it->second->finished = true;
                       // The stop goes once the task's frame is gone: until then its slot is in use.
                       asio::post(s->ex, [weak, id] {
                           if (auto st = weak.lock()) st->stops.erase(id);
                       });
                   }));
    return id;
}

}  // namespace sivex::engine
