// The connection places of a small local listener: the idle rule and the wait for room.
#include "sivex/core/conn_slots.hpp"

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace sivex {

namespace asio = boost::asio;

namespace {

// Bytes the kernel holds for the connection: a request that arrived before its task read it.
bool bytes_waiting(int fd) {
    int n = 0;
    return ::ioctl(fd, FIONREAD, &n) == 0 && n > 0;
}

}  // namespace

ConnSlots::ConnSlots(asio::any_io_executor ex, std::size_t capacity) : capacity_(capacity), wake_(std::move(ex)) {}

ConnSlots::Lease::Lease(std::shared_ptr<ConnSlots> slots, int fd)
    : slots_(std::move(slots)), entry_(std::make_shared<Entry>(Entry{fd})) {
    slots_->conns_.push_back(entry_);
}

ConnSlots::Lease::~Lease() {
    if (!slots_) return;  // moved from
    slots_->conns_.remove(entry_);
    slots_->wake_.cancel();
}

void ConnSlots::Lease::request_in() { entry_->request_in = true; }

void ConnSlots::Lease::reply_out() { entry_->request_in = false; }

void ConnSlots::Lease::read_partial() { slots_->wake_.cancel(); }

asio::awaitable<bool> ConnSlots::make_room(std::chrono::steady_clock::time_point until) {
    while (conns_.size() >= capacity_ && !evict_idle()) {
        wake_.expires_at(until);
        auto [ec] = co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
        if (!ec) co_return false;  // expired; a task that ended or read cancels it instead
    }
    co_return true;
}

bool ConnSlots::evict_idle() {
    for (auto it = conns_.begin(); it != conns_.end(); ++it) {
        if ((*it)->request_in || bytes_waiting((*it)->fd)) continue;
        ::shutdown((*it)->fd, SHUT_RDWR);
        conns_.erase(it);
        return true;
    }
    return false;
}

void ConnSlots::end_all() {
    for (const auto& entry : conns_) ::shutdown(entry->fd, SHUT_RDWR);
}

}  // namespace sivex
