// The rate limit of the daemon's repeated warnings.
#include "logrelay/rate_limit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>

namespace {

using namespace std::chrono_literals;

// allow lets a warning through once at least 10 s have passed since the last one it let through.
// When it does, it reports through held_back how many warnings it refused since then. Refusals at
// 1 ms and 9999 ms give 2 at 10000 ms.
TEST(RateLimit, LetsOneWarningThroughPerIntervalAndCountsTheOthers) {
    struct Step {
        std::chrono::milliseconds at;
        bool allowed;
        std::size_t held_back;  // when allowed
    };
    const Step steps[] = {
        {0ms, true, 0},      {1ms, false, 0},    {9999ms, false, 0},  {10000ms, true, 2},
        {10001ms, false, 0}, {60000ms, true, 1}, {60000ms, false, 0}, {70000ms, true, 1},
    };
    vantrel::Rate_limit limit(10s);
    const auto start = vantrel::Rate_limit::Clock::now();
    for (const Step& step : steps) {
        // 99 is never an expected count, so an allowed call that did not write held_back would
        // fail the check.
        std::size_t held_back = 99;
        EXPECT_EQ(limit.allow(held_back, start + step.at), step.allowed) << step.at.count();
        if (step.allowed) {
            EXPECT_EQ(held_back, step.held_back) << step.at.count();
        }
    }
}

}  // namespace
