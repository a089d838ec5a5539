// next_delay: the doubling sequence, its cap and the saturating attempt count.
#include <gtest/gtest.h>

#include <limits>

#include "sivex/engine/backoff.hpp"

namespace sivex::engine {
namespace {

using namespace std::chrono_literals;

TEST(Backoff, DoublesFromOneSecondUpToSixty) {
    Backoff b;
    std::vector<long> got;
    for (int i = 0; i < 9; ++i) got.push_back(std::chrono::duration_cast<std::chrono::seconds>(next_delay(b)).count());
    EXPECT_EQ(got, (std::vector<long>{1, 2, 4, 8, 16, 32, 60, 60, 60}));
    EXPECT_EQ(b.attempts, 9u);
}

TEST(Backoff, CountSaturatesAndDelayStaysCapped) {
    Backoff b;
    b.attempts = std::numeric_limits<std::uint32_t>::max();
    EXPECT_EQ(next_delay(b), 60s);
    EXPECT_EQ(b.attempts, std::numeric_limits<std::uint32_t>::max());
    // A huge base overflows the doubling: the result is the maximum, not garbage.
    Backoff huge{std::chrono::milliseconds::max() / 2, std::chrono::milliseconds::max(), 16};
    EXPECT_EQ(next_delay(huge), std::chrono::milliseconds::max());
}

}  // namespace
}  // namespace sivex::engine
