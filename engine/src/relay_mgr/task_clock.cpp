// The real task clock.
#include "sivex/engine/task_clock.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

namespace sivex::engine {

TaskClock::time_point SteadyTaskClock::now() const { return std::chrono::steady_clock::now(); }

// Arms a timer on the awaiting coroutine's executor for the absolute point `at`, so a point
// already past completes at once; a cancelled wait throws operation_aborted through use_awaitable.
asio::awaitable<void> SteadyTaskClock::wait_until(time_point at) {
    asio::steady_timer timer(co_await asio::this_coro::executor, at);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace sivex::engine
