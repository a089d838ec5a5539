// Consent loss in real time, with the agent's own intervals: two agents on
// loopback nominate, one goes silent, the other gives the path up 25-30 s after
// its last sign of life.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "sivex/core/log.hpp"
#include "sivex/ice/agent.hpp"
#include "loopback_agents.hpp"

namespace sivex::ice {
namespace {

using namespace std::chrono_literals;

TEST(ConsentRealTime, LostBetween25And30SecondsAfterTheLastAnswer) {
    log::install(log::Filter::parse_or_info("sivex_ice=debug"));
    asio::io_context io;
    auto a = start_loopback_agent(io, true, "aaaaaaaaaaaaaaaa", "bbbbbbbbbbbbbbbb", Timings{});
    auto b = start_loopback_agent(io, false, "bbbbbbbbbbbbbbbb", "aaaaaaaaaaaaaaaa", Timings{});
    exchange_candidates(*a, *b);

    auto run_until = [&](auto pred, auto limit) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (!pred() && std::chrono::steady_clock::now() < end) io.run_for(10ms);
        return pred();
    };
    ASSERT_TRUE(run_until([&] { return a->selected() && b->selected(); }, 2s));
    // A few consent rounds on a healthy path change nothing.
    io.run_for(6s);
    ASSERT_TRUE(a->running());

    testing::internal::CaptureStdout();
    b->stop();  // from now on a hears nothing
    auto dropped = std::chrono::steady_clock::now();
    bool lost = run_until([&] { return !a->running(); }, 35s);
    auto after = std::chrono::steady_clock::now() - dropped;
    auto out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(lost);
    // The last answer came at most one consent period (5 s) before the drop.
    EXPECT_GE(after, 20s);
    EXPECT_LE(after, 31s);
    auto at = out.find("ice: consent lost, direct path down");
    ASSERT_NE(at, std::string::npos) << out;
    auto seconds = std::stoi(out.substr(out.find("seconds=", at) + 8));
    EXPECT_GE(seconds, 25);
    EXPECT_LE(seconds, 30);
}

}  // namespace
}  // namespace sivex::ice
