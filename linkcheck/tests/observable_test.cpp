// The observable's check, reply thread and life cycle, over the real Client
// and Server with stand-ins of the generated proxies and of the skeleton
// holder.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fakes.h"
#include "framework/system_call.h"
#include "linkcheck/com_observable.h"
#include "test_support/log_recorder.h"
#include "test_support/recording_listener.h"
#include "test_support/wait.h"

namespace {

using namespace test_support;
using namespace std::chrono_literals;

using test_support::WaitUntil;

// A skeleton holder whose self-test send does what the test says and whose
// other sends are recorded as (event number, value).
class SteeredSkeletons : public linkcheck::Server_Skeleton_Interface {
public:
    void offer_services(const std::string&) override {}
    void stop_offer_services(const std::string&) override { record("stop offers"); }
    void create_skeletons(const std::string&) override {}
    // Counts the send before running the action, so a send whose action throws is still counted.
    // The action is copied under the lock and run after the lock is released, so it can deliver a
    // reply or throw without holding the mutex.
    void send_selftest(std::uint32_t value) override {
        std::function<void(std::uint32_t)> action;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_selftestSends;
            // Copying lets on_selftest replace the action between cases while an earlier copy may
            // still be running.
            action = m_onSelftest;
        }
        // With no action set, the send is only counted: nothing is delivered and nothing is
        // thrown.
        if (action) {
            action(value);
        }
    }
    // Each send is recorded as the number of its event. The reply-thread tests compare these
    // pairs, for example {6, 42}.
    void send_event1(std::uint32_t value) override { add(1, value); }
    void send_event2(std::uint32_t value) override { add(2, value); }
    void send_event3(std::uint32_t value) override { add(3, value); }
    void send_event4(std::uint32_t value) override { add(4, value); }
    void send_event5(std::uint32_t value) override { add(5, value); }
    void send_event6(std::uint32_t value) override { add(6, value); }

    // Replaces any earlier action. CheckOutcomes sets a new one for each case on the same holder.
    void on_selftest(std::function<void(std::uint32_t)> action) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_onSelftest = std::move(action);
    }
    // Runs before a send on events 1 to 6 is recorded, on the sending thread.
    void on_send(std::function<void(int, std::uint32_t)> action) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_onSend = std::move(action);
    }
    std::vector<std::pair<int, std::uint32_t>> sends() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_sends;
    }
    int selftest_sends() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_selftestSends;
    }

private:
    // The action runs before the pair is recorded. An action that blocks therefore holds the reply
    // thread with nothing recorded yet, and one that throws leaves no record at all.
    void add(int event, std::uint32_t value) {
        std::function<void(int, std::uint32_t)> action;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            action = m_onSend;
        }
        if (action) {
            action(event, value);
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_sends.emplace_back(event, value);
    }
    // Guards every field below. The actions themselves run outside it.
    std::mutex m_mutex;
    std::function<void(std::uint32_t)> m_onSelftest;
    std::function<void(int, std::uint32_t)> m_onSend;
    std::vector<std::pair<int, std::uint32_t>> m_sends;
    int m_selftestSends = 0;
};

// Drops every state change, for the fixture tests that never look at them.
class NullListener : public framework::ObservableListener {
public:
    void OnObservableStateChanged(framework::Observable*, const std::string&, const std::string&, bool) override {}
};

using test_support::RecordingListener;

using Observable =
    linkcheck::COMObservable<FakeClient, linkcheck::Server, FakeProxyInterface, linkcheck::Server_Skeleton_Interface>;

class ObservableTest : public ::testing::Test {
protected:
    void SetUp() override {
        log = test_support::LogRecorder::Install();
        reset_fakes();
    }
    // Each call replaces the proxy holder, the skeleton holder and the observable, all built for
    // the given host.
    void make(const std::string& host) {
        proxies = std::make_shared<FakeProxyHolder>();
        skeletons = std::make_shared<SteeredSkeletons>();
        observable = std::make_shared<Observable>(listener, framework::ConfigurationData{100, 2, "com-test"}, proxies,
                                                  skeletons, host, framework::GetSystemCallAPI());
    }
    // Binds the self-test proxy and waits for its receive handler.
    std::shared_ptr<SelftestProxy> bind_selftest() {
        // The wait below is the sign that the observable bound the proxy and set its handler.
        // Because it is EXPECT and not ASSERT, the proxy is returned even after a timeout.
        SelftestProxy::found({SelftestProxy::handle(1)});
        auto proxy = proxies->get_proxy_selftest();
        EXPECT_TRUE(WaitUntil([&] { return proxy->selftest_data.handler_sets() == 1; }));
        return proxy;
    }

    NullListener listener;
    std::shared_ptr<test_support::LogRecorder> log;
    std::shared_ptr<FakeProxyHolder> proxies;
    std::shared_ptr<SteeredSkeletons> skeletons;
    std::shared_ptr<Observable> observable;
};

// The loop stops once both ends are seen. If the 200 values were equally likely, a given end would
// be missed in all 20000 draws with a chance of about e^-100.
TEST(SelftestValue, LiesBetweenOneAndTwoHundredAndReachesBothEnds) {
    bool one = false;
    bool two_hundred = false;
    for (int i = 0; i < 20000 && !(one && two_hundred); ++i) {
        const auto value = linkcheck::random_selftest_value();
        ASSERT_GE(value, 1u);
        ASSERT_LE(value, 200u);
        one = one || value == 1;
        two_hundred = two_hundred || value == 200;
    }
    EXPECT_TRUE(one);
    EXPECT_TRUE(two_hundred);
}

TEST_F(ObservableTest, CheckOutcomes) {
    // These are the four ways the steered self-test send can answer the check.
    enum class Answer { same, none, different, platform_failure };
    const struct {
        const char* name;
        Answer answer;
        // This is what CheckAPI should return. Only a thrown platform exception gives false, while
        // a mismatch or a missing reply still passes.
        bool result;
        bool mismatch;  // the comparison's error line
    } cases[] = {
        {"value comes back", Answer::same, true, false},
        {"no value within the wait", Answer::none, true, true},
        {"a different value", Answer::different, true, true},
        {"the platform throws", Answer::platform_failure, false, false},
    };
    // All four cases share one observable, so the value received last carries over from case to
    // case.
    make(kJp);
    observable->ConnectAPI();
    auto proxy = bind_selftest();
    for (const auto& c : cases) {
        // The answer is captured by value so each action keeps its own case. The delivery runs
        // inside send_selftest, so the reply is in place before the check starts to wait.
        skeletons->on_selftest([&, answer = c.answer](std::uint32_t value) {
            switch (answer) {
                case Answer::same:
                    proxy->selftest_data.deliver(value);
                    break;
                case Answer::different:
                    // This always differs from what was sent, even for 200, which becomes 201.
                    proxy->selftest_data.deliver(value + 1);
                    break;
                case Answer::none:
                    break;
                case Answer::platform_failure:
                    // The exception leaves send_selftest, passes through the observable's send,
                    // and reaches CheckAPI.
                    throw zn::com::Transport_exception();
            }
        });
        if (c.answer == Answer::none) {
            // The check then compares with the value received last, which is
            // the last check's own; the next random value would equal it one
            // time in 200.  0 is a value that no check sends.
            proxy->selftest_data.deliver(0);
        }
        // Clearing the log makes every count below refer to this case alone.
        log->Clear();
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(observable->CheckAPI(), c.result) << c.name;
        const auto took = std::chrono::steady_clock::now() - start;
        const auto lines = log->Lines();
        if (c.answer == Answer::platform_failure) {
            // The transport error must be the last line logged, and no reference value may be
            // logged, which means the failing send ends the check.
            EXPECT_EQ(lines.back(), "error COM: Transport exception") << c.name;
            EXPECT_EQ(log->Count("Reference_Value"), 0u) << c.name;
            continue;
        }
        // The sent and received numbers are cut out of the two debug lines, and the expected error
        // line is rebuilt from them. For example, sent 57 and received 0 give "error COM: Expected
        // value 57, received value 0".
        const auto reference = log->Matching("debug Reference_Value: ");
        const auto received = log->Matching("debug Received_Value from selftest: ");
        ASSERT_EQ(reference.size(), 1u) << c.name;
        ASSERT_EQ(received.size(), 1u) << c.name;
        const std::string sent = reference[0].substr(std::string("debug Reference_Value: ").size());
        const std::string got = received[0].substr(std::string("debug Received_Value from selftest: ").size());
        EXPECT_EQ(log->Count("error COM: Expected value " + sent + ", received value " + got), c.mismatch ? 1u : 0u)
            << c.name;
        EXPECT_EQ(sent == got, !c.mismatch) << c.name;
        // A missing reply has to last through the whole wait, assumed here to be about one second.
        // Any reply should end the wait well before 900 ms.
        if (c.answer == Answer::none) {
            EXPECT_GE(took, 1000ms) << c.name;
            EXPECT_LT(took, 3000ms) << c.name;
        } else {
            EXPECT_LT(took, 900ms) << c.name;
        }
    }
}

// No selftest proxy is ever found here, so the received value stays 0. The mismatch is logged, but
// the check still passes after exactly one send.
TEST_F(ObservableTest, WithoutABoundProxyTheCheckComparesWithZero) {
    make(kAp);
    observable->ConnectAPI();
    log->Clear();
    EXPECT_TRUE(observable->CheckAPI());
    EXPECT_EQ(log->Count("debug Received_Value from selftest: 0"), 1u);
    EXPECT_EQ(log->Count(", received value 0"), 1u);
    EXPECT_EQ(skeletons->selftest_sends(), 1);
}

// Each check logs the invalid host and passes without sending and without choosing a reference
// value.
TEST_F(ObservableTest, AnUnknownHostSendsNothingAndPasses) {
    make("kitchen-vm");
    observable->ConnectAPI();
    log->Clear();
    EXPECT_TRUE(observable->CheckAPI());
    EXPECT_TRUE(observable->CheckAPI());
    EXPECT_EQ(log->Count("error COM: Invalid hostname: kitchen-vm"), 2u);
    EXPECT_EQ(skeletons->selftest_sends(), 0);
    EXPECT_EQ(log->Count("Reference_Value"), 0u);
}

// On the adaptive VM, a query on the event 5 proxy is answered on event 6 with the same value.
TEST_F(ObservableTest, TheAdaptiveReplyThreadEchoesEachQueryOnce) {
    make(kAp);
    observable->ConnectAPI();
    HK_AP2Proxy::found({HK_AP2Proxy::handle(4)});
    auto query = proxies->get_proxy_event5();
    // Delivering before the handler is set could lose the query, so the test waits for the handler
    // first.
    ASSERT_TRUE(WaitUntil([&] { return query->HK_AP_query_data.handler_sets() == 1; }));
    query->HK_AP_query_data.deliver(42);
    ASSERT_TRUE(WaitUntil([&] { return skeletons->sends().size() == 1; }));
    // The largest uint32 checks that the value is neither truncated nor signed, both in the send
    // and in the log line (4294967295).
    query->HK_AP_query_data.deliver(0xFFFFFFFFu);
    ASSERT_TRUE(WaitUntil([&] { return skeletons->sends().size() == 2; }));
    // The pause gives any duplicate answer time to show up before the exact list is compared.
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(skeletons->sends(), (std::vector<std::pair<int, std::uint32_t>>{{6, 42u}, {6, 0xFFFFFFFFu}}));
    EXPECT_EQ(log->Matching("debug Send response from AP to HK with value: "),
              (std::vector<std::string>{"debug Send response from AP to HK with value: 42",
                                        "debug Send response from AP to HK with value: 4294967295"}));
}

// While the reply thread is blocked in its first answer, queries 2 and 3 arrive. Only 3 is
// answered after the release, so a later query overwrites an earlier unanswered one.
TEST_F(ObservableTest, QueriesArrivingWhileTheReplyThreadIsBusyGetOneAnswerWithTheLastValue) {
    make(kAp);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> sending{0};
    // The shared_future is captured by value, and fetch_add returns the old count, so only the
    // first send blocks.
    skeletons->on_send([&, released](int, std::uint32_t) {
        if (sending.fetch_add(1) == 0) {
            released.wait();  // the first answer blocks the reply thread
        }
    });
    observable->ConnectAPI();
    HK_AP2Proxy::found({HK_AP2Proxy::handle(4)});
    auto query = proxies->get_proxy_event5();
    ASSERT_TRUE(WaitUntil([&] { return query->HK_AP_query_data.handler_sets() == 1; }));
    query->HK_AP_query_data.deliver(1);
    // A count of 1 means the reply thread is inside its first send, which is still unrecorded.
    ASSERT_TRUE(WaitUntil([&] { return sending.load() == 1; }));
    // Two queries before the thread gets back to the channel.
    query->HK_AP_query_data.deliver(2);
    query->HK_AP_query_data.deliver(3);
    release.set_value();
    ASSERT_TRUE(WaitUntil([&] { return skeletons->sends().size() == 2; }));
    // The pause lets an unwanted third answer, such as the value 2, be recorded before the
    // comparison.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(skeletons->sends(), (std::vector<std::pair<int, std::uint32_t>>{{6, 1u}, {6, 3u}}));
}

// Every self-test send throws. The run loop must report not-alive exactly once, and only after at
// least two failed attempts, never getting as far as logging a reference value.
TEST(ObservableRun, ASendThatAlwaysThrowsIsReportedNotAliveOnceTheRetriesAreUsedUp) {
    auto log = test_support::LogRecorder::Install();
    reset_fakes();
    RecordingListener listener;
    auto proxies = std::make_shared<FakeProxyHolder>();
    auto skeletons = std::make_shared<SteeredSkeletons>();
    skeletons->on_selftest([](std::uint32_t) { throw zn::com::Transport_exception(); });
    auto observable = std::make_shared<Observable>(listener, framework::ConfigurationData{50, 2, "com-test"}, proxies,
                                                   skeletons, kJp, framework::GetSystemCallAPI());
    observable->Start();
    // EXPECT keeps Stop running even if no flag ever arrives. The flags are read only after Stop,
    // so the single false is all that was reported.
    EXPECT_TRUE(WaitUntil([&] { return !listener.AliveFlags().empty(); }));
    observable->Stop();
    EXPECT_EQ(listener.AliveFlags(), std::vector<bool>{false});
    EXPECT_GE(log->Count("error COM: Transport exception"), 2u);
    EXPECT_EQ(log->Count("Reference_Value"), 0u);
}

// The housekeeping thread handles the adaptive channel first. A Java query alone gets no answer,
// but once the adaptive query arrives both are answered, the adaptive one first.
TEST_F(ObservableTest, TheHousekeepingReplyThreadServesItsTwoChannelsInTurn) {
    make(kHk);
    observable->ConnectAPI();
    AP_HKProxy::found({AP_HKProxy::handle(1)});
    JP_HKProxy::found({JP_HKProxy::handle(2)});
    auto ap = proxies->get_proxy_event1();
    auto jp = proxies->get_proxy_event3();
    ASSERT_TRUE(WaitUntil(
        [&] { return ap->AP_HK_query_data.handler_sets() == 1 && jp->JP_HK_query_data.handler_sets() == 1; }));
    // A query from the Java VM waits while the adaptive VM has sent none.
    jp->JP_HK_query_data.deliver(7);
    // For 150 ms the Java query must stay unanswered.
    std::this_thread::sleep_for(150ms);
    EXPECT_TRUE(skeletons->sends().empty());
    ap->AP_HK_query_data.deliver(8);
    ASSERT_TRUE(WaitUntil([&] { return skeletons->sends().size() == 2; }));
    EXPECT_EQ(skeletons->sends(), (std::vector<std::pair<int, std::uint32_t>>{{2, 8u}, {4, 7u}}));
}

// Init and callback registration run twice, but the reply thread starts only once, and one query
// must still get exactly one answer.
TEST_F(ObservableTest, ASecondConnectStartsNoSecondReplyThread) {
    make(kAp);
    observable->ConnectAPI();
    observable->ConnectAPI();
    EXPECT_EQ(log->Count("Reply thread running now"), 1u);
    EXPECT_EQ(log->Count("info Init Server"), 2u);
    EXPECT_EQ(log->Count("info Registered callback function for COM selftest"), 2u);
    // Still one thread answering: one query, one answer.
    HK_AP2Proxy::found({HK_AP2Proxy::handle(4)});
    auto query = proxies->get_proxy_event5();
    ASSERT_TRUE(WaitUntil([&] { return query->HK_AP_query_data.handler_sets() == 1; }));
    query->HK_AP_query_data.deliver(9);
    ASSERT_TRUE(WaitUntil([&] { return !skeletons->sends().empty(); }));
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(skeletons->sends().size(), 1u);
}

TEST_F(ObservableTest, ConnectOffersBeforeItSearches) {
    make(kJp);
    observable->ConnectAPI();
    // The offer must be logged before the self-test search registers its callback.
    const long offer = log->IndexOf("info Starting Server");
    const long search = log->IndexOf("info Registered callback function for COM selftest");
    ASSERT_GE(offer, 0);
    EXPECT_LT(offer, search);
}

// Stop must unsubscribe first and withdraw the offers after that, both in the fake journal and in
// the log.
TEST_F(ObservableTest, StopUnsubscribesAndWithdrawsTheOffers) {
    make(kJp);
    observable->ConnectAPI();
    // Binding gives Stop a subscription to withdraw. Clearing the journal afterwards leaves only
    // Stop's entries.
    bind_selftest();
    Journal::instance().clear();
    observable->Stop();
    EXPECT_EQ(Journal::instance().entries(), (std::vector<std::string>{"unsubscribe selftest", "stop offers"}));
    EXPECT_GE(log->IndexOf("info Stopping Server"), log->IndexOf("info Unsubscribe Event"));
}

TEST_F(ObservableTest, DestructionEndsTheReplyThreadPromptly) {
    // The fakes are reset for each host because make builds new holders, while the fake state
    // outlives them.
    for (const auto& host : {kHk, kAp, kJp}) {
        reset_fakes();
        make(host);
        observable->ConnectAPI();
        // Bound query channels make the housekeeping and adaptive threads wait for a query.
        if (host == kHk) {
            AP_HKProxy::found({AP_HKProxy::handle(1)});
        } else if (host == kAp) {
            HK_AP2Proxy::found({HK_AP2Proxy::handle(1)});
        }
        // The pause lets the reply thread reach its wait before destruction begins.
        std::this_thread::sleep_for(50ms);
        const auto start = std::chrono::steady_clock::now();
        // This drops the only pointer the test holds. Destruction must end the reply thread within
        // 500 ms.
        observable.reset();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms) << host;
    }
}

}  // namespace
