// The writer queue's byte ring: records of a 2-byte length and the payload, never split across
// the ring's end (a record that does not fit there starts again at the front).
#include "sivex/relay/frame_queue.hpp"

#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

namespace sivex::relay {
namespace {
// Each record starts with a big-endian 2-byte length, which caps a record's payload at 65535
// bytes.
constexpr std::size_t kRecordHeader = 2;
}

// The timer never expires by itself, so wait() sleeps on it until wake() cancels it.
FrameQueue::FrameQueue(asio::any_io_executor ex, std::size_t ring_bytes)
    : signal_(ex, asio::steady_timer::time_point::max()), ring_(ring_bytes) {}

bool FrameQueue::push_binary(std::span<const std::uint8_t> head, std::span<const std::uint8_t> body) {
    if (closed_) return false;
    std::size_t len = head.size() + body.size();
    std::size_t rec = kRecordHeader + len;
    std::size_t at;
    if (len > 0xFFFF) {
        ++dropped_;
        return false;
    }
    // Unwrapped, a record goes after tail_ if it fits before the ring's end, or else at the front
    // if it fits before head_. For example, with a 100-byte ring, head_ at 40, tail_ at 90 and a
    // 20-byte record, the 10 bytes at the end are too few. The record then goes at 0 and wrap_at_
    // becomes 90.
    if (!wrapped_) {
        if (ring_.size() - tail_ >= rec) {
            at = tail_;
        } else if (rec <= head_) {
            wrapped_ = true;
            wrap_at_ = tail_;
            at = 0;
        } else {
            ++dropped_;
            return false;
        }
    } else if (head_ - tail_ >= rec) {
        at = tail_;
    } else {
        ++dropped_;
        return false;
    }
    std::uint8_t* p = ring_.data() + at;
    p[0] = static_cast<std::uint8_t>(len >> 8);
    p[1] = static_cast<std::uint8_t>(len);
    if (!head.empty()) std::memcpy(p + kRecordHeader, head.data(), head.size());
    if (!body.empty()) std::memcpy(p + kRecordHeader + head.size(), body.data(), body.size());
    tail_ = at + rec;
    wake();
    return true;
}

// Control frames go into a separate deque that is not bounded by the ring, so pushing one never
// drops it for lack of space.
bool FrameQueue::push(WsFrame frame) {
    if (closed_) return false;
    control_.push_back(std::move(frame));
    wake();
    return true;
}

void FrameQueue::close() {
    closed_ = true;
    wake();
}

void FrameQueue::wake() { signal_.cancel(); }

// Returns false only when the queue is closed and empty, so records queued before close() are
// still drained.
asio::awaitable<bool> FrameQueue::wait() {
    while (empty()) {
        if (closed_) co_return false;
        auto [ec] = co_await signal_.async_wait(asio::as_tuple(asio::use_awaitable));
        (void)ec;  // a cancel is the wake-up
        signal_.expires_at(asio::steady_timer::time_point::max());
    }
    co_return true;
}

std::optional<FrameQueue::View> FrameQueue::front() const {
    // Control frames always go out before any queued binary record.
    if (!control_.empty()) return View{control_.front().opcode, control_.front().payload};
    if (empty()) return std::nullopt;
    const std::uint8_t* p = ring_.data() + head_;
    std::size_t len = (std::size_t{p[0]} << 8) | p[1];
    return View{opcode::kBinary, {p + kRecordHeader, len}};
}

void FrameQueue::pop() {
    if (!control_.empty()) {
        control_.pop_front();
        return;
    }
    if (empty()) return;
    const std::uint8_t* p = ring_.data() + head_;
    head_ += kRecordHeader + ((std::size_t{p[0]} << 8) | p[1]);
    // When the reader reaches the point where the writer jumped back, it jumps to the front as
    // well.
    if (wrapped_ && head_ == wrap_at_) {
        head_ = 0;
        wrapped_ = false;
    }
    // An empty ring resets both ends to 0, so the next record can use the whole ring.
    if (!wrapped_ && head_ == tail_) head_ = tail_ = 0;
}

}  // namespace sivex::relay
