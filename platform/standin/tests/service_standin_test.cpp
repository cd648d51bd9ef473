// The stand-in services as processes behind a private communication daemon,
// called through their proxies: answers, the steered modes, withdrawal and
// the end of the service.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "ara/ucm/package_management_proxy.h"
#include "test_support/process.h"
#include "test_support/router_fixture.h"
#include "test_support/standin_service.h"
#include "zn/com/runtime.h"
#include "zn/dm/dem/operation_cycle_proxy.h"

namespace {

using namespace std::chrono_literals;
using test_support::Service;

// What a call ended with, as text: "answer <value>", "not available",
// "transport error", "<error type> <code>: <what>".
template <typename Future, typename Describe>
std::string outcome(Future& future, Describe describe) {
    // future.get rethrows what ended the call; UCMServiceFailed is tried before Application_error,
    // and exceptions of other types are not caught here but reach the future made by std::async.
    try {
        return "answer " + describe(future.get());
    } catch (const ara::ucm::PackageManagement::UCMServiceFailed& error) {
        return std::string("UCMServiceFailed: ") + error.what();
    } catch (const zn::com::Application_error& error) {
        return "application error " + std::to_string(error.code()) + ": " + error.what();
    } catch (const zn::com::Service_not_available_exception&) {
        return "not available";
    } catch (const zn::com::Transport_exception&) {
        return "transport error";
    }
}

// One proxy of a stand-in; call() returns the outcome of one call as text.
class Caller {
public:
    virtual ~Caller() = default;
    std::future<std::string> call() {
        // When starting the call already throws Service_not_available_exception, a ready future
        // carries the same text as a call that failed later, so every call gives a text outcome.
        try {
            return start();
        } catch (const zn::com::Service_not_available_exception&) {
            std::promise<std::string> refused;
            refused.set_value("not available");
            return refused.get_future();
        }
    }

protected:
    virtual std::future<std::string> start() = 0;
};

class UcmCaller : public Caller {
public:
    explicit UcmCaller(const qv::com::runtime::Service_handle& handle) : m_proxy(handle) {}

private:
    std::future<std::string> start() override {
        // The method call runs in the capture initializer on the calling thread, so a throw there
        // reaches call(); only the wait for its future runs on the async thread.
        return std::async(std::launch::async, [future = m_proxy.GetVersions()]() mutable {
            return outcome(future, [](const ara::ucm::PackageManagement::GetVersions::Output& output) {
                std::string text;
                // Each cluster becomes "[name version n]", n being its number of details; no
                // clusters give an empty text, hence "answer " as the changed ucm answer.
                for (const auto& cluster : output.clusters) {
                    text +=
                        "[" + cluster.name + " " + cluster.version + " " + std::to_string(cluster.details.size()) + "]";
                }
                return text;
            });
        });
    }
    ara::ucm::proxy::PackageManagementProxy m_proxy;
};

class DmCaller : public Caller {
public:
    explicit DmCaller(const qv::com::runtime::Service_handle& handle) : m_proxy(handle) {}

private:
    std::future<std::string> start() override {
        return std::async(std::launch::async, [future = m_proxy.State.Get()]() mutable {
            return outcome(future, [](zn::dm::types::OperationCycleStateType state) {
                // The state is printed as its number, so after "state 255" the answer is "answer
                // 255".
                return std::to_string(static_cast<unsigned>(state));
            });
        });
    }
    zn::dm::dem::proxy::OperationCycleProxy m_proxy;
};

struct Kind {
    const char* name;
    const char* program;
    const char* service_id;
    std::vector<std::string> args;
    std::string first_answer;
    std::string change;  // command that changes the answer, its acknowledgement, the new answer
    std::string change_ack;
    std::string changed_answer;
    std::string failure;  // outcome of "fail disk full"
    std::function<std::unique_ptr<Caller>(const qv::com::runtime::Service_handle&)> caller;
};

// Lets gtest print a parameter by its name alone.
void PrintTo(const Kind& kind, std::ostream* out) { *out << kind.name; }

// The ucm failure comes through the proxy as UCMServiceFailed, the dm failure as a plain
// application error with code 1; both carry the text given to fail.
const Kind kKinds[] = {
    {"ucm_service",
     UCM_SERVICE_PATH,
     ara::ucm::PackageManagement::service_id,
     {"nav:1.2.0:0a0b", "maps:3.1"},
     "answer [nav 1.2.0 2][maps 3.1 0]",
     "clusters",
     "clusters 0",
     "answer ",
     "UCMServiceFailed: disk full",
     [](const qv::com::runtime::Service_handle& h) { return std::make_unique<UcmCaller>(h); }},
    {"dm_service",
     DM_SERVICE_PATH,
     zn::dm::dem::OperationCycle::service_id,
     {"3"},
     "answer 3",
     "state 255",
     "state 255",
     "answer 255",
     "application error 1: disk full",
     [](const qv::com::runtime::Service_handle& h) { return std::make_unique<DmCaller>(h); }},
};

std::vector<std::pair<std::string, std::string>> Environment() { return {test_support::TsanOptionsWithoutExitPause()}; }

class StandinService : public ::testing::TestWithParam<Kind> {
protected:
    void SetUp() override {
        // A fresh process per test, so modes steered in one test cannot carry over to the next.
        service = std::make_unique<Service>(GetParam().name, GetParam().program, router.FifoPath(), GetParam().args,
                                            Environment());
    }

    std::unique_ptr<Caller> connect() {
        zn::com::Service_handle_container handles;
        // The process needs time to start and offer, so find_service is polled with "*", any
        // instance, until it sees the service or WaitUntil gives up.
        test_support::WaitUntil([&] {
            handles = zn::com::runtime::find_service(GetParam().service_id, "*");
            return !handles.empty();
        });
        if (handles.empty()) {
            ADD_FAILURE() << "service not found";
            return nullptr;
        }
        return GetParam().caller(handles.front());
    }

    // Bounds each wait by 5 s, so a call that stays held fails its comparison with "no answer"
    // instead of hanging the test.
    static std::string result(std::future<std::string> future) {
        if (future.wait_for(5s) != std::future_status::ready) {
            return "no answer";
        }
        return future.get();
    }

    test_support::RouterFixture router;
    std::unique_ptr<Service> service;
};

TEST_P(StandinService, AnswersAsSteered) {
    const Kind& kind = GetParam();
    auto caller = connect();
    ASSERT_TRUE(caller);
    EXPECT_EQ(result(caller->call()), kind.first_answer);

    ASSERT_TRUE(service->Steer(kind.change, kind.change_ack));
    // The changed value stays through the mode changes below: the delayed call and the released
    // held call both expect it.
    EXPECT_EQ(result(caller->call()), kind.changed_answer);

    // fail keeps everything after its first word, so the error text is "disk full".
    ASSERT_TRUE(service->Steer("fail disk full", "failing with 'disk full'"));
    EXPECT_EQ(result(caller->call()), kind.failure);

    ASSERT_TRUE(service->Steer("unavailable", "answering not available"));
    EXPECT_EQ(result(caller->call()), "not available");

    // A delayed call ends with the value, as in answer, but not before 400 ms have passed.
    ASSERT_TRUE(service->Steer("delay 400", "answering after 400 ms"));
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(result(caller->call()), kind.changed_answer);
    EXPECT_GE(std::chrono::steady_clock::now() - asked, 400ms);

    // A held call is answered once the mode changes, as the new mode says.
    ASSERT_TRUE(service->Steer("silent", "silent"));
    auto held = caller->call();
    // Waiting for the held line makes sure the call reached await before the mode changes;
    // otherwise it might be answered at once under answer without ever being held.
    ASSERT_TRUE(service->process().WaitForLine(kind.name + std::string(": call held"), 5000ms));
    // Still pending after 300 ms shows that the call is held, not merely slow.
    EXPECT_EQ(held.wait_for(300ms), std::future_status::timeout);
    ASSERT_TRUE(service->Steer("answer", "answering"));
    EXPECT_EQ(result(std::move(held)), kind.changed_answer);
}

TEST_P(StandinService, StopsOfferingAndOffersAgain) {
    const Kind& kind = GetParam();
    auto caller = connect();
    ASSERT_TRUE(caller);
    ASSERT_TRUE(service->Steer("stop-offer", "offer stopped"));
    EXPECT_TRUE(zn::com::runtime::find_service(kind.service_id, "*").empty());
    // The old proxy's handle now points at a withdrawn service, so its call ends as not available.
    EXPECT_EQ(result(caller->call()), "not available");

    ASSERT_TRUE(service->Steer("offer", "offered"));
    // A new search finds the offer again; the first answer shows that stopping and offering left
    // the mode and value as they were.
    auto again = connect();
    ASSERT_TRUE(again);
    EXPECT_EQ(result(again->call()), kind.first_answer);
}

TEST_P(StandinService, EndsOnSigtermAndAnswersHeldCallsNotAvailable) {
    const Kind& kind = GetParam();
    auto caller = connect();
    ASSERT_TRUE(caller);
    ASSERT_TRUE(service->Steer("silent", "silent"));
    auto held = caller->call();
    ASSERT_TRUE(service->process().WaitForLine(kind.name + std::string(": call held"), 5000ms));

    ASSERT_TRUE(service->process().Signal(SIGTERM));
    const auto status = service->process().WaitForExit(5000ms);
    ASSERT_TRUE(status.has_value()) << service->process().Output();
    EXPECT_TRUE(status->exited && status->code == 0) << test_support::Describe(*status);
    EXPECT_TRUE(service->process().FindLine(kind.name + std::string(": ended")));
    EXPECT_EQ(result(std::move(held)), "not available");
    EXPECT_TRUE(zn::com::runtime::find_service(kind.service_id, "*").empty());
}

TEST_P(StandinService, RefusesMalformedCommandsAndGoesOn) {
    const Kind& kind = GetParam();
    EXPECT_TRUE(service->Steer("delay soon", "invalid delay 'soon'"));
    EXPECT_TRUE(service->Steer("delay 99999999999999999999", "invalid delay"));
    EXPECT_TRUE(service->Steer("reboot now", "unknown command 'reboot now'"));
    // 5000 characters exceed the 4096 kept per line, so the line is dropped whole and nothing
    // runs.
    EXPECT_TRUE(service->Steer(std::string(5000, 'x'), "command line too long, dropped"));
    auto caller = connect();
    ASSERT_TRUE(caller);
    // None of these lines changed the mode, so the first answer still holds.
    EXPECT_EQ(result(caller->call()), kind.first_answer);
}

INSTANTIATE_TEST_SUITE_P(Services, StandinService, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<Kind>& test) { return std::string(test.param.name); });

// Start-up values that the stand-ins cannot take end them with status 2 and
// say why: the usage, or the value that was refused.  An instance id that no
// skeleton can offer (empty, or "*", which means any instance) is one of
// them, and so is an empty FIFO path (which would leave the commands to
// standard input).
TEST(StandinArguments, MalformedStartValuesAreRefused) {
    const std::string ucm_usage = "usage: ucm_service ";
    const std::string dm_usage = "usage: dm_service ";
    // An empty value after -c fails parse_options' -c test and reaches its unknown-option branch,
    // so the usage is the expected line even when operands or -i follow.
    const struct {
        const char* program;
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {UCM_SERVICE_PATH, {"nav"}, "ucm_service: invalid cluster 'nav'"},
        {UCM_SERVICE_PATH, {":1.0"}, "ucm_service: invalid cluster ':1.0'"},
        {UCM_SERVICE_PATH, {"nav:1.0:0g"}, "ucm_service: invalid cluster 'nav:1.0:0g'"},
        {UCM_SERVICE_PATH, {"-x"}, ucm_usage},
        {UCM_SERVICE_PATH, {"-c", ""}, ucm_usage},
        {UCM_SERVICE_PATH, {"-c", "", "nav:1.0"}, ucm_usage},
        {UCM_SERVICE_PATH, {"-c"}, ucm_usage},
        {UCM_SERVICE_PATH, {"-i", ""}, ucm_usage},
        {UCM_SERVICE_PATH, {"-i", "*", "nav:1.0"}, ucm_usage},
        {DM_SERVICE_PATH, {"256"}, dm_usage},
        {DM_SERVICE_PATH, {"1", "2"}, dm_usage},
        {DM_SERVICE_PATH, {"-c"}, dm_usage},
        {DM_SERVICE_PATH, {"-c", ""}, dm_usage},
        {DM_SERVICE_PATH, {"-i", ""}, dm_usage},
        {DM_SERVICE_PATH, {"-i", "*"}, dm_usage},
        {DM_SERVICE_PATH, {"-c", "", "-i", "", "1"}, dm_usage},
    };
    for (const auto& c : cases) {
        // The command line with each argument quoted, only for failure messages, so that an empty
        // argument shows.
        std::string call = c.program;
        for (const auto& arg : c.args) {
            call += " '" + arg + "'";
        }
        test_support::ProcessOptions options;
        options.args = c.args;
        options.env = Environment();
        test_support::Process process(c.program, options);
        const auto status = process.WaitForExit(5000ms);
        ASSERT_TRUE(status.has_value()) << call;
        EXPECT_TRUE(status->exited && status->code == 2) << call << ": " << test_support::Describe(*status) << "\n"
                                                         << process.Output();
        EXPECT_TRUE(process.FindLine(c.line)) << call << ":\n" << process.Output();
    }
}

// An instance id that the communication daemon could not take: the service
// says why and ends with status 1 before it says it is offered.
TEST(StandinArguments, AnInstanceIdTooLongToBeOfferedIsNeverReportedOffered) {
    test_support::RouterFixture router;
    for (const char* program : {UCM_SERVICE_PATH, DM_SERVICE_PATH}) {
        test_support::ProcessOptions options;
        // 70000 characters pass parse_options, which refuses only empty and "*", so the refusal
        // comes from the communication layer, and neither "offered" nor "ready" may appear before
        // the exit.
        options.args = {"-i", std::string(70000, 'x')};
        options.env = Environment();
        test_support::Process process(program, options);
        const auto status = process.WaitForExit(5000ms);
        ASSERT_TRUE(status.has_value()) << program << " still runs:\n" << process.Output();
        EXPECT_TRUE(status->exited && status->code == 1) << program << ": " << test_support::Describe(*status);
        EXPECT_FALSE(process.FindLine(": offered")) << process.Output();
        EXPECT_FALSE(process.FindLine(": ready")) << process.Output();
        EXPECT_TRUE(process.FindLine("too long to be offered")) << process.Output();
    }
}

// A user that the daemon's policy does not let offer the service: the
// stand-in logs the daemon's refusal and ends with status 1, so that systemd
// sees a failed start, not an abort with a core dump.
TEST(StandinRefusedOffer, EndsWithTheDaemonsReasonAndStatus1) {
    test_support::TempDir directory("standin_refused");
    // 0711 lets other users pass through the directory to the socket and FIFOs without listing it.
    ASSERT_EQ(::chmod(directory.path().c_str(), 0711), 0);
    const std::string socket = directory.File("router.sock");
    const std::string policy = directory.File("policy.json");
    test_support::WriteFile(policy, std::string(R"({"offer": {")") + ara::ucm::PackageManagement::service_id +
                                        R"(": ["root"], ")" + zn::dm::dem::OperationCycle::service_id +
                                        R"(": ["root"]}})");
    ASSERT_EQ(::chmod(policy.c_str(), 0644), 0);
    test_support::ProcessOptions daemon_options;
    daemon_options.args = {"-s", socket, "-p", policy};
    daemon_options.env = Environment();
    test_support::Process daemon(COMROUTERD_PATH, daemon_options);
    ASSERT_TRUE(daemon.WaitForLine("comrouterd ready", 5000ms)) << daemon.Output();

    // 65534 is the user id the daemon's refusal below is expected to name.
    constexpr uid_t kNobody = 65534;
    for (const Kind& kind : kKinds) {
        // A command FIFO that the user can open, so that only the offer decides.
        const std::string fifo = directory.File(std::string(kind.name) + ".fifo");
        // Made before the start and owned by that user, so open_command_channel takes the EEXIST
        // path and can open it despite mode 0600.
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        ASSERT_EQ(::chown(fifo.c_str(), kNobody, 0), 0);
        test_support::ProcessOptions options;
        options.args = {"-c", fifo};
        options.env = Environment();
        options.env.emplace_back("ZN_COM_SOCKET", socket);
        // The daemon's group (0 in the tests) as primary group: the
        // connection is let in, the offer is not.
        options.credentials = test_support::ProcessOptions::Credentials{kNobody, 0, {}};
        test_support::Process process(kind.program, options);
        const auto status = process.WaitForExit(5000ms);
        ASSERT_TRUE(status.has_value()) << kind.name << " still runs:\n" << process.Output();
        EXPECT_TRUE(status->exited && status->code == 1) << kind.name << ": " << test_support::Describe(*status) << "\n"
                                                         << process.Output();
        const std::string instance = kind.name == std::string("ucm_service") ? "ucm" : "dm";
        EXPECT_TRUE(process.FindLine(std::string(kind.name) + ": Communication daemon: offer of " + kind.service_id +
                                     " " + instance + " refused: user 65534 may not offer it"))
            << process.Output();
        EXPECT_FALSE(process.FindLine(": offered")) << process.Output();
        // offer catches the refusal and run returns 1, so no uncaught exception ends the process.
        EXPECT_FALSE(process.FindLine("terminate called")) << process.Output();
    }
}

}  // namespace
