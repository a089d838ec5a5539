// The defaults of the host seam's optional operations: the default routes and the kernel's change notices.
#include "sivex/engine/host.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace sivex::engine {

// The coroutines are defined once, here: inline in the header, a coroutine's frame type differed
// between translation units, which link-time optimisation reports as a one-definition violation.

asio::awaitable<Result<std::string>> Host::default_routes() { co_return std::string(); }

asio::awaitable<void> Host::network_changed() {
    asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await never.async_wait(asio::use_awaitable);
}

}  // namespace sivex::engine
