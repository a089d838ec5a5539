// The direct path allocates nothing per datagram: after warm-up, datagrams sent
// on one agent's socket and read from the other's data queue cost no heap.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "sivex/ice/agent.hpp"
#include "loopback_agents.hpp"

namespace {
std::atomic<std::size_t> g_allocations{0};
}

void* operator new(std::size_t n) {
    ++g_allocations;
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace sivex::ice {
namespace {

using namespace std::chrono_literals;

asio::awaitable<void> drain(std::shared_ptr<Agent> agent, std::size_t& count) {
    for (;;) {
        auto d = co_await agent->data().pop();
        if (!d) break;
        ++count;
    }
}

TEST(DirectPath, NoAllocationPerDatagram) {
    asio::io_context io;
    // Checks are STUN work, not the data path: keep consent checks out of the measured window.
    Timings t{.check = 10ms, .slow_check = 1s, .slow_after = 30s, .consent = 60s, .consent_timeout = 120s,
              .stun_window = 2s};
    auto a = start_loopback_agent(io, true, "aaaaaaaaaaaaaaaa", "bbbbbbbbbbbbbbbb", t);
    auto b = start_loopback_agent(io, false, "bbbbbbbbbbbbbbbb", "aaaaaaaaaaaaaaaa", t);
    exchange_candidates(*a, *b);
    for (int i = 0; i < 200 && !(a->selected() && b->selected()); ++i) io.run_for(5ms);
    ASSERT_TRUE(a->selected() && b->selected());

    std::size_t received = 0;
    asio::co_spawn(io, drain(b, received), asio::detached);
    std::array<std::byte, 1400> datagram{};
    auto to = *a->selected();
    auto send_burst = [&](int n) {
        for (int i = 0; i < n; ++i) {
            a->send_direct(datagram, to);
            io.poll();
        }
        for (int i = 0; i < 20; ++i) io.run_for(1ms);
    };
    send_burst(300);  // warm-up: every queue slot once, and the runtime's recycled frames
    auto before = g_allocations.load();
    auto received_before = received;
    send_burst(2000);
    auto allocations = g_allocations.load() - before;
    EXPECT_GE(received - received_before, 1900u);
    EXPECT_EQ(allocations, 0u) << "allocations for 2000 datagrams";
    a->stop();
    b->stop();
    io.run_for(10ms);
}

}  // namespace
}  // namespace sivex::ice
