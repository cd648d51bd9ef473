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
#include "fake_gateway.h"
#include "log_recorder.h"
#include "service_fakes.h"
#include "servicechecks/dm_observable.h"

namespace {

using namespace servicechecks_test;
using namespace std::chrono_literals;

const std::string kTimeOut = TimeOutLine("DM");
const std::string kLoneRecord = "debug Some message from DM: ";

enum class Adapter { none, without_proxy, with_proxy };

struct CheckCase {
    const char* name;
    Adapter adapter;
    Answer<State> answer;
    bool result;
    std::vector<std::string> lines;
    // The check takes at least, and (when not zero) less than this long.
    std::chrono::milliseconds least;
    std::chrono::milliseconds below;
};

const CheckCase kCases[] = {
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

void PrintTo(const CheckCase& c, std::ostream* out) { *out << c.name; }

class DMCheck : public ::testing::TestWithParam<CheckCase> {
protected:
    void SetUp() override { log = framework_test::LogRecorder::Install(); }
    void TearDown() override { framework::SetLoggingBackend(nullptr); }

    std::shared_ptr<servicechecks::DMObservable> Make() {
        return std::make_shared<servicechecks::DMObservable>(
            listener, framework::ConfigurationData{1000, 3, "dm-daemon-container"},
            [this]() -> std::shared_ptr<servicechecks::ARA_DM_API_Interface> { return fake; }, gateway, poll.Poll());
    }

    std::shared_ptr<framework_test::LogRecorder> log;
    NullListener listener;
    std::shared_ptr<framework_test::FakeGateway> gateway = std::make_shared<framework_test::FakeGateway>();
    std::shared_ptr<FakeDMAPI> fake = std::make_shared<FakeDMAPI>();
    RecordingPoll poll;
};

TEST_P(DMCheck, Outcome) {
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
    if (c.below > 0ms) {
        EXPECT_LT(took, c.below);
    }
    EXPECT_EQ(fake->Journal(),
              c.adapter == Adapter::with_proxy ? std::vector<std::string>{"call"} : std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Cases, DMCheck, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CheckCase>& info) { return info.param.name; });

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
