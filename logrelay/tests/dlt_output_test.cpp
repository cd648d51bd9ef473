// When a daemon child takes the DLT daemon for stuck: the progress rule on
// its own, with the times and buffer sizes that a test gives it.
#include "logrelay/dlt_output.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = vantrel::Dlt_progress::Clock;

struct Step {
    enum Kind { look, handed_on, other_child } kind;
    std::chrono::milliseconds at;
    int before = 0;  // handed_on: the buffer's used size before the record
    int used = 0;    // look: the used size seen; handed_on: after the record
};

// Looks every 10 ms from `from` to `to` at a buffer of `used` bytes.
std::vector<Step> looks(std::chrono::milliseconds from, std::chrono::milliseconds to, int used) {
    std::vector<Step> steps;
    for (auto at = from; at <= to; at += 10ms) {
        steps.push_back({Step::look, at, 0, used});
    }
    return steps;
}

std::vector<Step> operator+(std::vector<Step> first, const std::vector<Step>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

TEST(DltProgress, TakesTheDltDaemonForStuckOnlyAfterTheProgressTimeWithoutProgress) {
    struct Case {
        const char* title;
        std::vector<Step> steps;
        bool stuck;
    };
    const Case cases[] = {
        {"a full buffer that never shrinks, watched for 10 s", looks(0ms, 10000ms, 5000), true},
        {"the same, watched for just under 10 s", looks(0ms, 9990ms, 5000), false},
        {"the buffer shrank at 5 s", looks(0ms, 4990ms, 5000) + looks(5000ms, 14990ms, 4000), false},
        {"the buffer shrank at 5 s, then nothing for 10 s", looks(0ms, 4990ms, 5000) + looks(5000ms, 15000ms, 4000),
         true},
        {"an empty buffer is progress",
         looks(0ms, 6000ms, 5000) + looks(6010ms, 6010ms, 0) + looks(6020ms, 15990ms, 80), false},
        // The child did not run, or had nothing to hand on, for 2 s: that
        // time is not held against the DLT daemon.
        {"a gap between looks restarts the count", looks(0ms, 5000ms, 5000) + looks(7000ms, 16990ms, 5000), false},
        {"after the gap, 10 s more", looks(0ms, 5000ms, 5000) + looks(7000ms, 17000ms, 5000), true},
        {"a record that went to the DLT daemon at once",
         looks(0ms, 5000ms, 5000) + std::vector<Step>{{Step::handed_on, 5010ms, 5000, 5000}} +
             looks(5020ms, 14990ms, 5000),
         false},
        {"a record that went into the buffer",
         looks(0ms, 5000ms, 5000) + std::vector<Step>{{Step::handed_on, 5010ms, 5000, 5080}} +
             looks(5020ms, 10000ms, 5080),
         true},
        // The DLT daemon took records of another child.
        {"another child saw progress at 8 s",
         looks(0ms, 7990ms, 5000) + std::vector<Step>{{Step::other_child, 8000ms}} + looks(8000ms, 17990ms, 5000),
         false},
        {"another child saw progress at 8 s, then nobody",
         looks(0ms, 7990ms, 5000) + std::vector<Step>{{Step::other_child, 8000ms}} + looks(8000ms, 18000ms, 5000),
         true},
        {"never looked", {}, false},
    };
    const Clock::time_point start = Clock::now();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        std::atomic<std::int64_t> shared{0};
        vantrel::Dlt_progress progress(10s, &shared);
        vantrel::Dlt_progress other(10s, &shared);
        Clock::time_point last = start;
        for (const Step& step : c.steps) {
            last = start + step.at;
            switch (step.kind) {
                case Step::look:
                    progress.look(step.used, last);
                    break;
                case Step::handed_on:
                    progress.handed_on(step.before, step.used, last);
                    break;
                case Step::other_child:
                    other.look(100, last - 10ms);
                    other.look(0, last);
                    break;
            }
        }
        EXPECT_EQ(progress.stuck(last), c.stuck);
    }
}

TEST(DltProgress, ReportsProgressOnlyWhenTheBufferShrankOrARecordWentOnAtOnce) {
    const Clock::time_point start = Clock::now();
    vantrel::Dlt_progress progress(10s);
    EXPECT_FALSE(progress.look(5000, start));
    EXPECT_FALSE(progress.look(5000, start + 10ms));
    EXPECT_TRUE(progress.look(4000, start + 20ms));
    EXPECT_FALSE(progress.look(4100, start + 30ms));
    EXPECT_TRUE(progress.look(0, start + 40ms));
    EXPECT_TRUE(progress.handed_on(0, 0, start + 50ms));
    EXPECT_FALSE(progress.handed_on(0, 80, start + 60ms));
    EXPECT_TRUE(progress.handed_on(80, 40, start + 70ms));
}

}  // namespace
