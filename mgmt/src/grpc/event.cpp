// Wake-ups built on a never-expiring timer.
#include "sivex/mgmt/grpc/event.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace asio = boost::asio;

namespace sivex::mgmt::grpc {

Event::Event(const asio::any_io_executor& ex) : timer_(ex, asio::steady_timer::time_point::max()) {}

asio::awaitable<void> Event::wait() {
    auto [ec] = co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    // A notify and the caller's cancellation both end the wait with operation_aborted; only the
    // latter is set in the coroutine's cancellation state.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none)
        throw boost::system::system_error(asio::error::operation_aborted);
    (void)ec;
}

}  // namespace sivex::mgmt::grpc
