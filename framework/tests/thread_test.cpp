/*
 * Tests the thread helpers through their logged output. CallGuarded should turn any exception into
 * an error line and a false result. A Thread should log its creation and deletion, keep a
 * process-wide live count, and log rather than crash on a second Detach or a Join from its own
 * thread. SleepMilliseconds should split a count into seconds and nanoseconds and resume after
 * EINTR. Each test first installs a ScopedCapture so the lines written during it can be compared.
 * The sleep tests inject a fake nanosleep through SleepMillisecondsUsing, or send real signals to
 * the sleeping thread.
 */
#include "framework/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <vector>

#include "test_support/log_recorder.h"

using namespace framework;
using Clock = std::chrono::steady_clock;

namespace {

TEST(CallGuarded, CatchesAndLogsEveryException) {
    struct Case {
        std::function<void()> action;
        bool result;
        std::vector<std::string> lines;
    };
    // A normal return gives true and no line. Exceptions derived from std::exception log their
    // what() text. A thrown int has no message, so only "Unknown Exception" is expected.
    const std::vector<Case> cases = {
        {[] {}, true, {}},
        {[] { throw std::runtime_error("boom"); }, false, {"error Label -> Exception: boom"}},
        {[] { throw std::logic_error("logic"); }, false, {"error Label -> Exception: logic"}},
        {[] { throw 42; }, false, {"error Label -> Unknown Exception"}},
    };
    for (const auto& c : cases) {
        // A fresh capture for each case keeps each case's lines apart from the previous case's.
        test_support::ScopedCapture capture;
        EXPECT_EQ(CallGuarded("Label", c.action), c.result);
        EXPECT_EQ(capture.sink->Lines(), c.lines);
    }
}

TEST(Thread, LogsCreationAndDeletionAndCountsLiveThreads) {
    test_support::ScopedCapture capture;
    // GetCount is a process-wide static, so the test checks the change from this starting value
    // rather than an absolute number.
    const auto before = Thread::GetCount();
    std::atomic<bool> ran{false};
    {
        Thread thread("worker", [&ran] { ran = true; });
        EXPECT_EQ(Thread::GetCount(), before + 1);
        thread.Join();
        EXPECT_TRUE(ran);
        // The line list checked below has no extra entry, so a repeated Join must log nothing.
        thread.Join();  // no longer joinable: nothing happens
    }
    EXPECT_EQ(Thread::GetCount(), before);
    EXPECT_EQ(capture.sink->Lines(),
              (std::vector<std::string>{"info Created thread worker", "info Deleted thread worker"}));
}

TEST(Thread, SecondDetachIsCaughtAndLogged) {
    test_support::ScopedCapture capture;
    {
        Thread thread("detached", [] {});
        thread.Detach();
        // The second Detach is expected to be caught inside the wrapper and logged exactly once
        // under the Thread::Detach label, while destruction still logs one deletion.
        thread.Detach();
    }
    EXPECT_EQ(capture.sink->Count("error Thread::Detach -> Exception: "), 1u);
    EXPECT_EQ(capture.sink->Count("Deleted thread detached"), 1u);
}

// A thread that destroys its own wrapper cannot join itself; the failure is
// logged and the process goes on instead of ending in std::terminate.
TEST(Thread, WrapperDestroyedOnItsOwnThreadDoesNotEndTheProcess) {
    test_support::ScopedCapture capture;
    std::unique_ptr<Thread> thread;
    std::mutex mutex;
    std::atomic<bool> done{false};
    {
        // Holding the lock while the result of make_unique is stored means the new thread's inner
        // lock cannot move `thread` out before it has been assigned.
        std::lock_guard<std::mutex> lock(mutex);
        thread = std::make_unique<Thread>("self", [&] {
            std::unique_ptr<Thread> self;
            {
                std::lock_guard<std::mutex> inner(mutex);
                self = std::move(thread);
            }
            // Joining from the thread itself is expected to produce exactly one logged Join error
            // instead of ending the process.
            self->Join();
            // Destroying the wrapper here runs its destructor on the very thread it wraps.
            self.reset();
            done = true;
        });
    }
    // Polling against a deadline makes a hang fail the test rather than block it.
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (!done && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(done);
    EXPECT_EQ(capture.sink->Count("error Thread::Join -> Exception: "), 1u);
    EXPECT_EQ(capture.sink->Count("Deleted thread self"), 1u);
}

// nanosleep stand-in: records each request and fails with EINTR while
// interruptions are left, reporting a remainder.
struct FakeNanosleep {
    static std::vector<timespec> requests;
    static int interruptions;
    static int Call(const timespec* request, timespec* remaining) {
        requests.push_back(*request);
        if (interruptions > 0) {
            --interruptions;
            remaining->tv_sec = 0;
            // The remainder grows with the call count: 1000 ns after the first request and 2000 ns
            // after the second. This lets the test see that each retry uses the latest remainder.
            remaining->tv_nsec = 1000 * static_cast<long>(requests.size());
            errno = EINTR;
            return -1;
        }
        return 0;
    }
};
std::vector<timespec> FakeNanosleep::requests;
int FakeNanosleep::interruptions = 0;

TEST(SleepMilliseconds, SplitsTheCountAndResumesWithTheRemainderAfterEintr) {
    struct Case {
        std::int64_t milliseconds;
        int interruptions;
        std::vector<std::pair<time_t, long>> requests;
    };
    // For 1500 ms the single request is {1, 500000000}. For 2000 ms with two interruptions the
    // requests are {2, 0}, then {0, 1000}, then {0, 2000}, and the third call succeeds. Zero and
    // negative counts make no call.
    const std::vector<Case> cases = {
        {0, 0, {}},
        {-5, 0, {}},
        {1500, 0, {{1, 500000000}}},
        {999, 0, {{0, 999000000}}},
        {2000, 2, {{2, 0}, {0, 1000}, {0, 2000}}},
    };
    for (const auto& c : cases) {
        // The fake keeps its state in statics, so each case resets it.
        FakeNanosleep::requests.clear();
        FakeNanosleep::interruptions = c.interruptions;
        SleepMillisecondsUsing(c.milliseconds, &FakeNanosleep::Call);
        std::vector<std::pair<time_t, long>> seen;
        seen.reserve(FakeNanosleep::requests.size());
        for (const auto& r : FakeNanosleep::requests) {
            seen.emplace_back(r.tv_sec, r.tv_nsec);
        }
        EXPECT_EQ(seen, c.requests) << c.milliseconds;
    }
}

void IgnoreSignal(int) {}

TEST(SleepMilliseconds, ASignalDoesNotShortenTheSleep) {
    struct sigaction action {};
    action.sa_handler = &IgnoreSignal;  // no SA_RESTART: nanosleep fails with EINTR
    struct sigaction previous {};
    // The previous action is saved so it can be restored once the test ends.
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
    const pthread_t sleeper = ::pthread_self();
    // Five signals 20 ms apart arrive around 100 ms, well inside the 200 ms sleep, so each one
    // interrupts it.
    std::thread interrupter([sleeper] {
        for (int i = 0; i < 5; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ::pthread_kill(sleeper, SIGUSR1);
        }
    });
    const auto start = Clock::now();
    SleepMilliseconds(200);
    const auto elapsed = Clock::now() - start;
    interrupter.join();
    ::sigaction(SIGUSR1, &previous, nullptr);
    // Reaching the full 200 ms shows the sleep resumed after every EINTR.
    EXPECT_GE(elapsed, std::chrono::milliseconds(200));
}

}  // namespace
