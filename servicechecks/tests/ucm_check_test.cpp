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
#include "service_fakes.h"
#include "servicechecks/ucm_observable.h"

namespace {

using namespace servicechecks_test;
using namespace std::chrono_literals;
using ara::ucm::PackageManagement;

const std::string kTimeOut = TimeOutLine("UCM");
const std::string kNotAvailable = "error GetVersions service is not available in UCM!\n";

const Output kThreeClusters{{{"nav", "1.2.0", {1, 2}}, {"maps", "3.1", {}}, {"voice", "0.9-rc1", {7}}}};

const CheckCase<Output> kCases[] = {
    {"NoAdapter", Adapter::none, Answer<Output>::Never(), false, {kNotAvailable}, 0ms, 0ms},
    {"AdapterWithoutProxy", Adapter::without_proxy, Answer<Output>::Never(), false, {kNotAvailable}, 0ms, 0ms},
    {"EmptyAnswer", Adapter::with_proxy, Answer<Output>::With({}), true, {}, 0ms, 0ms},
    {"ThreeClusters",
     Adapter::with_proxy,
     Answer<Output>::With(kThreeClusters),
     true,
     {"debug Cluster name: nav; Cluster version: 1.2.0. This cluster includes following executable/s:",
      "debug Cluster name: maps; Cluster version: 3.1. This cluster includes following executable/s:",
      "debug Cluster name: voice; Cluster version: 0.9-rc1. This cluster includes following executable/s:"},
     0ms,
     0ms},
    {"LateAnswerIsWaitedFor", Adapter::with_proxy, Answer<Output>::With({}, 300ms), true, {}, 300ms, 0ms},
    {"NotAvailableAtTheCall",
     Adapter::with_proxy,
     Answer<Output>::ThrowsAtCall(zn::com::Service_not_available_exception()),
     false,
     {"error UCM: Service is not available!", kTimeOut},
     2000ms,
     0ms},
    {"NotAvailableDelivered",
     Adapter::with_proxy,
     Answer<Output>::Delivers(zn::com::Service_not_available_exception()),
     false,
     {"error UCM: Service is not available!", kTimeOut},
     2000ms,
     0ms},
    {"TransportDelivered",
     Adapter::with_proxy,
     Answer<Output>::Delivers(zn::com::Transport_exception()),
     false,
     {"error UCM: Getting Transport_exception!", kTimeOut},
     2000ms,
     0ms},
    {"ServiceFailed",
     Adapter::with_proxy,
     Answer<Output>::Delivers(PackageManagement::UCMServiceFailed("disk full")),
     false,
     {"error UCM: disk full", kTimeOut},
     2000ms,
     0ms},
    // The 2 s are counted from the end of the call.
    {"LateFailureWaitsTwoSecondsMore",
     Adapter::with_proxy,
     Answer<Output>::Delivers(zn::com::Transport_exception(), 500ms),
     false,
     {"error UCM: Getting Transport_exception!", kTimeOut},
     2500ms,
     0ms},
};

class UCMCheck : public CheckTest<servicechecks::UCMObservable, FakeUCMAPI, Output> {};

TEST_P(UCMCheck, Outcome) { ExpectOutcome(kTimeOut); }

class UCMCheckSteps : public UCMCheck {};

INSTANTIATE_TEST_SUITE_P(Cases, UCMCheck, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CheckCase<Output>>& test) { return test.param.name; });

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
