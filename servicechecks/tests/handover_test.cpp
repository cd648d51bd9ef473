// The hand-over of a fresh adapter: its proxy is created on the connecting
// thread while the check thread already queries the same adapter.  Run
// under ThreadSanitizer, these tests show that the proxy is published
// without a data race; everywhere they show the check's view of it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "service_fakes.h"
#include "servicechecks/dm_observable.h"
#include "servicechecks/ucm_observable.h"
#include "test_support/fake_gateway.h"
#include "test_support/log_recorder.h"
#include "test_support/wait.h"

namespace {

using namespace servicechecks_test;
using namespace std::chrono_literals;

struct UCM {
    using Interface = servicechecks::ARA_UCM_API_Interface;
    using Adapter = servicechecks::ARA_UCM_API<FakePackageManagementProxy>;
    using Observable = servicechecks::UCMObservable;
    static bool Call(Interface& api) { return api.GetVersions().get().clusters.size() == 1; }
    static constexpr const char* kConnected = "info connected to UCM daemon";
};

struct DM {
    using Interface = servicechecks::ARA_DM_API_Interface;
    using Adapter = servicechecks::ARA_DM_API<FakeOperationCycleProxy>;
    using Observable = servicechecks::DMObservable;
    static bool Call(Interface& api) { return api.GetState().get() == static_cast<State>(3); }
    static constexpr const char* kConnected = "info connected to DM daemon";
};

template <typename Monitor>
class HandOver : public ::testing::Test {
protected:
    void SetUp() override { FakeOffer::Offered() = false; }
};

using Monitors = ::testing::Types<UCM, DM>;
TYPED_TEST_SUITE(HandOver, Monitors);

// One thread creates the proxy while another asks the adapter for it and
// calls it as soon as it is there.
TYPED_TEST(HandOver, AProxyCreatedWhileTheAdapterIsQueriedIsSeenWhole) {
    for (int round = 0; round < 100; ++round) {
        auto adapter = std::make_shared<typename TypeParam::Adapter>();
        std::atomic<bool> go{false};
        std::thread checker([&] {
            while (!go.load()) {
            }
            while (!adapter->IsProxyCreated()) {
            }
            EXPECT_TRUE(TypeParam::Call(*adapter));
        });
        go = true;
        adapter->CreateProxy({Handle("fake")});
        checker.join();
    }
}

// Without a proxy the adapter refuses the call instead of reaching through
// an empty pointer.
TYPED_TEST(HandOver, ACallWithoutAProxyFailsAsNotAvailable) {
    typename TypeParam::Adapter adapter;
    EXPECT_FALSE(adapter.IsProxyCreated());
    EXPECT_THROW(TypeParam::Call(adapter), zn::com::Service_not_available_exception);
    adapter.CreateProxy({});
    EXPECT_FALSE(adapter.IsProxyCreated());
}

// The whole observable: a reconnection polls on one thread (as the
// evaluation thread does after a reported failure) while checks run on
// another.  Checks during the poll fail at once; once the service is offered
// and the proxy exists, they succeed.
TYPED_TEST(HandOver, ChecksDuringAReconnectionFailUntilTheProxyExists) {
    const test_support::ScopedCapture capture;
    const auto& log = capture.sink;
    NullListener listener;
    std::atomic<int> pauses{0};
    auto observable = std::make_shared<typename TypeParam::Observable>(
        listener, framework::ConfigurationData{1000, 3, "watched"},
        []() -> std::shared_ptr<typename TypeParam::Interface> {
            return std::make_shared<typename TypeParam::Adapter>();
        },
        std::make_shared<test_support::FakeGateway>(),
        servicechecks::ServicePoll{[&](std::int64_t) {
                                       std::this_thread::sleep_for(2ms);
                                       if (++pauses == 5) {
                                           FakeOffer::Offered() = true;
                                       }
                                   },
                                   [] { return false; }});

    std::atomic<bool> succeeded{false};
    std::atomic<int> failed{0};
    std::thread checker([&] {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!succeeded && std::chrono::steady_clock::now() < deadline) {
            if (observable->CheckAPI()) {
                succeeded = true;
            } else {
                ++failed;
            }
        }
    });
    // Let the checks find no adapter first.
    test_support::WaitUntil([&] { return failed.load() > 0; }, 5s);
    observable->ConnectAPI();
    checker.join();

    EXPECT_TRUE(succeeded);
    EXPECT_GE(failed.load(), 1);
    EXPECT_EQ(log->Count(TypeParam::kConnected), 1U);
    EXPECT_EQ(log->Count("Did not receive a response"), 0U);
}

}  // namespace
