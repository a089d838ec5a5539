// The pauses between the relay manager's tries: waits on the tasks' clock, cut short by an
// uplink change.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "relay_mgr_tasks.hpp"

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace sivex::engine {

// Waits on the given clock rather than the steady clock directly, so whatever TaskClock the state
// holds also drives the back-offs and probes; the end point is taken from that clock's now().
asio::awaitable<void> sleep_for(std::shared_ptr<TaskClock> clock, std::chrono::milliseconds d) {
    co_await clock->wait_until(clock->now() + d);
}

namespace {

// Rechecks the count after every wake, so it returns only once uplink_changes differs from the
// count the caller saw.
asio::awaitable<void> wait_uplink_change(std::shared_ptr<RelayManagerState> s, std::uint64_t seen_uplink_changes) {
    while (s->uplink_changes == seen_uplink_changes) co_await s->uplink_changed->wait();
}

}  // namespace

asio::awaitable<std::uint64_t> uplink_pause(std::shared_ptr<RelayManagerState> s, std::chrono::milliseconds d,
                                            std::uint64_t seen_uplink_changes) {
    // A change counted after `seen_uplink_changes` skips the sleep entirely and the new count is
    // returned at once.
    if (s->uplink_changes == seen_uplink_changes) {
        // The || operator cancels whichever side is still running when the other completes; which
        // side won is dropped because the caller only reads the count. Example: seen 3, a change
        // makes it 4 during a 5 s sleep, the pause ends early and returns 4.
        auto race = sleep_for(s->clock, d) || wait_uplink_change(s, seen_uplink_changes);
        auto ended = co_await std::move(race);
        (void)ended;
    }
    co_return s->uplink_changes;
}

// Whole seconds print as seconds: 2000 gives "2s", 1500 gives "1500ms", 0 gives "0s".
std::string delay_text(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
    return fmt::format("{}ms", d.count());
}

}  // namespace sivex::engine
