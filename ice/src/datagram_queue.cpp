// The datagram queue: a ring of reusable buffers with one waiting reader.
#include "sivex/ice/queue.hpp"

namespace sivex::ice {

// The timer never expires by itself; it serves only as something pop can wait on and push or close
// can cancel. A request for zero slots gets one.
DatagramQueue::DatagramQueue(asio::any_io_executor executor, std::size_t slots)
    : wake_(executor, asio::steady_timer::time_point::max()), slots_(slots == 0 ? 1 : slots) {}

bool DatagramQueue::push(std::span<const std::byte> datagram) {
    // A full or closed queue drops the new datagram and counts it; queued ones are never
    // overwritten.
    if (closed_ || count_ == slots_.size()) {
        ++dropped_;
        return false;
    }
    auto& slot = slots_[(head_ + count_) % slots_.size()];
    slot.assign(datagram.begin(), datagram.end());
    ++count_;
    wake_.cancel();
    return true;
}

void DatagramQueue::close() {
    closed_ = true;
    wake_.cancel();
}

std::optional<std::span<const std::byte>> DatagramQueue::take() {
    if (count_ == 0) return std::nullopt;
    lent_ = true;
    return std::span<const std::byte>(slots_[head_]);
}

asio::awaitable<std::optional<std::span<const std::byte>>> DatagramQueue::pop() {
    // The span returned by the previous pop stays valid until this call, which only now frees its
    // slot.
    if (lent_) {
        head_ = (head_ + 1) % slots_.size();
        --count_;
        lent_ = false;
    }
    // Cancellation ends the wait with an error that is ignored; the loop rechecks, so nullopt
    // comes back only once the queue is closed and empty.
    while (count_ == 0 && !closed_) {
        boost::system::error_code ec;
        wake_.expires_at(asio::steady_timer::time_point::max());
        co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return take();
}

}  // namespace sivex::ice
