// The connection poll of the update-manager and diagnostic-manager
// observables, the adapter's life across Connect, Stop and Start, over the
// recording fake adapters: what both monitors share, each with its own texts
// and pause; then where the two differ.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "framework/thread.h"
#include "service_fakes.h"
#include "servicechecks/dm_observable.h"
#include "servicechecks/ucm_observable.h"
#include "test_support/fake_gateway.h"
#include "test_support/log_recorder.h"
#include "test_support/wait.h"

namespace {

using namespace servicechecks_test;
using namespace std::chrono_literals;

// Expectations for the update manager: its poll pause in ms, and its log lines with level
// prefixes. It logs "initializing" before each create attempt, so a failed create is preceded by
// that line too.
struct UCM {
    using Observable = servicechecks::UCMObservable;
    using Fake = FakeUCMAPI;
    static constexpr std::int64_t kPause = 200;
    static constexpr const char* kNotAvailable = "info UCM: Proxy not available...";
    static constexpr const char* kStopped = "info UCM: Stop requested, no longer waiting for the service";
    static constexpr const char* kNoAdapterCheck = "error GetVersions service is not available in UCM!\n";
    static std::vector<std::string> Connected() {
        return {"info initializing the UCM daemon.", "info connected to UCM daemon"};
    }
    static std::vector<std::string> FailedCreate(const std::string& what) {
        return {"info initializing the UCM daemon.", "error UCM: " + what};
    }
    // Gives the fake an answer with an empty cluster list, so timer checks can succeed.
    static void Answers(Fake& fake) { fake.SetAnswer(Answer<Output>::With({})); }
};

// Expectations for the diagnostic manager. Its pause is 500 ms, and unlike the update manager it
// logs only the connected line on success, with no initializing line.
struct DM {
    using Observable = servicechecks::DMObservable;
    using Fake = FakeDMAPI;
    static constexpr std::int64_t kPause = 500;
    static constexpr const char* kNotAvailable = "info DM Proxy not available...";
    static constexpr const char* kStopped = "info DM: Stop requested, no longer waiting for the service";
    static constexpr const char* kNoAdapterCheck = "error CheckAPI: DM Interface is null";
    static std::vector<std::string> Connected() { return {"info connected to DM daemon"}; }
    static std::vector<std::string> FailedCreate(const std::string& what) { return {"error DM: " + what}; }
    static void Answers(Fake& fake) { fake.SetAnswer(Answer<State>::With(State::kStarted)); }
};

// Builds a list of `times` copies of `line`. A count of 0 gives an empty list.
std::vector<std::string> Repeat(const std::string& line, int times) { return std::vector<std::string>(times, line); }

// Takes `a` by value, so the caller's list is left untouched.
std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Typed fixture that runs the same connection tests over both monitors. Its members are built
// fresh for each test, so the fake's journal and the captured log start empty.
template <typename Monitor>
class Connect : public ::testing::Test {
protected:
    using Interface = typename Monitor::Observable::APIFactory::result_type::element_type;

    // An observable whose factory hands out `fake` (counting the calls).
    std::shared_ptr<typename Monitor::Observable> Make(servicechecks::ServicePoll loop, std::uint32_t interval = 1000) {
        // The configuration carries an interval in ms (50 in the timer test), 3, and the name
        // "watched". The name appears in the "API Check succeeded for watched" line.
        return std::make_shared<typename Monitor::Observable>(
            listener, framework::ConfigurationData{interval, 3, "watched"},
            [this]() -> std::shared_ptr<Interface> {
                // Counted so that the tests can prove each ConnectAPI asks the factory exactly
                // once.
                ++factoryCalls;
                return fake;
            },
            gateway, std::move(loop));
    }

    test_support::ScopedCapture capture;
    const std::shared_ptr<test_support::LogRecorder> log = capture.sink;
    NullListener listener;
    std::shared_ptr<test_support::FakeGateway> gateway = std::make_shared<test_support::FakeGateway>();
    std::shared_ptr<typename Monitor::Fake> fake = std::make_shared<typename Monitor::Fake>();
    RecordingPoll poll;
    int factoryCalls = 0;
};

using Monitors = ::testing::Types<UCM, DM>;
// Every TYPED_TEST below runs twice, once with UCM and once with DM as TypeParam.
TYPED_TEST_SUITE(Connect, Monitors);

// With finds scripted false, false, false, true, the poll fails three passes. That gives three
// not-available lines and three recorded sleeps of kPause. The fourth find succeeds and is
// followed by one create.
TYPED_TEST(Connect, SearchesOncePerPauseUntilAProxyExists) {
    this->fake->ScriptFinds({false, false, false, true});
    auto observable = this->Make(this->poll.Poll());
    observable->ConnectAPI();

    EXPECT_EQ(this->log->Lines(), Join(Repeat(TypeParam::kNotAvailable, 3), TypeParam::Connected()));
    EXPECT_EQ(this->poll.Sleeps(), std::vector<std::int64_t>(3, TypeParam::kPause));
    EXPECT_EQ(this->fake->Journal(), (std::vector<std::string>{"find", "find", "find", "find", "create 1"}));
    EXPECT_EQ(this->factoryCalls, 1);
    EXPECT_EQ(observable->GetAPI(), this->fake);
}

// Uses a real sleep and never stops. Two failed finds mean two real pauses, so the connection
// takes at least 400 ms for UCM and 1000 ms for DM.
TYPED_TEST(Connect, PausesInRealTimeBetweenSearches) {
    this->fake->ScriptFinds({false, false, true});
    auto observable = this->Make({framework::SleepMilliseconds, [] { return false; }});
    const auto start = std::chrono::steady_clock::now();
    observable->ConnectAPI();
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2 * TypeParam::kPause));
    EXPECT_TRUE(this->fake->IsProxyCreated());
}

// The scripted find always fails, and the recording poll is told to stop after two pauses. The
// expected result is three finds, three not-available lines, then the stop line and no create.
TYPED_TEST(Connect, AStopRequestEndsThePollWithoutAProxy) {
    this->fake->ScriptFinds({false});
    this->poll.StopAfter(2);
    auto observable = this->Make(this->poll.Poll());
    observable->ConnectAPI();

    EXPECT_EQ(this->log->Lines(), Join(Repeat(TypeParam::kNotAvailable, 3), {TypeParam::kStopped}));
    EXPECT_EQ(this->fake->Journal(), (std::vector<std::string>{"find", "find", "find"}));
    EXPECT_FALSE(this->fake->IsProxyCreated());
}

// The find succeeds, but the first create throws. The failure is logged, one pause is taken, and
// the second create yields the proxy.
TYPED_TEST(Connect, AProxyThatCannotBeMadeIsTriedAgainAfterAPause) {
    this->fake->ScriptFinds({true});
    this->fake->FailCreates(1);
    auto observable = this->Make(this->poll.Poll());
    observable->ConnectAPI();

    EXPECT_EQ(this->log->Lines(), Join(TypeParam::FailedCreate("Service handle does not name an instance of fake"),
                                       TypeParam::Connected()));
    EXPECT_EQ(this->poll.Sleeps(), std::vector<std::int64_t>{TypeParam::kPause});
    EXPECT_TRUE(this->fake->IsProxyCreated());
}

// The factory here makes a new fake each time. Two connections must produce two adapters, each
// with one find and one create, and the second adapter must be the one stored.
TYPED_TEST(Connect, EveryConnectionStartsWithAFreshAdapter) {
    std::vector<std::shared_ptr<typename TypeParam::Fake>> made;
    auto observable = std::make_shared<typename TypeParam::Observable>(
        this->listener, framework::ConfigurationData{1000, 3, "watched"},
        [&made]() -> std::shared_ptr<typename TestFixture::Interface> {
            made.push_back(std::make_shared<typename TypeParam::Fake>());
            made.back()->ScriptFinds({true});
            return made.back();
        },
        this->gateway, this->poll.Poll());
    observable->ConnectAPI();
    observable->ConnectAPI();

    ASSERT_EQ(made.size(), 2U);
    EXPECT_EQ(observable->GetAPI(), made[1]);
    for (const auto& adapter : made) {
        EXPECT_EQ(adapter->Journal(), (std::vector<std::string>{"find", "create 1"}));
    }
}

// After Stop the stored adapter is null. A check then fails at once with the monitor's no-adapter
// error, and the fake sees no call.
TYPED_TEST(Connect, StopDropsTheAdapterAndLaterChecksFailAtOnce) {
    this->fake->ScriptFinds({true});
    auto observable = this->Make(this->poll.Poll());
    observable->ConnectAPI();
    observable->Stop();
    EXPECT_EQ(observable->GetAPI(), nullptr);

    this->log->Clear();
    EXPECT_FALSE(observable->CheckAPI());
    EXPECT_EQ(this->log->Lines(), std::vector<std::string>{TypeParam::kNoAdapterCheck});
    EXPECT_EQ(this->fake->Journal(), (std::vector<std::string>{"find", "create 1"}));
}

// The 50 ms interval makes the timers check quickly. The first find fails, so the first log line
// must be the not-available text, and at least two checks must reach the fake before Stop clears
// the adapter.
TYPED_TEST(Connect, StartConnectsAndThenChecksOnTheTimers) {
    this->fake->ScriptFinds({false, true});
    TypeParam::Answers(*this->fake);
    auto observable = this->Make(this->poll.Poll(), 50);
    observable->Start();
    const auto called = [this] {
        const auto journal = this->fake->Journal();
        return std::count(journal.begin(), journal.end(), "call") >= 2;
    };
    EXPECT_TRUE(test_support::WaitUntil(called, 5000ms));
    EXPECT_TRUE(this->log->WaitFor("API Check succeeded for watched", 5000ms));
    observable->Stop();

    const auto lines = this->log->Lines();
    ASSERT_GE(lines.size(), 2U);
    EXPECT_EQ(lines[0], TypeParam::kNotAvailable);
    EXPECT_EQ(observable->GetAPI(), nullptr);
}

// Named fixtures for the tests where the two monitors behave differently.
class ConnectUCM : public Connect<UCM> {};
class ConnectDM : public Connect<DM> {};

// The update-manager poll works on the adapter it stored at its start, to
// the end, whatever is stored meanwhile.
TEST_F(ConnectUCM, ThePollKeepsTheAdapterItStartedWith) {
    // Each sleep stores another adapter that already has a proxy. The update-manager poll still
    // finds three times and creates on its own adapter, leaves the other untouched, and the last
    // stored adapter remains stored.
    fake->ScriptFinds({false, false, true});
    auto observable = Make(poll.Poll());
    auto other = std::make_shared<FakeUCMAPI>();
    other->SetProxy(true);
    poll.OnSleep([&] { observable->SetAPI(other); });
    observable->ConnectAPI();

    EXPECT_EQ(fake->Journal(), (std::vector<std::string>{"find", "find", "find", "create 1"}));
    EXPECT_TRUE(other->Journal().empty());
    EXPECT_EQ(observable->GetAPI(), other);
}

// The factory returns null, so ConnectAPI logs the null-interface error and returns without
// polling.
TEST_F(ConnectUCM, AnEmptyAdapterEndsThePoll) {
    fake.reset();
    auto observable = Make(poll.Poll());
    observable->ConnectAPI();
    EXPECT_EQ(log->Lines(), std::vector<std::string>{"error UCM Interface is null"});
}

// The diagnostic-manager poll reads the stored adapter anew after every
// pass: another adapter with a proxy ends it, an empty one ends it with an
// error.
TEST_F(ConnectDM, ThePollReadsTheStoredAdapterAfterEveryPass) {
    // The original fake never finds, yet the poll ends after one pass. The replacement stored
    // during the sleep already has a proxy, and it is never called.
    fake->ScriptFinds({false});
    auto observable = Make(poll.Poll());
    auto other = std::make_shared<FakeDMAPI>();
    other->SetProxy(true);
    poll.OnSleep([&] { observable->SetAPI(other); });
    observable->ConnectAPI();

    EXPECT_EQ(fake->Journal(), std::vector<std::string>{"find"});
    EXPECT_TRUE(other->Journal().empty());
    EXPECT_EQ(log->Lines(), std::vector<std::string>{DM::kNotAvailable});
}

TEST_F(ConnectDM, AnEmptyAdapterEndsThePollWithAnError) {
    fake->ScriptFinds({false});
    auto observable = Make(poll.Poll());
    // Storing null during the sleep ends the poll after the not-available line with the
    // null-interface error. A second connection whose factory gives null logs the same error at
    // once.
    poll.OnSleep([&] { observable->SetAPI(nullptr); });
    observable->ConnectAPI();
    EXPECT_EQ(log->Lines(), (std::vector<std::string>{DM::kNotAvailable, "error DM Interface is null"}));

    log->Clear();
    fake.reset();
    observable->ConnectAPI();
    EXPECT_EQ(log->Lines(), std::vector<std::string>{"error DM Interface is null"});
}

}  // namespace
