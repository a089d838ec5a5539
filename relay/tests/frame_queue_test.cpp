// The writer queue: order, the byte bound with its wrap, control frames that always pass, close.
#include "sivex/relay/frame_queue.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace sivex::relay {
namespace {

std::vector<std::uint8_t> filled(std::size_t n, std::uint8_t v) { return std::vector<std::uint8_t>(n, v); }

TEST(RelayFrameQueue, DropsDatagramsWhenFullButNeverControlFrames) {
    boost::asio::io_context io;
    FrameQueue q(io.get_executor(), 1000);  // room for four 240-byte records (2-byte header each)
    for (std::uint8_t i = 0; i < 4; ++i) EXPECT_TRUE(q.push_binary(filled(40, i), filled(200, i)));
    EXPECT_FALSE(q.push_binary(filled(240, 9), {}));
    EXPECT_EQ(q.dropped(), 1u);
    EXPECT_TRUE(q.push(WsFrame{opcode::kPong, {1, 2, 3}}));

    auto f = q.front();  // control first
    ASSERT_TRUE(f);
    EXPECT_EQ(f->opcode, opcode::kPong);
    q.pop();
    f = q.front();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->payload.size(), 240u);
    EXPECT_EQ(f->payload[0], 0);
    q.pop();
    q.pop();
    // Two records freed at the front: the next one wraps there, in order after the rest.
    EXPECT_TRUE(q.push_binary(filled(240, 7), {}));
    EXPECT_TRUE(q.push_binary(filled(240, 8), {}));
    EXPECT_FALSE(q.push_binary(filled(10, 0), {}));
    std::vector<std::uint8_t> order;
    while (auto g = q.front()) {
        order.push_back(g->payload[0]);
        q.pop();
    }
    EXPECT_EQ(order, (std::vector<std::uint8_t>{2, 3, 7, 8}));
    EXPECT_TRUE(q.empty());
    EXPECT_TRUE(q.push_binary(filled(990, 1), {}));  // empty again: the whole ring is usable
}

boost::asio::awaitable<void> drain(FrameQueue& q, std::vector<std::size_t>& sizes) {
    while (co_await q.wait()) {
        while (auto f = q.front()) {
            sizes.push_back(f->payload.size());
            q.pop();
        }
    }
}

TEST(RelayFrameQueue, WaiterWakesOnPushAndEndsOnClose) {
    boost::asio::io_context io;
    FrameQueue q(io.get_executor());
    std::vector<std::size_t> sizes;
    bool done = false;
    boost::asio::co_spawn(io, drain(q, sizes), [&](std::exception_ptr) { done = true; });
    io.poll();
    q.push_binary(filled(3, 0), {});
    io.poll();
    q.push(WsFrame{opcode::kBinary, {1, 5}});
    q.close();
    EXPECT_FALSE(q.push_binary(filled(3, 0), {}));
    io.run_for(std::chrono::seconds(1));
    EXPECT_TRUE(done);
    EXPECT_EQ(sizes, (std::vector<std::size_t>{3, 2}));
}

}  // namespace
}  // namespace sivex::relay
