/*
 * Tests the timer built on the thread wrapper: stopping during the wait or during a callback, run
 * timing, restarting a running timer, finite timers, a zero interval and destruction. Each test
 * starts a timer whose callbacks record timestamps in a Runs object, then checks counts, gaps and
 * log lines. The fixture gives every test its own log capture and Runs.
 */
#include "framework/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <vector>

#include "test_support/log_recorder.h"
#include "test_support/wait.h"

using namespace framework;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

using test_support::WaitUntil;

// Records when each callback ran.
struct Runs {
    // Callbacks add entries from the timer's thread while the test thread reads them, so every
    // access takes this lock.
    std::mutex mutex;
    std::vector<Clock::time_point> times;
    void Add() {
        std::lock_guard<std::mutex> lock(mutex);
        times.push_back(Clock::now());
    }
    std::size_t Count() {
        std::lock_guard<std::mutex> lock(mutex);
        return times.size();
    }
    // Returns a copy so the caller can iterate the times without holding the lock.
    std::vector<Clock::time_point> Times() {
        std::lock_guard<std::mutex> lock(mutex);
        return times;
    }
};

// The timers are locals of each test and are destroyed before these members, so their deletion
// lines still reach the capture.
class TimerTest : public ::testing::Test {
protected:
    test_support::ScopedCapture capture;
    Runs runs;
};

TEST_F(TimerTest, StopBeforeTheFirstIntervalNeverRunsTheCallback) {
    auto timer = CreateTimer("T");
    // A 10000 ms interval puts the first run far away, so stop has to cut the wait short.
    ASSERT_TRUE(timer->timer_start([this] { runs.Add(); }, 10000));
    EXPECT_TRUE(timer->is_running());
    const auto start = Clock::now();
    EXPECT_TRUE(timer->timer_stop());
    EXPECT_LT(Clock::now() - start, milliseconds(5000));  // the wait ends at once
    EXPECT_FALSE(timer->is_running());
    EXPECT_EQ(runs.Count(), 0u);
    // A stop that interrupts the wait logs "Stopped T" between the creation and deletion lines.
    EXPECT_EQ(capture.sink->Lines(),
              (std::vector<std::string>{"info Created thread T", "info Stopped T", "info Deleted thread T"}));
}

TEST_F(TimerTest, RunsOneIntervalAfterStartAndThenOncePerIntervalPlusRunTime) {
    static constexpr int kInterval = 30;
    static constexpr int kRunTime = 20;
    auto timer = CreateTimer("T");
    const auto start = Clock::now();
    ASSERT_TRUE(timer->timer_start(
        [this] {
            runs.Add();
            std::this_thread::sleep_for(milliseconds(kRunTime));
        },
        kInterval));
    ASSERT_TRUE(WaitUntil([this] { return runs.Count() >= 3; }));
    timer->timer_stop();
    const auto times = runs.Times();
    // The first run comes no sooner than one interval after start, not at once.
    EXPECT_GE(times[0] - start, milliseconds(kInterval));
    for (std::size_t i = 1; i < times.size(); ++i) {
        // Each gap is at least 30 + 20 = 50 ms. The next wait therefore starts only after the
        // callback returns, not on a fixed schedule.
        EXPECT_GE(times[i] - times[i - 1], milliseconds(kInterval + kRunTime));
    }
}

TEST_F(TimerTest, StopDuringTheCallbackWaitsForItAndWritesNoStoppedLine) {
    auto timer = CreateTimer("T");
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<bool> finished{false};
    std::atomic<int> calls{0};
    ASSERT_TRUE(timer->timer_start(
        [&] {
            // Only the first call blocks, and any later call returns at once, so `calls` shows
            // whether another run happened.
            if (calls++ == 0) {
                entered.set_value();
                released.wait();
                finished = true;
            }
        },
        1));
    entered.get_future().wait();
    // Stop runs on another thread because it is expected to block while the callback is held.
    auto stopping = std::async(std::launch::async, [&] { return timer->timer_stop(); });
    // Still pending after 50 ms shows that stop waits for the running callback.
    EXPECT_EQ(stopping.wait_for(milliseconds(50)), std::future_status::timeout);
    release.set_value();
    EXPECT_TRUE(stopping.get());
    EXPECT_TRUE(finished);
    EXPECT_EQ(calls.load(), 1);
    // Unlike a stop during the wait, a stop that lands during the callback writes no Stopped line.
    EXPECT_EQ(capture.sink->Count("Stopped T"), 0u);
    EXPECT_EQ(capture.sink->Count("Deleted thread T"), 1u);
}

TEST_F(TimerTest, StartingARunningTimerReplacesItsThread) {
    auto timer = CreateTimer("T");
    const auto before = Thread::GetCount();
    ASSERT_TRUE(timer->timer_start([] {}, 10000));
    // The first four expected lines show the old thread stopped and deleted before the new one is
    // created. The live count rises by only one.
    ASSERT_TRUE(timer->timer_start([this] { runs.Add(); }, 1));
    EXPECT_TRUE(timer->is_running());
    EXPECT_EQ(Thread::GetCount(), before + 1);
    ASSERT_TRUE(WaitUntil([this] { return runs.Count() >= 1; }));
    timer->timer_stop();
    const auto lines = capture.sink->Lines();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 4),
              (std::vector<std::string>{"info Created thread T", "info Stopped T", "info Deleted thread T",
                                        "info Created thread T"}));
}

TEST_F(TimerTest, StopOfANeverStartedTimerDoesNothing) {
    // Built directly and never started, so no thread exists to stop.
    TimerImpl timer("T");
    EXPECT_TRUE(timer.timer_stop());
    EXPECT_FALSE(timer.is_running());
    EXPECT_TRUE(capture.sink->Lines().empty());
}

TEST_F(TimerTest, FiniteTimerRunsItsCountAndEndsByItself) {
    auto timer = CreateFiniteTimer("F", 3);
    ASSERT_TRUE(timer->timer_start([this] { runs.Add(); }, 20));
    ASSERT_TRUE(WaitUntil([&] { return !timer->is_running(); }));
    EXPECT_EQ(runs.Count(), 3u);
    const auto times = runs.Times();
    EXPECT_GE(times[1] - times[0], milliseconds(20));
    EXPECT_GE(times[2] - times[1], milliseconds(20));
    // The ended thread is still held until the next stop.
    EXPECT_EQ(capture.sink->Count("Deleted thread F"), 0u);
    // The thread ended on its own, so this stop only deletes it and logs no Stopped line.
    EXPECT_TRUE(timer->timer_stop());
    EXPECT_EQ(capture.sink->Count("Deleted thread F"), 1u);
    EXPECT_EQ(capture.sink->Count("Stopped F"), 0u);

    // A new start counts from 0 again.
    ASSERT_TRUE(timer->timer_start([this] { runs.Add(); }, 1));
    ASSERT_TRUE(WaitUntil([&] { return !timer->is_running(); }));
    // 6 = 3 runs earlier + 3 new ones, which shows the count restarted from 0.
    EXPECT_EQ(runs.Count(), 6u);
}

TEST_F(TimerTest, FiniteTimerWithCountZeroDoesNotStart) {
    TimerImpl timer("F", 0);
    // A count of 0 is rejected at start with an error line, and no thread is created.
    EXPECT_FALSE(timer.timer_start([this] { runs.Add(); }, 1));
    EXPECT_FALSE(timer.is_running());
    EXPECT_EQ(capture.sink->Lines(), std::vector<std::string>{"error Wrong count of executions for finite timer!"});
}

TEST_F(TimerTest, IntervalZeroRunsBackToBack) {
    auto timer = CreateTimer("Z");
    ASSERT_TRUE(timer->timer_start([this] { runs.Add(); }, 0));
    // Reaching 1000 runs before WaitUntil gives up shows that an interval of 0 adds no wait
    // between runs.
    ASSERT_TRUE(WaitUntil([this] { return runs.Count() >= 1000; }));
    timer->timer_stop();
    EXPECT_EQ(capture.sink->Count("Stopped Z"), 0u);
}

TEST_F(TimerTest, DestroyingARunningTimerStopsAndJoinsIt) {
    const auto before = Thread::GetCount();
    {
        auto timer = CreateTimer("D");
        ASSERT_TRUE(timer->timer_start([this] { runs.Add(); }, 1));
        ASSERT_TRUE(WaitUntil([this] { return runs.Count() >= 1; }));
    }
    // Destruction stopped and joined the thread: the live count is back, and no runs are added in
    // the next 20 ms.
    EXPECT_EQ(Thread::GetCount(), before);
    const auto count = runs.Count();
    std::this_thread::sleep_for(milliseconds(20));
    EXPECT_EQ(runs.Count(), count);
    EXPECT_EQ(capture.sink->Count("Deleted thread D"), 1u);
}

}  // namespace
