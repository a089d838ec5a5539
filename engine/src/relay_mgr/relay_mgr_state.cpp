// The relay manager's task plumbing: every task is spawned bound to a stop the shared state owns,
// and its end is logged unless the stop ended it.
#include "relay_mgr_state.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "sivex/core/log.hpp"
#include "../task_end.hpp"

namespace asio = boost::asio;

namespace sivex::engine {

std::uint64_t RelayManagerState::spawn(asio::awaitable<void> task, const char* name) {
    const std::uint64_t id = next_stop++;
    auto& stop = *stops.emplace(id, std::make_unique<asio::cancellation_signal>()).first->second;
    std::weak_ptr<RelayManagerState> weak = weak_from_this();
    asio::co_spawn(ex, std::move(task),
                   asio::bind_cancellation_slot(stop.slot(), [name, weak, id](std::exception_ptr e) {
                       // The stop goes once the task's frame is gone: until then its slot is in use.
                       if (auto s = weak.lock()) asio::post(s->ex, [weak, id] {
                           if (auto st = weak.lock()) st->stops.erase(id);
                       });
                       if (!e || is_cancellation(e)) return;
                       try {
                           std::rethrow_exception(first_cause(e));
                       } catch (const std::exception& err) {
                           log::warn(kRelayLogTarget, "relay: task ended", {{"task", name}, {"error", err.what()}});
                       }
                   }));
    return id;
}

}  // namespace sivex::engine
