/*
 * Tests TimeDrivenObservable, which runs a check on one timer and an evaluation on another and
 * reports changes of liveness to a listener. Most tests replace both timers with ManualTimer
 * instances that the test fires itself, and replace the clock with a settable time and a sleep
 * recorder, so each evaluation runs synchronously at a chosen elapsed time. The tests expect each
 * evaluation to classify the time since the last successful check as a success, a failure or a
 * clock jump. Failures are counted against the retry setting, and a report goes out only when that
 * count is exceeded and the state has changed. One final test uses real timers to bound the delay
 * before a report.
 */
#include "framework/observable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "test_support/log_recorder.h"
#include "test_support/recording_listener.h"

namespace framework {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using test_support::LogRecorder;
using TimePoint = std::chrono::steady_clock::time_point;

// A timer that never runs by itself: the test fires its callback.
class ManualTimer : public ITimer {
public:
    // Writes "start <name>" and "stop <name>" into the test's shared event list, so the order of
    // timer calls across both timers can be compared in one sequence.
    ManualTimer(std::string name, std::vector<std::string>& events) : m_name(std::move(name)), m_events(events) {}
    bool timer_start(std::function<void()> callback, unsigned int interval) override {
        m_events.push_back("start " + m_name);
        m_callback = std::move(callback);
        m_interval = interval;
        // The running state follows startResult, so a refused start leaves the timer reporting
        // that it is not running.
        m_running = startResult;
        return startResult;
    }
    bool timer_stop() override {
        m_events.push_back("stop " + m_name);
        // Stopping always clears the running state, even when the stop is made to report failure.
        m_running = false;
        return stopResult;
    }
    bool is_running() override { return m_running; }
    // Runs the stored callback synchronously on the test's thread, so everything the callback does
    // has finished when Fire returns.
    void Fire() { m_callback(); }

    bool startResult = true;
    bool stopResult = true;
    unsigned int m_interval = 0;

private:
    std::string m_name;
    std::vector<std::string>& m_events;
    std::function<void()> m_callback;
    bool m_running = false;
};

using test_support::RecordingListener;

// CheckAPI returns whatever checkResult holds at the moment the check timer fires, and ConnectAPI
// records "connect" among the timer events. The destructor stops the timers while this derived
// object still exists.
class SteeredObservable : public TimeDrivenObservable {
public:
    SteeredObservable(ObservableListener& listener, const ConfigurationData& config, const TimerFactory& timers,
                      ObservableClock clock, std::vector<std::string>& events)
        : TimeDrivenObservable(listener, config, nullptr, timers, std::move(clock)), m_events(events) {}
    ~SteeredObservable() override { StopTimers(); }
    bool CheckAPI() override { return checkResult; }
    void ConnectAPI() override { m_events.push_back("connect"); }

    bool checkResult = false;

private:
    std::vector<std::string>& m_events;
};

// An observable on manual timers and a manual clock.
class EvaluationTest : public ::testing::Test {
protected:
    // The timer factory stores each timer under the name the observable asks for, so External and
    // Internal can later fetch and fire them. The clock reads m_now and records each requested
    // sleep in milliseconds instead of sleeping.
    void Make(std::uint32_t interval, std::uint32_t retry) {
        ObservableClock clock{[this] { return m_now; }, [this](std::int64_t ms) { sleeps.push_back(ms); }};
        TimerFactory timers = [this](const std::string& name) {
            auto timer = std::make_shared<ManualTimer>(name, events);
            m_timers[name] = timer;
            return timer;
        };
        observable = std::make_unique<SteeredObservable>(listener, ConfigurationData{interval, retry, "svc"}, timers,
                                                         clock, events);
    }
    void Advance(std::chrono::nanoseconds step) { m_now += step; }
    // at() throws if Make was not called or the observable did not request a timer with this name.
    ManualTimer& External() { return *m_timers.at("ExternalTimerFor_svc"); }
    ManualTimer& Internal() { return *m_timers.at("InternalTimerFor_svc"); }
    // One evaluation after `elapsed` more time.
    void EvaluateAfter(std::chrono::nanoseconds elapsed) {
        Advance(elapsed);
        Internal().Fire();
    }
    // One successful check now.
    void CheckSucceeds() {
        // checkResult is true only during this single fire, so every later check fails unless it
        // is set again.
        observable->checkResult = true;
        External().Fire();
        observable->checkResult = false;
    }

    std::shared_ptr<LogRecorder> log = LogRecorder::Install();
    RecordingListener listener;
    std::vector<std::string> events;
    std::vector<std::int64_t> sleeps;
    std::unique_ptr<SteeredObservable> observable;

private:
    // Starting 1000 hours after the clock's epoch gives a now of 3,600,000,000 ms, the value seen
    // in the log lines, and leaves room for the negative steps in the boundary cases.
    TimePoint m_now = TimePoint(std::chrono::hours(1000));
    std::map<std::string, std::shared_ptr<ManualTimer>> m_timers;
};

TEST_F(EvaluationTest, StartConnectsFirstThenStartsCheckAndEvaluationTimersAndStopReversesThem) {
    // The test expects the connect to happen before either timer starts, both timers to get the
    // configured interval, and Stop to stop them in the reverse of their start order.
    Make(250, 2);
    EXPECT_TRUE(observable->IsTimeDriven());
    EXPECT_TRUE(events.empty()) << "nothing may run before Start";
    observable->Start();
    EXPECT_EQ(External().m_interval, 250U);
    EXPECT_EQ(Internal().m_interval, 250U);
    observable->Stop();
    EXPECT_EQ(events, (std::vector<std::string>{"connect", "start ExternalTimerFor_svc", "start InternalTimerFor_svc",
                                                "stop InternalTimerFor_svc", "stop ExternalTimerFor_svc"}));
}

TEST_F(EvaluationTest, TimerFailuresAreLoggedAndTheEvaluationTimerStartsAnyway) {
    // A refused check-timer start and a refused evaluation-timer stop are each expected to log one
    // error while the other calls proceed. The evaluation timer still starts, and calls that
    // succeed log no error.
    Make(100, 0);
    External().startResult = false;
    Internal().stopResult = false;
    observable->Start();
    EXPECT_TRUE(Internal().is_running());
    observable->Stop();
    EXPECT_EQ(log->Count("error TimeDrivenObservable: External timer start failed!"), 1U);
    EXPECT_EQ(log->Count("error TimeDrivenObservable: Internal timer stop failed!"), 1U);
    EXPECT_EQ(log->Count("Internal timer start failed"), 0U);
    EXPECT_EQ(log->Count("External timer stop failed"), 0U);
}

struct BoundaryCase {
    std::uint32_t interval;
    // Nanoseconds between Start, which counts as the last success, and the single evaluation.
    std::int64_t elapsedNs;  // since the last success
    enum Outcome { kSuccess, kFailure, kClockJump } outcome;
};

// Names the case in gtest output; the outcome enum indexes the label array directly.
void PrintTo(const BoundaryCase& c, std::ostream* os) {
    static const char* const kOutcomes[] = {"success", "failure", "jump"};
    *os << "interval " << c.interval << " elapsed " << c.elapsedNs << "ns " << kOutcomes[c.outcome];
}

class EvaluationBoundary : public EvaluationTest, public ::testing::WithParamInterface<BoundaryCase> {};

// Exactly one of the three outcome lines is expected, and none of the outcomes reaches the
// listener with retry 5.
TEST_P(EvaluationBoundary, ClassifiesTheTimeSinceTheLastSuccess) {
    const BoundaryCase& c = GetParam();
    Make(c.interval, 5);
    observable->Start();
    EvaluateAfter(nanoseconds(c.elapsedNs));
    EXPECT_EQ(log->Count("API Check succeeded for svc"), c.outcome == BoundaryCase::kSuccess ? 1U : 0U);
    EXPECT_EQ(log->Count("error API Check failed for svc"), c.outcome == BoundaryCase::kFailure ? 1U : 0U);
    EXPECT_EQ(log->Count("debug Network time got changed from the last check"),
              c.outcome == BoundaryCase::kClockJump ? 1U : 0U);
    if (c.outcome == BoundaryCase::kClockJump) {
        // The jump moved the last success to its own now: the next evaluation
        // measures from there.
        EvaluateAfter(milliseconds(0));
        EXPECT_EQ(log->Count("API Check succeeded for svc"), 1U);
    }
    EXPECT_TRUE(listener.Reports().empty());
}

// Nanoseconds per millisecond.
constexpr std::int64_t kMs = 1000000;

// For interval 1000 the cases put the success limit at 1500 ms inclusive and the jump bound at
// 100000 ms exclusive, with elapsed time truncated to whole milliseconds. Interval 0 makes both
// bounds 0, so 0 ms succeeds and 1 ms is a jump. For interval 42949673 the jump bound is 100 ×
// 42949673 = 4294967300, which wraps modulo 2^32 to 4. So 5 ms counts as a jump although it lies
// far inside the success limit, which shows the jump test comes first.
INSTANTIATE_TEST_SUITE_P(
    Cases, EvaluationBoundary,
    ::testing::Values(BoundaryCase{1000, 1000 * kMs, BoundaryCase::kSuccess},
                      BoundaryCase{1000, 1500 * kMs, BoundaryCase::kSuccess},            // tolerance is inclusive
                      BoundaryCase{1000, 1500 * kMs + kMs - 1, BoundaryCase::kSuccess},  // truncated to 1500 ms
                      BoundaryCase{1000, 1501 * kMs, BoundaryCase::kFailure},
                      BoundaryCase{1000, 100000 * kMs, BoundaryCase::kFailure},  // jump bound is exclusive
                      BoundaryCase{1000, 100001 * kMs, BoundaryCase::kClockJump},
                      BoundaryCase{1000, -kMs / 2, BoundaryCase::kSuccess},  // truncates to 0
                      BoundaryCase{1000, -kMs, BoundaryCase::kClockJump},    // -1 as unsigned
                      BoundaryCase{0, 0, BoundaryCase::kSuccess},            // interval 0: limit 0
                      BoundaryCase{0, kMs, BoundaryCase::kClockJump},
                      BoundaryCase{42949673, 4 * kMs, BoundaryCase::kSuccess},  // limit wraps to 4
                      BoundaryCase{42949673, 5 * kMs, BoundaryCase::kClockJump}));

class RetryCount : public EvaluationTest, public ::testing::WithParamInterface<std::uint32_t> {};

// With failures spaced 2000 ms apart, the test expects failures 0 to retry-1 to be logged as
// "Retry count n" without a report. The next failure is expected to report not-alive, log "Retry
// count <retry>", reconnect once and request one sleep of two intervals.
TEST_P(RetryCount, ReportsNotAliveAtTheFailureAfterRetryTolerated) {
    const std::uint32_t retry = GetParam();
    Make(1000, retry);
    observable->Start();
    // Clearing the events here leaves only what happens after Start, so the reconnect is the
    // single expected entry.
    events.clear();
    for (std::uint32_t failure = 0; failure < retry; ++failure) {
        // 2000 ms lies past the 1500 ms success limit for interval 1000 and below the jump bound,
        // so each call is one failure.
        EvaluateAfter(milliseconds(2000));
        EXPECT_EQ(log->Count("Retry count " + std::to_string(failure)), 1U);
        ASSERT_TRUE(listener.Reports().empty()) << "reported after " << failure + 1 << " failures";
    }
    EvaluateAfter(milliseconds(2000));
    ASSERT_EQ(listener.Reports().size(), 1U);
    EXPECT_EQ(listener.Reports()[0].source, observable.get());
    EXPECT_EQ(listener.Reports()[0].process, "svc");
    EXPECT_EQ(listener.Reports()[0].service, "svc");
    EXPECT_FALSE(listener.Reports()[0].alive);
    EXPECT_TRUE(log->Matching("Retry count ").back().find("Retry count " + std::to_string(retry)) != std::string::npos);
    EXPECT_EQ(log->Count("info Process svc alive: false"), 1U);
    EXPECT_EQ(events, std::vector<std::string>{"connect"}) << "reconnects after the report";
    EXPECT_EQ(sleeps, std::vector<std::int64_t>{2000}) << "pauses two intervals after the report";

    // The count starts again: the next report needs retry + 1 failures again
    // and, the state being unchanged, does not reach the listener.
    for (std::uint32_t failure = 0; failure <= retry; ++failure) {
        EvaluateAfter(milliseconds(2000));
    }
    EXPECT_EQ(log->Count("info Process svc alive: false"), 2U);
    EXPECT_EQ(listener.Reports().size(), 1U);
    EXPECT_EQ(sleeps.size(), 2U);
}

INSTANTIATE_TEST_SUITE_P(Cases, RetryCount, ::testing::Values(0U, 1U, 3U));

TEST_F(EvaluationTest, ASuccessClearsTheFailureCount) {
    // With retry 2, two failures are tolerated, and the success, measured 1000 ms after
    // CheckSucceeds, resets the count. The next two failures are again tolerated without "Retry
    // count 2", and only the third reports.
    Make(1000, 2);
    observable->Start();
    EvaluateAfter(milliseconds(2000));
    EvaluateAfter(milliseconds(2000));  // two failures tolerated so far
    CheckSucceeds();
    EvaluateAfter(milliseconds(1000));  // success
    EvaluateAfter(milliseconds(2000));
    EvaluateAfter(milliseconds(2000));
    EXPECT_TRUE(listener.Reports().empty());
    EXPECT_EQ(log->Count("Retry count 2"), 0U);
    EvaluateAfter(milliseconds(2000));
    EXPECT_EQ(listener.Reports().size(), 1U);
}

TEST_F(EvaluationTest, OnlyChangesOfStateReachTheListener) {
    // With retry 0, each failure reports at once, but only the first not-alive and the return to
    // alive reach the listener. Every evaluation logs its state, giving three alive lines (1000 ms
    // and both successes) and two not-alive lines.
    Make(1000, 0);
    observable->Start();
    EvaluateAfter(milliseconds(1000));  // alive, as at construction: nothing reported
    EvaluateAfter(milliseconds(2000));  // not alive
    EvaluateAfter(milliseconds(3000));  // still not alive
    CheckSucceeds();
    EvaluateAfter(milliseconds(1));  // alive again
    CheckSucceeds();
    EvaluateAfter(milliseconds(1));  // still alive
    ASSERT_EQ(listener.Reports().size(), 2U);
    EXPECT_FALSE(listener.Reports()[0].alive);
    EXPECT_TRUE(listener.Reports()[1].alive);
    EXPECT_EQ(log->Count("info Process svc alive: true"), 3U);
    EXPECT_EQ(log->Count("info Process svc alive: false"), 2U);
}

TEST_F(EvaluationTest, ACheckRecordsItsSuccessOnlyWhenItSucceeds) {
    Make(1000, 5);
    observable->Start();
    Advance(milliseconds(1400));
    // A failed check fired at 1400 ms leaves the last success at Start, so the evaluation at 1600
    // ms fails. After CheckSucceeds, 1500 ms is within the limit again.
    External().Fire();  // fails: nothing recorded
    EvaluateAfter(milliseconds(200));
    EXPECT_EQ(log->Count("API Check failed for svc"), 1U);
    CheckSucceeds();
    EvaluateAfter(milliseconds(1500));
    EXPECT_EQ(log->Count("API Check succeeded for svc"), 1U);
}

TEST_F(EvaluationTest, TheLinesCarryNowAndLastInMilliseconds) {
    Make(1000, 1);
    // Each evaluation logs its outcome line and then its state line, so the failure line sits at
    // index 2.
    observable->Start();  // last = 3,600,000,000 ms
    EvaluateAfter(milliseconds(1200));
    EvaluateAfter(milliseconds(2000));
    EXPECT_EQ(log->Lines().at(0), "info API Check succeeded for svc (now = 3600001200, last = 3600000000).");
    EXPECT_EQ(log->Lines().at(2),
              "error API Check failed for svc (now = 3600003200, last = 3600000000). Retry count 0");
}

TEST_F(EvaluationTest, ADisabledObservableLogsButNeitherRecordsNorReports) {
    // While disabled, the evaluation logs the not-alive state but neither reports it nor stores it
    // as the known state. After Enable, the stored state is still alive, so the next not-alive
    // counts as a change and reaches the listener.
    Make(1000, 0);
    observable->Start();
    observable->Disable();
    EvaluateAfter(milliseconds(2000));
    EXPECT_TRUE(listener.Reports().empty());
    EXPECT_EQ(log->Count("info Process svc alive: false"), 1U);
    observable->Enable();
    EvaluateAfter(milliseconds(2000));  // compared with the state recorded before: alive
    ASSERT_EQ(listener.Reports().size(), 1U);
    EXPECT_FALSE(listener.Reports()[0].alive);
}

TEST_F(EvaluationTest, RestartMeasuresFromTheStartAndKeepsTheFailureCount) {
    // Start resets the last success to its own now, so the hour spent stopped is not counted. The
    // failure count survives Stop and Start: the failure after the second restart logs "Retry
    // count 1" because the failure before it had already logged count 0.
    Make(1000, 2);
    observable->Start();
    EvaluateAfter(milliseconds(2000));  // Retry count 0
    observable->Stop();
    Advance(std::chrono::hours(1));
    observable->Start();
    EvaluateAfter(milliseconds(1000));
    EXPECT_EQ(log->Count("API Check succeeded for svc"), 1U);
    // The success cleared the count; verify a kept count without a success.
    EvaluateAfter(milliseconds(2000));
    observable->Stop();
    observable->Start();
    EvaluateAfter(milliseconds(2000));
    EXPECT_EQ(log->Count("Retry count 1"), 1U);
}

// On real timers: a check that never succeeds is reported within
// (retry + 2) intervals of the start.
TEST(TimeDrivenObservableOnTimers, ReportsAFailingCheckWithinRetryPlusTwoIntervals) {
    // Uses real timers with a 20 ms interval and retry 2. A report needs three failed evaluations,
    // so it cannot arrive in under 60 ms, and it must arrive within the 2000 ms wait.
    auto log = LogRecorder::Install();
    struct Listener : ObservableListener {
        // Called from the timer thread, so the result is kept in an atomic that the test thread
        // reads.
        void OnObservableStateChanged(Observable*, const std::string&, const std::string&, bool alive) override {
            if (!alive) {
                failed = true;
            }
        }
        std::atomic<bool> failed{false};
    } listener;
    struct Failing : TimeDrivenObservable {
        using TimeDrivenObservable::TimeDrivenObservable;
        ~Failing() override { StopTimers(); }
        bool CheckAPI() override {
            ++checks;
            return false;
        }
        void ConnectAPI() override {}
        std::atomic<int> checks{0};
    } observable(listener, ConfigurationData{20, 2, "svc"}, nullptr, CreateTimer);

    const auto start = std::chrono::steady_clock::now();
    observable.Start();
    // WaitFor blocks until a line containing the text is logged or the timeout expires.
    ASSERT_TRUE(log->WaitFor("Process svc alive: false", milliseconds(2000)));
    const auto took = std::chrono::steady_clock::now() - start;
    observable.Stop();
    EXPECT_TRUE(listener.failed);
    EXPECT_GT(observable.checks.load(), 0);
    EXPECT_GE(took, milliseconds(3 * 20));
    EXPECT_EQ(log->Count("Retry count 2"), 1U);
}

}  // namespace
}  // namespace framework
