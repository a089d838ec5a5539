// Queues between an agent and its readers on the one runtime thread: an
// unbounded queue of records and a datagram queue that reuses its buffers.
#pragma once

#include <utility>

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace sivex::ice {

namespace asio = boost::asio;

// Close-aware; pop() yields none once it is closed and drained. Pushing after
// close() is refused, so a reader that has gone never piles up records.
template <typename T>
class AsyncQueue {
public:
    explicit AsyncQueue(asio::any_io_executor executor)
        : wake_(executor, asio::steady_timer::time_point::max()) {}

    bool push(T value) {
        if (closed_) return false;
        items_.push_back(std::move(value));
        wake_.cancel();
        return true;
    }
    void close() {
        closed_ = true;
        wake_.cancel();
    }
    bool closed() const { return closed_; }
    std::size_t size() const { return items_.size(); }
    std::optional<T> try_pop() {
        if (items_.empty()) return std::nullopt;
        T value = std::move(items_.front());
        items_.pop_front();
        return value;
    }
    asio::awaitable<std::optional<T>> pop() {
        while (items_.empty() && !closed_) {
            boost::system::error_code ec;
            wake_.expires_at(asio::steady_timer::time_point::max());
            co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        co_return try_pop();
    }

private:
    asio::steady_timer wake_;  // an event: cancel() wakes the reader
    std::deque<T> items_;
    bool closed_ = false;
};

// A ring of slots whose buffers keep their capacity, so a steady flow of
// datagrams allocates nothing. Bounded: when the reader falls this far behind,
// new datagrams are dropped as the network would drop them.
class DatagramQueue {
public:
    static constexpr std::size_t kDefaultSlots = 256;

    explicit DatagramQueue(asio::any_io_executor executor, std::size_t slots = kDefaultSlots);

    // Copies the datagram in; false when closed or full (the datagram is dropped).
    bool push(std::span<const std::byte> datagram);
    void close();
    bool closed() const { return closed_; }
    std::size_t size() const { return count_; }
    std::size_t dropped() const { return dropped_; }
    // The next datagram, valid until the next pop(); none once closed and drained.
    asio::awaitable<std::optional<std::span<const std::byte>>> pop();

private:
    std::optional<std::span<const std::byte>> take();

    asio::steady_timer wake_;
    std::vector<std::vector<std::byte>> slots_;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
    bool lent_ = false;  // the head slot is handed out until the next pop()
    bool closed_ = false;
    std::size_t dropped_ = 0;
};

}  // namespace sivex::ice
