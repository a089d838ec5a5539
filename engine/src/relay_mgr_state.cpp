// The relay manager's task plumbing: every task is spawned bound to a stop the shared state owns,
// and its end is logged unless the stop ended it.
#include "relay_mgr_state.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "sivex/core/log.hpp"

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
                       if (!e) return;
                       try {
                           try {
                               std::rethrow_exception(e);
                           } catch (const asio::multiple_exceptions& both) {
                               // Both sides of a race were stopped; the first tells why.
                               std::rethrow_exception(both.first_exception());
                           }
                       } catch (const boost::system::system_error& err) {
                           // Our own stop: neither success nor failure.
                           if (err.code() == asio::error::operation_aborted) return;
                           log::warn(kRelayLogTarget, "relay: task ended", {{"task", name}, {"error", err.what()}});
                       } catch (const std::exception& err) {
                           log::warn(kRelayLogTarget, "relay: task ended", {{"task", name}, {"error", err.what()}});
                       }
                   }));
    return id;
}

}  // namespace sivex::engine
