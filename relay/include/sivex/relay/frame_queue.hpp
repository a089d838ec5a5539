// The relay connection's writer queue: datagrams in a fixed byte ring (full means the new
// datagram is dropped, as UDP would), control frames beside it and never dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "sivex/relay/messages.hpp"

namespace sivex::relay {

class FrameQueue {
public:
    static constexpr std::size_t kDefaultBytes = 256 * 1024;

    FrameQueue(boost::asio::any_io_executor ex, std::size_t ring_bytes = kDefaultBytes);

    // A binary frame whose payload is head followed by body, copied into the ring; false when the
    // ring is full or the queue closed (the datagram is dropped). No allocation.
    bool push_binary(std::span<const std::uint8_t> head, std::span<const std::uint8_t> body);
    // Control frames (pongs, health checks) always get through while the queue is open.
    bool push(WsFrame frame);
    // Ends the writer once the queue is empty; later pushes fail.
    void close();
    bool closed() const { return closed_; }
    std::size_t dropped() const { return dropped_; }
    bool empty() const { return control_.empty() && !wrapped_ && head_ == tail_; }

    // Writer side. Waits until a frame is queued; false when the queue is closed and empty.
    boost::asio::awaitable<bool> wait();
    // The oldest frame (control first); valid until pop().
    struct View {
        std::uint8_t opcode;
        std::span<const std::uint8_t> payload;
    };
    std::optional<View> front() const;
    void pop();

private:
    void wake();

    boost::asio::steady_timer signal_;
    std::vector<std::uint8_t> ring_;
    // Records lie in [head_, tail_), or when wrapped in [head_, wrap_at_) and then [0, tail_).
    std::size_t head_ = 0;
    std::size_t tail_ = 0;
    std::size_t wrap_at_ = 0;
    bool wrapped_ = false;
    std::deque<WsFrame> control_;
    std::size_t dropped_ = 0;
    bool closed_ = false;
};

}  // namespace sivex::relay
