// The connection places of a small local listener (the web UI, the login's redirect listener):
// at most a fixed number of connection tasks at once, and room made first by ending the oldest
// connection whose reply is out, then the oldest whose request has not arrived, never one whose
// request has, read or unread, and is not answered yet.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace sivex {

class ConnSlots {
    enum class Stage { receiving, request_in, reply_out };
    struct Entry {
        int fd = -1;
        Stage stage = Stage::receiving;
    };

public:
    ConnSlots(boost::asio::any_io_executor ex, std::size_t capacity);
    ConnSlots(const ConnSlots&) = delete;
    ConnSlots& operator=(const ConnSlots&) = delete;

    // A connection task's place, listed from its making until it is destroyed. The task closes
    // its socket only as it ends, just before the lease goes, so `fd` is valid while listed.
    class Lease {
    public:
        Lease(std::shared_ptr<ConnSlots> slots, int fd);
        Lease(Lease&&) noexcept = default;
        Lease& operator=(Lease&&) = delete;
        ~Lease();
        // The task has its request: from now on the connection is answered, never ended for room.
        void request_in();
        // Its reply is out: the connection has nothing more to say, and gives way before any
        // other, whatever still waits in its socket. A make_room waiting for a place hears of it.
        void reply_out();
        // The task has read what had arrived and waits for the rest of its request. A make_room
        // that spared the connection for its unread bytes judges it again: a request still
        // half-sent is no reason to keep a newcomer waiting.
        void read_partial();

    private:
        std::shared_ptr<ConnSlots> slots_;
        std::shared_ptr<Entry> entry_;
    };

    // Returns once there is a free place, ending a connection when that makes one; false when
    // `until` passes first. The oldest connection whose reply is out goes first; with none, the
    // oldest idle one: its task has not marked its request in and nothing waits in its socket's
    // receive queue (bytes there may be a whole request its task has yet to read). With neither
    // it waits for a task to end, to send its reply, or to read what waited and report the
    // request still partial (then it is judged again): so a newcomer waits for a read bound only
    // while every place holds a whole request not yet answered.
    boost::asio::awaitable<bool> make_room(std::chrono::steady_clock::time_point until);
    // Ends the longest-listed answered connection, else the longest-listed idle one (its
    // pending read sees the end of the stream, and it goes unanswered), and unlists it; false
    // when there is neither.
    bool evict_idle();
    // Ends every listed connection the same way, whatever it holds: its listener is done.
    void end_all();
    std::size_t size() const { return conns_.size(); }

private:
    std::list<std::shared_ptr<Entry>> conns_;  // oldest first
    std::size_t capacity_;
    boost::asio::steady_timer wake_;  // cancelled as a task ends, replies or reads part of its request
};

}  // namespace sivex
