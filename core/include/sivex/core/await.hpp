#pragma once
// What the coroutines share for waiting.
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace sivex {

// An awaited operation's error, a cancellation among them, comes back as a value, not a throw.
inline constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

// A pause that a cancellation ends early and quietly: the loser of a race with it just returns.
inline boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
    co_await timer.async_wait(use_tuple);
}

}  // namespace sivex
