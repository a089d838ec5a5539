// The connection places of a small local listener: the idle rule and the wait for room.
#include "sivex/core/conn_slots.hpp"

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>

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

void ConnSlots::Lease::request_in() { entry_->stage = Stage::request_in; }

void ConnSlots::Lease::reply_out() {
    entry_->stage = Stage::reply_out;
    slots_->wake_.cancel();
}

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
    // An answered connection only waits for its client to stop sending: bytes in its socket are
    // no request. Only when none is answered does a request still arriving give way.
    auto it = std::ranges::find_if(conns_, [](const auto& e) { return e->stage == Stage::reply_out; });
    if (it == conns_.end())
        it = std::ranges::find_if(
            conns_, [](const auto& e) { return e->stage == Stage::receiving && !bytes_waiting(e->fd); });
    if (it == conns_.end()) return false;
    ::shutdown((*it)->fd, SHUT_RDWR);
    conns_.erase(it);
    return true;
}

void ConnSlots::end_all() {
    for (const auto& entry : conns_) ::shutdown(entry->fd, SHUT_RDWR);
}

}  // namespace sivex
