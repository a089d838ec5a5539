// The places of a small listener: which connection gives way, and the wait when none may.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <list>
#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "sivex/core/conn_slots.hpp"

namespace sivex {
namespace {

namespace asio = boost::asio;

// A connected pair: `ours` is listed, `peer` is the client's end.
struct Pair {
    int ours = -1, peer = -1;
    Pair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        ours = fds[0];
        peer = fds[1];
    }
    ~Pair() {
        ::close(ours);
        ::close(peer);
    }
    // Whether our end was ended: the client reads the end of the stream.
    bool ended() const {
        char c;
        return ::recv(peer, &c, 1, MSG_DONTWAIT) == 0;
    }
};

struct Listener {
    asio::io_context io;
    std::shared_ptr<ConnSlots> slots = std::make_shared<ConnSlots>(io.get_executor(), 3);
    std::optional<bool> room;

    void make_room(std::chrono::steady_clock::time_point until) {
        room.reset();
        asio::co_spawn(io, slots->make_room(until), [this](std::exception_ptr, bool r) { room = r; });
        poll();
    }
    void poll() {
        io.restart();  // it stops whenever it runs out of work
        io.poll();
    }
};

TEST(ConnSlots, OnlyAConnectionWithoutItsRequestGivesWay) {
    Listener l;
    std::vector<Pair> pairs(4);  // oldest first: read its request, has one unread, silent, silent
    std::list<ConnSlots::Lease> leases;
    for (int i = 0; i < 3; ++i) leases.emplace_back(l.slots, pairs[i].ours);
    leases.front().request_in();
    ASSERT_EQ(::send(pairs[1].peer, "GET / HTTP/1.1\r\n\r\n", 18, 0), 18);

    l.make_room(std::chrono::steady_clock::time_point::max());
    EXPECT_EQ(l.room, true);
    EXPECT_FALSE(pairs[0].ended());
    EXPECT_FALSE(pairs[1].ended());
    EXPECT_TRUE(pairs[2].ended());
    EXPECT_EQ(l.slots->size(), 2u);

    // Full again with nothing idle: the next one waits until a place is given back, or its time
    // runs out.
    leases.emplace_back(l.slots, pairs[3].ours);
    leases.back().request_in();
    l.make_room(std::chrono::steady_clock::now());
    EXPECT_EQ(l.room, false);
    l.make_room(std::chrono::steady_clock::time_point::max());
    EXPECT_FALSE(l.room);
    leases.pop_front();
    l.poll();
    EXPECT_EQ(l.room, true);
    for (const Pair& p : pairs) EXPECT_EQ(p.ended(), &p == &pairs[2]) << &p - pairs.data();
}

// Bytes waiting unread spare a connection only until its task has read them: a request still
// half-sent then makes room, and the newcomer does not wait for anyone's read bound.
TEST(ConnSlots, AHalfSentRequestIsJudgedAgainOnceItsTaskHasReadIt) {
    Listener l;
    std::vector<Pair> pairs(3);
    std::list<ConnSlots::Lease> leases;
    for (Pair& p : pairs) {
        leases.emplace_back(l.slots, p.ours);
        ASSERT_EQ(::send(p.peer, "GET / HT", 8, 0), 8);
    }
    l.make_room(std::chrono::steady_clock::time_point::max());
    EXPECT_FALSE(l.room);  // each may hold a whole request

    char buf[16];
    ASSERT_EQ(::recv(pairs[1].ours, buf, sizeof buf, 0), 8);  // its task reads: still no head
    std::next(leases.begin())->read_partial();
    l.poll();
    EXPECT_EQ(l.room, true);
    for (const Pair& p : pairs) EXPECT_EQ(p.ended(), &p == &pairs[1]) << &p - pairs.data();
}

// A connection whose reply is out has nothing more to say: a newcomer waiting on a full listener
// takes its place as soon as its task says so, though its client goes on sending.
TEST(ConnSlots, AConnectionWhoseReplyIsOutGivesWayAgain) {
    Listener l;
    std::vector<Pair> pairs(3);
    std::list<ConnSlots::Lease> leases;
    for (const Pair& p : pairs) leases.emplace_back(l.slots, p.ours).request_in();
    l.make_room(std::chrono::steady_clock::time_point::max());
    EXPECT_FALSE(l.room);

    ASSERT_EQ(::send(pairs[1].peer, "\r\nGET / HT", 10, 0), 10);
    std::next(leases.begin())->reply_out();
    l.poll();
    EXPECT_EQ(l.room, true);
    for (const Pair& p : pairs) EXPECT_EQ(p.ended(), &p == &pairs[1]) << &p - pairs.data();
}

// Room is taken from an answered connection before a request still arriving: the oldest place
// may be a settings form halfway in, and it is the one that still has something to say.
TEST(ConnSlots, AnAnsweredConnectionGivesWayBeforeARequestStillArriving) {
    Listener l;
    std::vector<Pair> pairs(4);  // oldest first: still receiving, two answered, and a newcomer
    std::list<ConnSlots::Lease> leases;
    for (int i = 0; i < 3; ++i) leases.emplace_back(l.slots, pairs[i].ours);
    for (auto it = std::next(leases.begin()); it != leases.end(); ++it) it->reply_out();
    ASSERT_EQ(::send(pairs[1].peer, "more", 4, 0), 4);  // the older answered one's client goes on

    l.make_room(std::chrono::steady_clock::time_point::max());
    EXPECT_EQ(l.room, true);
    for (const Pair& p : pairs) EXPECT_EQ(p.ended(), &p == &pairs[1]) << &p - pairs.data();
    leases.emplace_back(l.slots, pairs[3].ours);
    l.make_room(std::chrono::steady_clock::time_point::max());
    EXPECT_EQ(l.room, true);
    for (const Pair& p : pairs) EXPECT_EQ(p.ended(), &p == &pairs[1] || &p == &pairs[2]) << &p - pairs.data();
}

}  // namespace
}  // namespace sivex
