/*
 * Tests the monitor entry points: the process-wide stop flag and its polling wait, the guard that
 * registers SIGINT and SIGTERM handlers through a looked-up registry, RunMonitoring's start, wait
 * and stop sequence, and RunMonitorProgram's handling of start-up failures. The stop flag cannot
 * be cleared, so every test that sets it runs its body in a child process through
 * EXPECT_IN_OWN_PROCESS, and the child reports its gtest failures through its exit status. Each
 * test installs a LogRecorder and compares the captured lines, each prefixed with its level, in
 * order.
 */
#include "framework/monitor_main.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

#include "test_support/log_recorder.h"

namespace framework {
namespace {

using test_support::LogRecorder;

// The stop flag is process-wide and never cleared, so every test that sets
// it runs in a fresh process of its own.
class StopFlag : public ::testing::Test {
protected:
    // The threadsafe style starts each child by re-running the test binary instead of forking the
    // current process, so a child begins from a fresh process image and not from a copy of the
    // parent.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Runs the statement in a gtest death-test child that exits with 0 only when no expectation inside
// it failed. The parent's ExitedWithCode(0) then turns any failure in the child into a failure of
// the test, and the empty regex accepts any stderr output.
#define EXPECT_IN_OWN_PROCESS(statement)                      \
    EXPECT_EXIT(                                              \
        {                                                     \
            statement;                                        \
            std::exit(::testing::Test::HasFailure() ? 1 : 0); \
        },                                                    \
        ::testing::ExitedWithCode(0), "")

TEST_F(StopFlag, WaitingPollsEvery500MsUntilAStopIsRequested) {
    // The callback requests the stop on its third call, so the wait must check the flag after each
    // sleep and return with exactly three 500 ms entries. The last call shows that a wait begun
    // with the flag already set returns without sleeping.
    EXPECT_IN_OWN_PROCESS({
        EXPECT_FALSE(IsStopRequested());
        std::vector<std::int64_t> sleeps;
        WaitForStopRequest([&](std::int64_t ms) {
            sleeps.push_back(ms);
            if (sleeps.size() == 3) {
                RequestStop();
            }
        });
        EXPECT_EQ(sleeps, (std::vector<std::int64_t>{500, 500, 500}));
        EXPECT_TRUE(IsStopRequested());
        WaitForStopRequest([](std::int64_t) { ADD_FAILURE() << "slept although a stop was requested"; });
    });
}

// Records every register and unregister call in order and answers each with `accept`. It keeps the
// registered handlers so a test can invoke them as if the signal had arrived.
class FakeRegistry : public SystemCallAPICommon {
public:
    bool RegisterSigTermHandler(std::function<void()> handler) override {
        calls.push_back("register TERM");
        term = std::move(handler);
        return accept;
    }
    bool UnregisterSigTermHandler(std::function<void()>) override {
        calls.push_back("unregister TERM");
        return accept;
    }
    bool RegisterSigIntHandler(std::function<void()> handler) override {
        calls.push_back("register INT");
        interrupt = std::move(handler);
        return accept;
    }
    bool UnregisterSigIntHandler(std::function<void()>) override {
        calls.push_back("unregister INT");
        return accept;
    }
    std::string GetHostName() override { return {}; }

    bool accept = true;
    std::vector<std::string> calls;
    std::function<void()> term;
    std::function<void()> interrupt;
};

// With every call refused, the test expects the registry lookup to run once at construction and
// once at destruction. It expects INT then TERM on registration and the reverse on unregistration,
// one error line per refusal, and no exception.
TEST(StopSignalGuardTest, RefusedRegistrationsAreLoggedInOrderAndStartUpGoesOn) {
    auto log = LogRecorder::Install();
    auto registry = std::make_shared<FakeRegistry>();
    registry->accept = false;
    int lookups = 0;
    {
        StopSignalGuard guard([&] {
            ++lookups;
            return registry;
        });
        // A use count of 1 shows the guard kept no copy of the shared_ptr the lookup returned.
        EXPECT_EQ(registry.use_count(), 1) << "the guard keeps the function, not the registry";
    }
    EXPECT_EQ(lookups, 2);
    EXPECT_EQ(registry->calls,
              (std::vector<std::string>{"register INT", "register TERM", "unregister TERM", "unregister INT"}));
    EXPECT_EQ(log->Lines(),
              (std::vector<std::string>{"error Could not register for SIG_INT", "error Could not register for SIG_TERM",
                                        "error Could not un-register for SIG_TERM",
                                        "error Could not un-register for SIG_INT"}));
}

// Each variant gets its own process because either handler sets the process-wide flag. Accepted
// registrations are expected to log nothing.
TEST_F(StopFlag, BothRegisteredHandlersRequestTheStop) {
    for (const bool viaTerm : {true, false}) {
        EXPECT_IN_OWN_PROCESS({
            auto log = LogRecorder::Install();
            auto registry = std::make_shared<FakeRegistry>();
            StopSignalGuard guard([&] { return registry; });
            EXPECT_TRUE(log->Lines().empty());
            EXPECT_FALSE(IsStopRequested());
            (viaTerm ? registry->term : registry->interrupt)();
            EXPECT_TRUE(IsStopRequested());
        });
    }
}

// Logs its Start and Stop so the test can see where they fall among RunMonitoring's own lines.
class ScriptedHandler : public ReactionHandler {
public:
    void OnFastShutDownState(bool) override {}
    void Start() override { InfoLog() << "handler start"; }
    void Stop() override { InfoLog() << "handler stop"; }
};

// Another thread requests the stop 50 ms in while RunMonitoring waits. The 1500 ms bound allows
// the first 500 ms poll plus scheduling delay, but not an indefinite wait.
TEST_F(StopFlag, RunMonitoringStartsWaitsForTheStopAndStops) {
    EXPECT_IN_OWN_PROCESS({
        auto log = LogRecorder::Install();
        std::thread requester([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            RequestStop();
        });
        const auto start = std::chrono::steady_clock::now();
        RunMonitoring(std::make_shared<ScriptedHandler>());
        const auto took = std::chrono::steady_clock::now() - start;
        requester.join();
        EXPECT_LT(took, std::chrono::milliseconds(1500));
        EXPECT_EQ(log->Lines(), (std::vector<std::string>{"info Start monitoring...", "info handler start",
                                                          "info Started monitoring.", "info Stop monitoring...",
                                                          "info handler stop", "info Stopped monitoring."}));
    });
}

// The optional second argument is expected to run after "Stop monitoring..." and before the
// handler's Stop.
TEST_F(StopFlag, WhatRunsBeforeTheStopRunsAfterTheStopLineAndBeforeTheHandlerStops) {
    EXPECT_IN_OWN_PROCESS({
        auto log = LogRecorder::Install();
        RequestStop();
        RunMonitoring(std::make_shared<ScriptedHandler>(), [] { InfoLog() << "service calls ended"; });
        EXPECT_EQ(log->Lines(), (std::vector<std::string>{"info Start monitoring...", "info handler start",
                                                          "info Started monitoring.", "info Stop monitoring...",
                                                          "info service calls ended", "info handler stop",
                                                          "info Stopped monitoring."}));
    });
}

// The flag is already set before the call, so finishing under 400 ms shows no 500 ms sleep
// happened. The two "handler" lines show the handler was still started and stopped.
TEST_F(StopFlag, AStopRequestedDuringStartUpStartsAndStopsAtOnce) {
    EXPECT_IN_OWN_PROCESS({
        auto log = LogRecorder::Install();
        RequestStop();
        const auto start = std::chrono::steady_clock::now();
        RunMonitoring(std::make_shared<ScriptedHandler>());
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
        EXPECT_EQ(log->Count("handler"), 2U);
    });
}

}  // namespace
}  // namespace framework

namespace framework {
namespace {

// Failures during start-up end the program with status 1 and an error line;
// the runtime object is still released last.
class StartUpFailure : public StopFlag {};

// Builds a program description whose other fields are fixed, so only the factory and the runtime
// function vary between tests. The final field is null.
MonitorProgram ProgramWith(ObservableFactory factory, std::function<std::shared_ptr<void>()> runtime) {
    return MonitorProgram{"TEST", "startup-test", 100U, 1U, "test-container", std::move(factory), std::move(runtime),
                          nullptr};
}

// Writes to stderr when created and destroyed, so the death test's regex can check that the
// runtime exists before the failure lines and is released after them.
std::shared_ptr<void> TracedRuntime() {
    struct Runtime {
        Runtime() { std::fputs("runtime created\n", stderr); }
        ~Runtime() { std::fputs("runtime destroyed\n", stderr); }
    };
    return std::make_shared<Runtime>();
}

// Passes only the program name, with argv null-terminated as main receives it.
int RunWithoutArguments(const MonitorProgram& program) {
    char name[] = "startup-test";
    char* argv[] = {name, nullptr};
    return RunMonitorProgram(1, argv, program);
}

// A factory that always throws; its message is expected at the end of the "unexpected failure"
// line.
std::shared_ptr<Observable> UnreachableService(ObservableListener&, const ConfigurationData&,
                                               const std::shared_ptr<SystemCallAPI>&) {
    throw std::runtime_error("service unreachable");
}

std::shared_ptr<void> FailingRuntime() { throw std::runtime_error("no COM"); }

// The test expects status 1 and, in this order, the runtime creation, the configuration error, the
// failure message, the runtime destruction, and then the APP_INSTANCE_ID value that the regex
// requires to read startup-test. std::_Exit skips atexit handlers and static destructors, so the
// child's status is exactly the value RunMonitorProgram returned.
TEST_F(StartUpFailure, AFailingFactoryIsLoggedAndGivesStatusOne) {
    EXPECT_EXIT(
        {
            const int status = RunWithoutArguments(ProgramWith(UnreachableService, TracedRuntime));
            std::fputs(std::getenv("APP_INSTANCE_ID"), stderr);
            std::_Exit(status);
        },
        ::testing::ExitedWithCode(1),
        ::testing::ContainsRegex("runtime created\n(.|\n)*no valid configuration for test-container found(.|\n)*"
                                 "Monitor ended by an unexpected failure: service unreachable\n"
                                 "(.|\n)*runtime destroyed\nstartup-test"));
}

// When the runtime function throws, the test expects status 1 and an error line that starts with
// the program name.
TEST_F(StartUpFailure, AFailingRuntimeObjectGivesStatusOne) {
    EXPECT_EXIT(std::_Exit(RunWithoutArguments(ProgramWith(nullptr, FailingRuntime))), ::testing::ExitedWithCode(1),
                "startup-test: service-communication runtime failed: no COM");
}

}  // namespace
}  // namespace framework
