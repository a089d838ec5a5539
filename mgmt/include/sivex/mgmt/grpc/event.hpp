// A wake-up for coroutines waiting on state owned elsewhere on the same thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace sivex::mgmt::grpc {

// A timer that never expires, cancelled to wake every waiter. Waiting consumes nothing, so a
// waiter abandoned by its caller loses no state; waiters re-check their condition after waking.
class Event {
public:
    explicit Event(const boost::asio::any_io_executor& ex);
    void notify() { timer_.cancel(); }
    // Returns when notified; throws operation_aborted when the caller's own wait was cancelled.
    boost::asio::awaitable<void> wait();

private:
    boost::asio::steady_timer timer_;
};

}  // namespace sivex::mgmt::grpc
