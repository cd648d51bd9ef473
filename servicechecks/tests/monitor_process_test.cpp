// brelvin and quorrel as processes against their stand-in services, behind a
// private communication daemon: a healthy service, each way the service can
// fail, a service that comes after the monitor, and a stop while the monitor
// still waits for its service.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "ara/ucm/package_management_skeleton.h"
#include "test_support/process.h"
#include "test_support/router_fixture.h"
#include "test_support/standin_service.h"
#include "zn/com/runtime.h"
#include "zn/dm/dem/operation_cycle_skeleton.h"

namespace {

using std::chrono::milliseconds;
using test_support::Process;

constexpr std::uint32_t kRetry = 2;
constexpr std::uint32_t kInterval = 200;
// Room for a loaded machine and the sanitizer builds.
constexpr milliseconds kMargin{3000};
constexpr milliseconds kStartUp{5000};

struct Monitor {
    const char* name;
    const char* application_id;
    const char* program;
    const char* container;
    const char* service_name;
    const char* service;
    std::vector<std::string> service_args;
    const char* waiting;    // a search that found nothing
    const char* connected;  // the proxy exists
    const char* answer;     // debug line of an answered check
    const char* prefix;     // of the check's error lines
    milliseconds pause;     // between two searches
    milliseconds wait;      // the response wait of a failed check
    // Offers the watched interface under the instance id while the result
    // lives: offers of another process than the service.
    std::shared_ptr<void> (*offer)(const std::string& instance);
};

template <typename Skeleton>
std::shared_ptr<void> OfferOf(const std::string& instance) {
    auto skeleton = std::make_shared<Skeleton>(instance);
    skeleton->OfferService();
    return skeleton;
}

void PrintTo(const Monitor& monitor, std::ostream* out) { *out << monitor.name; }

const Monitor kMonitors[] = {
    {"brelvin",
     "BRVN",
     BRELVIN_PATH,
     "ucm-container",
     "ucm_service",
     UCM_SERVICE_PATH,
     {"nav:1.2.0", "maps:3.1"},
     "UCM: Proxy not available...",
     "connected to UCM daemon",
     "Cluster name: maps; Cluster version: 3.1. This cluster includes following executable/s:",
     "UCM: ",
     milliseconds(200),
     milliseconds(2000),
     OfferOf<ara::ucm::skeleton::PackageManagementSkeleton>},
    {"quorrel",
     "QRRL",
     QUORREL_PATH,
     "dm-daemon-container",
     "dm_service",
     DM_SERVICE_PATH,
     {"3"},
     "DM Proxy not available...",
     "connected to DM daemon",
     "Some message from DM: 3",
     "DM: ",
     milliseconds(500),
     milliseconds(1000),
     OfferOf<zn::dm::dem::skeleton::OperationCycleSkeleton>},
};

std::vector<std::pair<std::string, std::string>> Environment() {
    return {{"ARA_LOG_LEVEL", "debug"}, test_support::TsanOptionsWithoutExitPause()};
}

class MonitorProcess {
protected:
    // With the short interval and retry of the tests unless told otherwise.
    void StartMonitor(const Monitor& monitor,
                      std::vector<std::string> args = {std::to_string(kRetry), std::to_string(kInterval)}) {
        test_support::ProcessOptions options;
        options.args = std::move(args);
        options.env = Environment();
        process.emplace(monitor.program, options);
    }

    void StartService(const Monitor& monitor) {
        service = std::make_unique<test_support::Service>(monitor.service_name, monitor.service, router.FifoPath(),
                                                          monitor.service_args, Environment());
    }

    // Waits for the line; the test fails with the output when it does not come.
    std::optional<std::size_t> Expect(const std::string& text, milliseconds timeout = kStartUp, std::size_t from = 0) {
        auto index = process->WaitForLine(text, timeout, from);
        EXPECT_TRUE(index.has_value()) << "no line '" << text << "':\n" << process->Output();
        return index;
    }

    // Waits until `count` checks have succeeded after line `from`.
    void ExpectHealthy(const Monitor& monitor, int count, std::size_t from = 0) {
        const std::string success = std::string("API Check succeeded for ") + monitor.container;
        for (int i = 0; i < count; ++i) {
            const auto index = Expect(success, kStartUp, from);
            ASSERT_TRUE(index.has_value());
            from = *index + 1;
        }
    }

    void ExpectOrderlyStop(milliseconds bound) {
        const auto status = process->WaitForExit(bound);
        ASSERT_TRUE(status.has_value()) << "still running:\n" << process->Output();
        EXPECT_TRUE(status->exited && status->code == 0) << test_support::Describe(*status);
        const auto stopping = Expect("Stop monitoring...", milliseconds(0));
        ASSERT_TRUE(stopping.has_value());
        Expect("Stopped monitoring.", milliseconds(0), *stopping);
        EXPECT_FALSE(process->FindLine("exit.")) << process->Output();
    }

    void ExpectNoSanitizerReport() {
        EXPECT_FALSE(process->FindLine("Sanitizer")) << process->Output();
        EXPECT_FALSE(process->FindLine("runtime error:")) << process->Output();
    }

    test_support::RouterFixture router;
    std::unique_ptr<test_support::Service> service;
    std::optional<Process> process;
};

class ServiceMonitor : public MonitorProcess, public ::testing::TestWithParam<Monitor> {};

TEST_P(ServiceMonitor, StaysAliveWhileTheServiceAnswersAndStopsInOrderOnSigterm) {
    const Monitor& monitor = GetParam();
    StartService(monitor);
    // A retry limit that a slow check on a loaded machine cannot reach.
    StartMonitor(monitor, {"6", std::to_string(kInterval)});
    const auto connected = Expect(monitor.connected);
    ASSERT_TRUE(connected.has_value());
    EXPECT_FALSE(process->FindLine(monitor.waiting));
    ExpectHealthy(monitor, 8, *connected);
    EXPECT_TRUE(process->Running());
    EXPECT_TRUE(process->WaitForLine(monitor.answer, milliseconds(10000))) << process->Output();
    EXPECT_FALSE(process->FindLine("alive: false")) << process->Output();

    ASSERT_TRUE(process->Signal(SIGTERM));
    ExpectOrderlyStop(kStartUp);
    ExpectNoSanitizerReport();
}

TEST_P(ServiceMonitor, StartedBeforeItsServiceWaitsAndMonitorsOnceItIsOffered) {
    const Monitor& monitor = GetParam();
    StartMonitor(monitor);
    const auto first = Expect(monitor.waiting);
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(Expect(monitor.waiting, kStartUp, *first + 1).has_value());
    EXPECT_FALSE(process->FindLine("Started monitoring."));

    StartService(monitor);
    const auto connected = Expect(monitor.connected);
    ASSERT_TRUE(connected.has_value());
    EXPECT_EQ(process->CountLines(monitor.connected), 1U);
    const auto started = Expect("Started monitoring.", kStartUp, *connected);
    ASSERT_TRUE(started.has_value());
    EXPECT_FALSE(process->FindLine(monitor.waiting, *connected));
    ExpectHealthy(monitor, 3, *started);
}

// Started without arguments: the program's own defaults, and its application
// id on every line.
TEST_P(ServiceMonitor, SigtermWhileWaitingForTheServiceEndsItInOrder) {
    const Monitor& monitor = GetParam();
    StartMonitor(monitor, {});
    ASSERT_TRUE(Expect(monitor.waiting).has_value());
    Expect(
        std::string("no valid configuration for ") + monitor.container + " found. Using default configuration instead",
        milliseconds(0));
    for (const auto& line : process->Lines()) {
        EXPECT_NE(line.find(std::string(" ") + monitor.application_id + " "), std::string::npos) << line;
    }
    ASSERT_TRUE(process->Signal(SIGTERM));
    // The poll sees the stop after its current pause; the main thread then
    // stops at once.
    ExpectOrderlyStop(monitor.pause + kMargin);
    Expect("Stop requested, no longer waiting for the service", milliseconds(0));
    EXPECT_FALSE(process->FindLine(monitor.connected));
    ExpectNoSanitizerReport();
}

// A process whose primary group is not the daemon's is refused even when a
// supplementary group lets it open the socket: the monitor says why once and
// waits as it does while its service cannot be reached.
TEST_P(ServiceMonitor, RefusedByTheDaemonSaysWhyOnceAndWaitsAsForAnUnreachableService) {
    const Monitor& monitor = GetParam();
    StartService(monitor);
    ASSERT_EQ(::chmod(router.directory().c_str(), 0711), 0);
    test_support::ProcessOptions options;
    options.args = {std::to_string(kRetry), std::to_string(kInterval)};
    options.env = Environment();
    options.credentials = test_support::ProcessOptions::Credentials{65534, 65534, {0}};
    process.emplace(monitor.program, options);

    const auto refused = Expect("Refused by the communication daemon at " + router.socket_path() +
                                ": user 65534 (group 65534) is not allowed to connect");
    ASSERT_TRUE(refused.has_value());
    std::size_t from = *refused;
    for (int i = 0; i < 4; ++i) {
        const auto waiting = Expect(monitor.waiting, kStartUp, from);
        ASSERT_TRUE(waiting.has_value());
        from = *waiting + 1;
    }
    EXPECT_EQ(process->CountLines("Refused by"), 1U) << process->Output();
    EXPECT_EQ(process->CountLines("Connection to the communication daemon lost"), 0U) << process->Output();
    EXPECT_FALSE(process->FindLine(monitor.connected));
    EXPECT_TRUE(router.router().process().FindLine("is not allowed to connect"));

    ASSERT_TRUE(process->Signal(SIGTERM));
    ExpectOrderlyStop(monitor.pause + kMargin);
    ExpectNoSanitizerReport();
}

// Another process offers the same interface 250 times with ids of 300 bytes
// after the service: a search of every instance answers some 78 kB.
TEST_P(ServiceMonitor, ManyLongOffersBesideTheServiceDoNotHideIt) {
    const Monitor& monitor = GetParam();
    StartService(monitor);
    zn::com::runtime::Component_singleton runtime(false, "");
    std::vector<std::shared_ptr<void>> crowd;
    crowd.reserve(250);
    for (int i = 0; i < 250; ++i) {
        crowd.push_back(monitor.offer(std::to_string(i) + std::string(300, 'x')));
    }
    StartMonitor(monitor);
    const auto connected = Expect(monitor.connected);
    ASSERT_TRUE(connected.has_value());
    ExpectHealthy(monitor, 3, *connected);
    EXPECT_FALSE(process->FindLine("Oversized")) << process->Output();
}

// What keeps a check's call unanswered when the monitor is asked to stop:
// the service holds it, or the communication daemon is stopped.
enum class Hold { kService, kDaemon };

TEST_P(ServiceMonitor, SigtermWhileACheckWaitsForAnUnansweredCallEndsItInOrder) {
    const Monitor& monitor = GetParam();
    for (const Hold hold : {Hold::kService, Hold::kDaemon}) {
        const char* what = hold == Hold::kService ? "held by the service" : "held by a stopped daemon";
        StartService(monitor);
        // A retry limit that the held call cannot reach before the stop.
        StartMonitor(monitor, {"1000", std::to_string(kInterval)});
        const auto connected = Expect(monitor.connected);
        ASSERT_TRUE(connected.has_value()) << what;
        ExpectHealthy(monitor, 1, *connected);
        const std::size_t healthy = process->Lines().size();
        if (hold == Hold::kService) {
            ASSERT_TRUE(service->Steer("silent", "silent")) << what;
            ASSERT_TRUE(service->process().WaitForLine("call held", kStartUp)) << what;
        } else {
            router.router().Signal(SIGSTOP);
        }
        // The evaluation fails: the check is stuck in its call.
        ASSERT_TRUE(Expect(std::string("API Check failed for ") + monitor.container, kStartUp, healthy)) << what;

        ASSERT_TRUE(process->Signal(SIGTERM));
        // The stop poll, then the failed call's response wait.
        ExpectOrderlyStop(milliseconds(500) + monitor.wait + kMargin);
        const auto stopping = process->FindLine("Stop monitoring...");
        ASSERT_TRUE(stopping.has_value());
        Expect(std::string(monitor.prefix) + "Getting Transport_exception!", milliseconds(0), *stopping);
        ExpectNoSanitizerReport();

        if (hold == Hold::kDaemon) {
            router.router().Signal(SIGCONT);
        }
        process.reset();
        service.reset();
    }
}

INSTANTIATE_TEST_SUITE_P(Monitors, ServiceMonitor, ::testing::ValuesIn(kMonitors),
                         [](const ::testing::TestParamInfo<Monitor>& test) { return std::string(test.param.name); });

// How the service fails: the command to its stand-in and the acknowledgement,
// or SIGKILL; the error line the check then writes after the monitor's prefix
// (none when the call is never answered).
struct Failure {
    const char* name;
    const char* command;
    const char* ack;
    const char* error;
};

void PrintTo(const Failure& failure, std::ostream* out) { *out << failure.name; }

const Failure kFailures[] = {
    {"StopsAnswering", "silent", "silent", nullptr},
    {"AnswersWithTheApplicationError", "fail disk full", "failing with 'disk full'", "disk full"},
    {"AnswersNotAvailable", "unavailable", "answering not available", "Service is not available!"},
    {"StopsOffering", "stop-offer", "offer stopped", "Service is not available!"},
    {"IsKilled", nullptr, nullptr, "Service is not available!"},
};

class FailingService : public MonitorProcess, public ::testing::TestWithParam<std::tuple<Monitor, Failure>> {};

TEST_P(FailingService, TheMonitorExitsWithStatusZeroWithinItsBound) {
    const Monitor& monitor = std::get<0>(GetParam());
    const Failure& failure = std::get<1>(GetParam());
    StartService(monitor);
    StartMonitor(monitor);
    const auto connected = Expect(monitor.connected);
    ASSERT_TRUE(connected.has_value());
    ExpectHealthy(monitor, 2, *connected);

    const std::size_t healthy = process->Lines().size();
    const auto failed = std::chrono::steady_clock::now();
    if (failure.command != nullptr) {
        ASSERT_TRUE(service->Steer(failure.command, failure.ack));
    } else {
        ASSERT_TRUE(service->process().Signal(SIGKILL));
    }
    // Interval and retry: the failure is reported at the (retry + 1)-th
    // failed evaluation, one and a half intervals and more after the last
    // success; a check in progress may add its response wait.
    const milliseconds bound = (kRetry + 2) * milliseconds(kInterval) + monitor.wait + kMargin;
    const auto status = process->WaitForExit(bound);
    ASSERT_TRUE(status.has_value()) << "still running:\n" << process->Output();
    EXPECT_LT(std::chrono::steady_clock::now() - failed, bound);
    EXPECT_TRUE(status->exited && status->code == 0) << test_support::Describe(*status);
    Expect(std::string("Process ") + monitor.container + ": exit.", milliseconds(0), healthy);
    if (failure.error != nullptr) {
        Expect(std::string(monitor.prefix) + failure.error, milliseconds(0), healthy);
    }
    EXPECT_FALSE(process->FindLine("Stop monitoring...")) << process->Output();
    ExpectNoSanitizerReport();
}

INSTANTIATE_TEST_SUITE_P(Monitors, FailingService,
                         ::testing::Combine(::testing::ValuesIn(kMonitors), ::testing::ValuesIn(kFailures)),
                         [](const ::testing::TestParamInfo<std::tuple<Monitor, Failure>>& test) {
                             return std::string(std::get<0>(test.param).name) + "_" + std::get<1>(test.param).name;
                         });

}  // namespace
