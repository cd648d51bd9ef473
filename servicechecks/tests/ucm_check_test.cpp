// The check of the update-manager observable over the recording fake
// adapter: every outcome of a GetVersions call, the 2 s wait after a failed
// call, and a call that is never answered.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "check_support.h"
#include "fake_gateway.h"
#include "log_recorder.h"
#include "service_fakes.h"
#include "servicechecks/ucm_observable.h"

namespace {

using namespace servicechecks_test;
using namespace std::chrono_literals;
using ara::ucm::PackageManagement;

const std::string kTimeOut = TimeOutLine("UCM");
const std::string kNotAvailable = "error GetVersions service is not available in UCM!\n";

enum class Adapter { none, without_proxy, with_proxy };

struct CheckCase {
    const char* name;
    Adapter adapter;
    Answer<Output> answer;
    bool result;
    std::vector<std::string> lines;
    // The check takes at least this long.
    std::chrono::milliseconds least;
};

const Output kThreeClusters{{{"nav", "1.2.0", {1, 2}}, {"maps", "3.1", {}}, {"voice", "0.9-rc1", {7}}}};

const CheckCase kCases[] = {
    {"NoAdapter", Adapter::none, Answer<Output>::Never(), false, {kNotAvailable}, 0ms},
    {"AdapterWithoutProxy", Adapter::without_proxy, Answer<Output>::Never(), false, {kNotAvailable}, 0ms},
    {"EmptyAnswer", Adapter::with_proxy, Answer<Output>::With({}), true, {}, 0ms},
    {"ThreeClusters",
     Adapter::with_proxy,
     Answer<Output>::With(kThreeClusters),
     true,
     {"debug Cluster name: nav; Cluster version: 1.2.0. This cluster includes following executable/s:",
      "debug Cluster name: maps; Cluster version: 3.1. This cluster includes following executable/s:",
      "debug Cluster name: voice; Cluster version: 0.9-rc1. This cluster includes following executable/s:"},
     0ms},
    {"LateAnswerIsWaitedFor", Adapter::with_proxy, Answer<Output>::With({}, 300ms), true, {}, 300ms},
    {"NotAvailableAtTheCall",
     Adapter::with_proxy,
     Answer<Output>::ThrowsAtCall(zn::com::Service_not_available_exception()),
     false,
     {"error UCM: Service is not available!", kTimeOut},
     2000ms},
    {"NotAvailableDelivered",
     Adapter::with_proxy,
     Answer<Output>::Delivers(zn::com::Service_not_available_exception()),
     false,
     {"error UCM: Service is not available!", kTimeOut},
     2000ms},
    {"TransportDelivered",
     Adapter::with_proxy,
     Answer<Output>::Delivers(zn::com::Transport_exception()),
     false,
     {"error UCM: Getting Transport_exception!", kTimeOut},
     2000ms},
    {"ServiceFailed",
     Adapter::with_proxy,
     Answer<Output>::Delivers(PackageManagement::UCMServiceFailed("disk full")),
     false,
     {"error UCM: disk full", kTimeOut},
     2000ms},
    // The 2 s are counted from the end of the call.
    {"LateFailureWaitsTwoSecondsMore",
     Adapter::with_proxy,
     Answer<Output>::Delivers(zn::com::Transport_exception(), 500ms),
     false,
     {"error UCM: Getting Transport_exception!", kTimeOut},
     2500ms},
};

void PrintTo(const CheckCase& c, std::ostream* out) { *out << c.name; }

class UCMCheck : public ::testing::TestWithParam<CheckCase> {
protected:
    void SetUp() override { log = framework_test::LogRecorder::Install(); }
    void TearDown() override { framework::SetLoggingBackend(nullptr); }

    std::shared_ptr<servicechecks::UCMObservable> Make() {
        return std::make_shared<servicechecks::UCMObservable>(
            listener, framework::ConfigurationData{1000, 3, "ucm-container"},
            [this]() -> std::shared_ptr<servicechecks::ARA_UCM_API_Interface> { return fake; }, gateway, poll.Poll());
    }

    std::shared_ptr<framework_test::LogRecorder> log;
    NullListener listener;
    std::shared_ptr<framework_test::FakeGateway> gateway = std::make_shared<framework_test::FakeGateway>();
    std::shared_ptr<FakeUCMAPI> fake = std::make_shared<FakeUCMAPI>();
    RecordingPoll poll;
};

TEST_P(UCMCheck, Outcome) {
    const CheckCase& c = GetParam();
    auto observable = Make();
    if (c.adapter != Adapter::none) {
        observable->SetAPI(fake);
        fake->SetProxy(c.adapter == Adapter::with_proxy);
    }
    fake->SetAnswer(c.answer);

    bool result = !c.result;
    const auto took = Timed([&] { result = observable->CheckAPI(); });
    EXPECT_EQ(result, c.result);
    ExpectLines(log->Lines(), c.lines, kTimeOut);
    EXPECT_GE(took, c.least);
    EXPECT_EQ(fake->Journal(),
              c.adapter == Adapter::with_proxy ? std::vector<std::string>{"call"} : std::vector<std::string>{});
}

class UCMCheckSteps : public UCMCheck {};

INSTANTIATE_TEST_SUITE_P(Cases, UCMCheck, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CheckCase>& info) { return info.param.name; });

// A call that is never answered keeps the check in the call, without a
// line; the answer, however late, makes it a success.
TEST_F(UCMCheckSteps, ACallNeverAnsweredHoldsTheCheck) {
    auto observable = Make();
    observable->SetAPI(fake);
    fake->SetProxy(true);
    fake->SetAnswer(Answer<Output>::Never());
    auto check = std::async(std::launch::async, [&] { return observable->CheckAPI(); });
    EXPECT_EQ(check.wait_for(500ms), std::future_status::timeout);
    EXPECT_TRUE(log->Lines().empty());

    fake->Release(kThreeClusters);
    ASSERT_EQ(check.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(check.get());
    EXPECT_EQ(log->Lines().size(), 3U);
}

// The steps on their own: a failed call step leaves the completion
// unfulfilled and the list empty; cluster lines only for a success.
TEST_F(UCMCheckSteps, StepsOnTheirOwn) {
    fake->SetProxy(true);
    fake->SetAnswer(Answer<Output>::Delivers(zn::com::Transport_exception()));
    std::promise<int> completion;
    auto completed = completion.get_future();
    std::vector<ara::ucm::ClusterEntry> clusters;
    EXPECT_FALSE(servicechecks::CallGetVersions(fake, completion, clusters));
    EXPECT_EQ(completed.wait_for(0s), std::future_status::timeout);
    EXPECT_TRUE(clusters.empty());

    fake->SetAnswer(Answer<Output>::With(kThreeClusters));
    std::promise<int> second;
    auto secondCompleted = second.get_future();
    EXPECT_TRUE(servicechecks::CallGetVersions(fake, second, clusters));
    EXPECT_EQ(secondCompleted.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(clusters, kThreeClusters.clusters);

    log->Clear();
    servicechecks::LogClusterInfo(false, clusters);
    EXPECT_TRUE(log->Lines().empty());
    servicechecks::LogClusterInfo(true, clusters);
    EXPECT_EQ(log->Lines().size(), 3U);
}

}  // namespace
