// The check of the diagnostic-manager observable over the recording fake
// adapter: every outcome of a state read, the deadline 1 s after the check
// began, the debug record opened before the wait, and a read that is never
// answered.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "check_support.h"
#include "service_fakes.h"
#include "servicechecks/dm_observable.h"

namespace {

using namespace servicechecks_test;
using namespace std::chrono_literals;

const std::string kTimeOut = TimeOutLine("DM");
const std::string kLoneRecord = "debug Some message from DM: ";

const CheckCase<State> kCases[] = {
    {"NoAdapter", Adapter::none, Answer<State>::Never(), false, {"error CheckAPI: DM Interface is null"}, 0ms, 0ms},
    {"AdapterWithoutProxy",
     Adapter::without_proxy,
     Answer<State>::Never(),
     false,
     {"error DM: service is not available!"},
     0ms,
     0ms},
    {"Answer", Adapter::with_proxy, Answer<State>::With(static_cast<State>(3)), true, {kLoneRecord + "3"}, 0ms, 0ms},
    // The completion is fulfilled before the wait: a late answer succeeds.
    {"AnswerAfterTheDeadline",
     Adapter::with_proxy,
     Answer<State>::With(static_cast<State>(255), 1500ms),
     true,
     {kLoneRecord + "255"},
     1500ms,
     0ms},
    {"NotAvailableAtTheCall",
     Adapter::with_proxy,
     Answer<State>::ThrowsAtCall(zn::com::Service_not_available_exception()),
     false,
     {"error DM: Service is not available!", kTimeOut},
     1000ms,
     0ms},
    {"NotAvailableDelivered",
     Adapter::with_proxy,
     Answer<State>::Delivers(zn::com::Service_not_available_exception()),
     false,
     {kLoneRecord, "error DM: Service is not available!", kTimeOut},
     1000ms,
     0ms},
    // The deadline counts from the start of the check.
    {"TransportDeliveredAfter200ms",
     Adapter::with_proxy,
     Answer<State>::Delivers(zn::com::Transport_exception(), 200ms),
     false,
     {kLoneRecord, "error DM: Getting Transport_exception!", kTimeOut},
     1000ms,
     0ms},
    {"ApplicationErrorDelivered",
     Adapter::with_proxy,
     Answer<State>::Delivers(zn::com::Application_error(1, "disk full")),
     false,
     {kLoneRecord, "error DM: disk full", kTimeOut},
     1000ms,
     0ms},
    // A failure later than the deadline ends the check at once; the update
    // manager's check would wait 2 s more.
    {"FailureAfterTheDeadlineEndsAtOnce",
     Adapter::with_proxy,
     Answer<State>::Delivers(zn::com::Transport_exception(), 1500ms),
     false,
     {kLoneRecord, "error DM: Getting Transport_exception!", kTimeOut},
     1500ms,
     2500ms},
};

class DMCheck : public CheckTest<servicechecks::DMObservable, FakeDMAPI, State> {};

TEST_P(DMCheck, Outcome) { ExpectOutcome(kTimeOut); }

INSTANTIATE_TEST_SUITE_P(Cases, DMCheck, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CheckCase<State>>& test) { return test.param.name; });

class DMCheckSteps : public DMCheck {
protected:
    std::shared_ptr<servicechecks::DMObservable> observable;
};

// The state is written as an unsigned 8-bit number.
TEST_F(DMCheckSteps, TheStateIsLoggedAsAnUnsigned8BitNumber) {
    observable = Make();
    observable->SetAPI(fake);
    fake->SetProxy(true);
    fake->SetAnswer(Answer<State>::With(static_cast<State>(200)));
    EXPECT_TRUE(observable->CheckAPI());
    const auto tokens = log->Tokens();
    ASSERT_EQ(tokens.size(), 1U);
    EXPECT_EQ(tokens[0], (std::vector<std::string>{"cstr:Some message from DM: ", "u8:200"}));
}

// A read that is never answered keeps the check in the call with its debug
// record open; the answer, however late, makes it a success.
TEST_F(DMCheckSteps, AReadNeverAnsweredHoldsTheCheck) {
    observable = Make();
    observable->SetAPI(fake);
    fake->SetProxy(true);
    fake->SetAnswer(Answer<State>::Never());
    auto check = std::async(std::launch::async, [&] { return observable->CheckAPI(); });
    EXPECT_EQ(check.wait_for(1500ms), std::future_status::timeout);
    EXPECT_TRUE(log->Lines().empty());

    fake->Release(static_cast<State>(7));
    ASSERT_EQ(check.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(check.get());
    EXPECT_EQ(log->Lines(), std::vector<std::string>{kLoneRecord + "7"});
}

// The call step on its own: its result is true only for an answer, and a
// failure leaves the completion unfulfilled.
TEST_F(DMCheckSteps, CallStepOnItsOwn) {
    fake->SetProxy(true);
    fake->SetAnswer(Answer<State>::Delivers(zn::com::Transport_exception()));
    std::promise<int> completion;
    auto completed = completion.get_future();
    EXPECT_FALSE(servicechecks::CallGetState(completion, fake));
    EXPECT_EQ(completed.wait_for(0s), std::future_status::timeout);

    fake->SetAnswer(Answer<State>::With(State::kStarted));
    std::promise<int> second;
    auto secondCompleted = second.get_future();
    EXPECT_TRUE(servicechecks::CallGetState(second, fake));
    EXPECT_EQ(secondCompleted.wait_for(0s), std::future_status::ready);
}

}  // namespace
