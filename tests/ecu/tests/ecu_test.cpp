// The ECU library as the soak test, the benchmarks and the show use it: a
// monitor under the platform's restart, and every fault of the services
// injected and cleared against the monitor that watches the service.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "ecu/monitor.h"
#include "ecu/services.h"
#include "linkcheck/vm_role.h"
#include "test_support/private_mounts.h"
#include "test_support/process.h"
#include "test_support/temp_dir.h"
#include "test_support/wait.h"

namespace {

using namespace std::chrono_literals;
using ecu::Tail;

// Only against a hang: a starved start, detection or stop takes seconds.
constexpr auto kBound = 60s;
constexpr auto kRestartDelay = 200ms;

// Polls the monitor until `done` holds; the ends it saw meanwhile.
template <typename Done>
bool PollUntil(ecu::SupervisedMonitor& monitor, std::vector<ecu::ExitEvent>& ends, Done done) {
    return test_support::WaitUntil(
        [&] {
            for (auto& event : monitor.Poll()) {
                ends.push_back(std::move(event));
            }
            return done();
        },
        kBound, 10ms);
}

bool Contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::string Joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) {
        text += line + "\n";
    }
    return text;
}

// How an instance of the test monitor ends: its service fails (exit line,
// status 0), or it is killed.  The platform starts it again either way.
struct EndCase {
    const char* name;
    bool killed;
};

void PrintTo(const EndCase& c, std::ostream* out) { *out << c.name; }

class SupervisedMonitorEnd : public ::testing::TestWithParam<EndCase> {};

TEST_P(SupervisedMonitorEnd, IsJournalledAndRestartedAfterTheDelay) {
    const EndCase& c = GetParam();
    test_support::TempDir dir("ecu-monitor");
    const std::string alive = dir.File("alive");
    test_support::WriteFile(alive, "");
    ecu::MonitorSetup setup;
    setup.name = "testmonitor";
    setup.program = TESTMONITOR_PATH;
    setup.container = "test-container";
    setup.retry = 1;
    setup.interval_ms = 100;
    setup.env = {{"TESTMONITOR_ALIVE_FILE", alive}, test_support::TsanOptionsWithoutExitPause()};
    std::mutex mutex;
    std::vector<std::string> journal;
    auto journalled = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return journal;
    };
    ecu::SupervisedMonitor monitor(setup, kRestartDelay);
    monitor.SetJournal([&](const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex);
        journal.push_back(line);
    });
    monitor.Start();
    const pid_t first = monitor.pid();
    std::vector<ecu::ExitEvent> ends;
    ASSERT_TRUE(PollUntil(monitor, ends, [&] { return monitor.Healthy(); })) << Tail(*monitor.process());

    if (c.killed) {
        ASSERT_EQ(::kill(first, SIGKILL), 0);
    } else {
        ::unlink(alive.c_str());
    }
    ASSERT_TRUE(PollUntil(monitor, ends, [&] { return !ends.empty(); }));
    const ecu::ExitEvent& end = ends.front();
    EXPECT_EQ(end.pid, first);
    EXPECT_EQ(end.instance, 1);
    EXPECT_FALSE(end.hung);
    if (c.killed) {
        EXPECT_TRUE(!end.status.exited && end.status.signal == SIGKILL) << test_support::Describe(end.status);
        EXPECT_TRUE(
            Contains(journalled(), "testmonitor: main process " + std::to_string(first) + " exited, status=137"))
            << Joined(journalled());
    } else {
        EXPECT_TRUE(end.status.exited && end.status.code == 0) << test_support::Describe(end.status);
        EXPECT_TRUE(end.exit_line) << Tail(end.lines);
        EXPECT_TRUE(Contains(journalled(), "testmonitor: main process " + std::to_string(first) + " exited, status=0"))
            << Joined(journalled());
        test_support::WriteFile(alive, "");
    }
    // No new instance before the delay: the end was seen at most a poll
    // after it happened.
    const auto ended = ecu::Clock::now();
    ASSERT_TRUE(PollUntil(monitor, ends, [&] { return monitor.pid() > 0; }));
    EXPECT_GE(ecu::Clock::now() - ended, kRestartDelay - 20ms);
    const pid_t second = monitor.pid();
    EXPECT_NE(second, first);
    EXPECT_EQ(monitor.instance(), 2);
    EXPECT_EQ(monitor.restarts(), 1);
    ASSERT_TRUE(PollUntil(monitor, ends, [&] { return monitor.Healthy(); })) << Tail(*monitor.process());
    const auto lines = journalled();
    const std::vector<std::string> expected{
        "testmonitor: started, pid " + std::to_string(first),
        "testmonitor: scheduled restart (Restart=always)",
        "testmonitor: started, pid " + std::to_string(second),
    };
    for (const auto& line : expected) {
        EXPECT_TRUE(Contains(lines, line)) << line << " missing in:\n" << Joined(lines);
    }

    // A stop ends the instance in order, and the platform starts no other.
    const auto stopped = monitor.Stop(kBound);
    ASSERT_TRUE(stopped.has_value());
    EXPECT_FALSE(stopped->hung);
    EXPECT_TRUE(stopped->status.exited && stopped->status.code == 0) << test_support::Describe(stopped->status);
    EXPECT_TRUE(monitor.Poll().empty());
    EXPECT_EQ(monitor.pid(), -1);
    EXPECT_FALSE(monitor.Stop(kBound).has_value());
}

const EndCase kEndCases[] = {{"ServiceFails", false}, {"Killed", true}};

INSTANTIATE_TEST_SUITE_P(Ends, SupervisedMonitorEnd, ::testing::ValuesIn(kEndCases),
                         [](const ::testing::TestParamInfo<EndCase>& test) { return test.param.name; });

// A fault of a service and the monitor that must report it.
struct FaultCase {
    const char* name;
    ecu::Fault fault;
    const ecu::MonitorProgram* program;
    const char* host;  // tessary's VM
};

void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }

class ServicesFault : public ::testing::TestWithParam<FaultCase> {
protected:
    // The monitors' remote logging looks for vantreld at its fixed path:
    // none in this test's private mounts.
    static void SetUpTestSuite() { test_support::EnterPrivateMounts(); }
};

TEST_P(ServicesFault, IsReportedByItsMonitorAndClearedForTheNextInstance) {
    const FaultCase& c = GetParam();
    ecu::Services services;
    services.StartAll();
    ecu::MonitorSetup setup;
    setup.name = c.program->name;
    setup.program = c.program->path;
    setup.container = c.program->container;
    setup.host = c.host;
    setup.retry = 1;
    setup.interval_ms = 200;
    setup.env = services.environment();
    setup.env.push_back(test_support::TsanOptionsWithoutExitPause());
    ecu::SupervisedMonitor monitor(setup, kRestartDelay);
    monitor.Start();
    std::vector<ecu::ExitEvent> ends;
    ASSERT_TRUE(PollUntil(monitor, ends, [&] { return monitor.Healthy(); })) << Tail(*monitor.process());

    // Only the ends from the fault on count: a starved start may have ended
    // an instance before this one became healthy.
    ends.clear();
    std::string error;
    std::string action;
    ASSERT_TRUE(services.Inject(c.fault, error, &action)) << error;
    EXPECT_FALSE(action.empty());
    ASSERT_TRUE(PollUntil(monitor, ends, [&] { return !ends.empty(); }));
    const ecu::ExitEvent& end = ends.front();
    EXPECT_TRUE(end.status.exited && end.status.code == 0) << test_support::Describe(end.status);
    EXPECT_TRUE(end.exit_line) << Tail(end.lines);

    action.clear();
    ASSERT_TRUE(services.Clear(c.fault, error, &action)) << error;
    EXPECT_FALSE(action.empty());
    // The next instance, or one after it when an instance started while the
    // fault lasted, is healthy again.
    ASSERT_TRUE(PollUntil(monitor, ends, [&] { return monitor.Healthy(); }))
        << (monitor.process() != nullptr ? Tail(*monitor.process()) : std::string("not running"));
    EXPECT_GE(monitor.instance(), 2);
    if (c.fault == ecu::Fault::storage_changed || c.fault == ecu::Fault::storage_removed) {
        EXPECT_EQ(services.StoredValue(), std::to_string(PERSISTENCY_REFERENCE_VALUE));
    }
    monitor.Stop(kBound);
}

const FaultCase kFaultCases[] = {
    {"UcmSilent", ecu::Fault::ucm_silent, &ecu::kBrelvin, ""},
    {"UcmFails", ecu::Fault::ucm_fail, &ecu::kBrelvin, ""},
    {"UcmStopsOffering", ecu::Fault::ucm_stop_offer, &ecu::kBrelvin, ""},
    {"DmStopsOffering", ecu::Fault::dm_stop_offer, &ecu::kQuorrel, ""},
    {"DmSilent", ecu::Fault::dm_silent, &ecu::kQuorrel, ""},
    {"DmKilled", ecu::Fault::dm_kill, &ecu::kQuorrel, ""},
    {"StoredValueChanged", ecu::Fault::storage_changed, &ecu::kHalvane, ""},
    {"StorageRemoved", ecu::Fault::storage_removed, &ecu::kHalvane, ""},
    {"RouterKilled", ecu::Fault::router_kill, &ecu::kTessary, linkcheck::kHousekeepingHostName},
};

INSTANTIATE_TEST_SUITE_P(Faults, ServicesFault, ::testing::ValuesIn(kFaultCases),
                         [](const ::testing::TestParamInfo<FaultCase>& test) { return test.param.name; });

}  // namespace
