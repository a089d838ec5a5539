// The local-network notification queue: capacity one, items carry no data.
//
// Waiting on it consumes nothing, so a wait that loses a race (and is cancelled)
// never loses a notification; the winner takes it explicitly with try_take. (A
// buffered Asio channel is avoided on purpose: in Boost 1.81 a cancelled receive
// can make the next try_send on the empty channel fail.)
#pragma once

#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace sivex::engine {

namespace asio = boost::asio;

class LocalNetNotify {
public:
    enum class Offer { Accepted, Full, Gone };

    explicit LocalNetNotify(asio::any_io_executor executor);

    // Without waiting: Accepted, Full (one already waits and absorbs this one), or
    // Gone (the receiving end closed).
    Offer offer();
    // Takes the waiting notification, if any.
    bool try_take() { return std::exchange(pending_, false); }
    bool pending() const { return pending_; }
    bool closed() const { return closed_; }
    // The receiving end is gone: later offers are refused with Gone.
    void close();
    // Completes once a notification waits (or the queue is closed); takes nothing.
    asio::awaitable<void> ready();

private:
    asio::steady_timer wake_;  // an event: cancel() wakes the waiter
    bool pending_ = false;
    bool closed_ = false;
};

}  // namespace sivex::engine
