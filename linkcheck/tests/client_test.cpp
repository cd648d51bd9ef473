// The Client's searches, binding, subscription and reception over recording
// stand-ins of the generated proxies.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fakes.h"
#include "linkcheck/client.h"
#include "test_support/log_recorder.h"
#include "test_support/wait.h"

namespace {

using namespace test_support;
using namespace std::chrono_literals;

using test_support::WaitUntil;

// Each test starts from an empty log recorder and cleared fakes, because the journal, the failures
// and the search handlers are process-wide and outlive a test.
class ClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        log = test_support::LogRecorder::Install();
        reset_fakes();
    }
    // Replaces any earlier holder and client, so a loop can build a fresh client for each host
    // name.
    void make(const std::string& host) {
        holder = std::make_shared<FakeProxyHolder>();
        client = std::make_shared<FakeClient>(holder, host);
    }
    // Keeps only lines that start with "info ", leaving out error and debug lines.
    std::vector<std::string> info() { return log->Matching("info "); }

    std::shared_ptr<test_support::LogRecorder> log;
    std::shared_ptr<FakeProxyHolder> holder;
    std::shared_ptr<FakeClient> client;
};

// Each role's searches must match found_channels in vm_role.cpp, with selftest first. The log
// names channel n as Event n+1, so housekeeping's channels 0, 2 and 5 appear as Event1, Event3 and
// Event6.
TEST_F(ClientTest, InitStartsTheSearchesOfTheRoleSelftestFirst) {
    const struct {
        std::string host;
        std::vector<std::string> finds;
        std::vector<std::string> lines;
    } cases[] = {
        {kHk,
         {"find selftest", "find AP_HK", "find JP_HK", "find AP_HK2"},
         {"COM selftest", "Event1", "Event3", "Event6"}},
        {kAp, {"find selftest", "find HK_AP", "find HK_AP2"}, {"COM selftest", "Event2", "Event5"}},
        {kJp, {"find selftest", "find HK_JP"}, {"COM selftest", "Event4"}},
        {"elsewhere", {"find selftest"}, {"COM selftest"}},
    };
    for (const auto& c : cases) {
        // Reset inside the loop, because otherwise the previous case's search handlers and journal
        // entries would carry over.
        reset_fakes();
        log->Clear();
        make(c.host);
        client->init();
        EXPECT_EQ(Journal::instance().entries(), c.finds) << c.host;
        std::vector<std::string> expected;
        for (const auto& l : c.lines) {
            expected.push_back("info Registered callback function for " + l);
        }
        EXPECT_EQ(log->Lines(), expected) << c.host;
    }
}

TEST_F(ClientTest, TheFirstHandleOfTheFirstNonEmptyListBindsTheProxy) {
    make(kJp);
    client->init();
    Journal::instance().clear();
    // An empty list binds nothing and logs nothing beyond the two callback lines from init.
    HK_JPProxy::found({});  // nothing yet
    EXPECT_TRUE(log->Lines().size() == 2u);
    EXPECT_EQ(holder->get_proxy_event4(), nullptr);

    // Of the two handles, only the first (provider 7) creates a proxy, and 8 is ignored.
    HK_JPProxy::found({HK_JPProxy::handle(7), HK_JPProxy::handle(8)});
    auto proxy = holder->get_proxy_event4();
    ASSERT_NE(proxy, nullptr);
    EXPECT_EQ(proxy->handle().get_provider(), 7u);
    EXPECT_EQ(Journal::instance().starting("proxy"), std::vector<std::string>{"proxy HK_JP 7"});
    EXPECT_EQ(
        info(),
        (std::vector<std::string>{
            "info Registered callback function for COM selftest", "info Registered callback function for Event4",
            "info Event server with instance id HK_JP available", "info Event server with instance id HK_JP available",
            "info Event server HK_JP initialized", "info Subscribe Event with instance id HK_JP"}));
    // The receive handler may be set after found returns, so the test polls instead of checking
    // once.
    ASSERT_TRUE(WaitUntil([&] { return proxy->HK_JP_response_data.handler_sets() == 1; }));

    // Later lists: availability lines only; an empty one: the lost line, the proxy stays.
    log->Clear();
    HK_JPProxy::found({HK_JPProxy::handle(9)});
    HK_JPProxy::found({});
    HK_JPProxy::found({HK_JPProxy::handle(9)});
    EXPECT_EQ(log->Lines(), (std::vector<std::string>{"info Event server with instance id HK_JP available",
                                                      "error Lost Event server instance",
                                                      "info Event server with instance id HK_JP available"}));
    EXPECT_EQ(holder->get_proxy_event4(), proxy);
    EXPECT_EQ(Journal::instance().starting("proxy").size(), 1u);
    EXPECT_EQ(Journal::instance().starting("subscribe").size(), 1u);
    // The pause gives any further receive handler time to be set before the test checks that only
    // one was.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(proxy->HK_JP_response_data.handler_sets(), 1);  // one receive starter
}

TEST_F(ClientTest, TheLostLineOfChannelZeroEndsWithABlank) {
    make(kHk);
    client->init();
    AP_HKProxy::found({AP_HKProxy::handle(1)});
    log->Clear();
    AP_HKProxy::found({});
    EXPECT_EQ(log->Lines(), std::vector<std::string>{"error Lost Event server instance "});
}

TEST_F(ClientTest, ASubscriptionRefusedWithInvalidArgumentIsLoggedAndStartsNoReception) {
    make(kAp);
    client->init();
    // Makes the fake Subscribe of HK_AP throw Invalid_argument_exception, whose what() text the
    // client is expected to log as an error.
    Failures::instance().subscribe = {"HK_AP"};
    log->Clear();
    HK_APProxy::found({HK_APProxy::handle(3)});
    const auto lines = log->Lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], "info Event server HK_AP initialized");
    EXPECT_EQ(lines[2], "error " + std::string(zn::com::Invalid_argument_exception().what()));
    auto proxy = holder->get_proxy_event2();
    ASSERT_NE(proxy, nullptr);
    // After the pause, zero handler sets shows that reception never started for the refused
    // subscription.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(proxy->HK_AP_response_data.handler_sets(), 0);
}

TEST_F(ClientTest, AFindHandlerSubscribesEveryBoundEventOfTheRole) {
    make(kHk);
    client->init();
    Journal::instance().clear();
    JP_HKProxy::found({JP_HKProxy::handle(1)});
    AP_HKProxy::found({AP_HKProxy::handle(1)});
    // The number that closes each subscribe entry is the reserve count, not the provider, and each
    // event is subscribed exactly once.
    EXPECT_EQ(Journal::instance().starting("subscribe"),
              (std::vector<std::string>{"subscribe JP_HK 1", "subscribe AP_HK 1"}));
}

TEST_F(ClientTest, ReceivedValuesAreRecordedPerChannel) {
    make(kHk);
    client->init();
    SelftestProxy::found({SelftestProxy::handle(1)});
    AP_HKProxy::found({AP_HKProxy::handle(2)});
    auto selftest = holder->get_proxy_selftest();
    auto query = holder->get_proxy_event1();
    ASSERT_TRUE(WaitUntil(
        [&] { return selftest->selftest_data.handler_sets() == 1 && query->AP_HK_query_data.handler_sets() == 1; }));
    // Before any delivery, a channel's record has waiting set to true and value set to 0.
    EXPECT_TRUE(client->received(6).waiting.load());
    EXPECT_EQ(client->received(6).value.load(), 0u);
    log->Clear();

    selftest->selftest_data.deliver(17);
    EXPECT_EQ(log->Lines(), std::vector<std::string>{"debug received data from selftest: 17"});
    EXPECT_EQ(client->received(6).value.load(), 17u);
    EXPECT_FALSE(client->received(6).waiting.load());
    EXPECT_EQ(client->last_value(6), 17u);

    // Two arrivals before anybody reads: the second value stays.
    query->AP_HK_query_data.deliver(5);
    // Each deliver runs the handler, which drains the queue, so the later value 6 overwrites 5.
    query->AP_HK_query_data.deliver(6);
    EXPECT_EQ(client->received(0).value.load(), 6u);
    EXPECT_EQ(client->last_value(0), 6u);
    EXPECT_FALSE(client->received(0).waiting.load());

    // A call that finds no sample (taken by an earlier call) changes nothing.
    client->received(0).waiting.store(true);
    // notify runs the handler on an empty queue, so GetNewSamples returns 0 and the record keeps
    // the waiting flag the test set.
    query->AP_HK_query_data.notify();
    EXPECT_TRUE(client->received(0).waiting.load());
    EXPECT_EQ(client->last_value(0), 6u);
    // Channels nobody delivered on keep their initial values.
    EXPECT_TRUE(client->received(2).waiting.load());
    EXPECT_EQ(client->last_value(2), 0u);
}

TEST_F(ClientTest, NoHandlerRunsOnceTheClientIsGone) {
    make(kJp);
    client->init();
    SelftestProxy::found({SelftestProxy::handle(1)});
    auto proxy = holder->get_proxy_selftest();
    ASSERT_TRUE(WaitUntil([&] { return proxy->selftest_data.handler_sets() == 1; }));
    // The search handler stays registered with HK_JPProxy after the client is destroyed, and found
    // would throw if it were not. Both calls below therefore do run handlers the client
    // registered, and those handlers must log nothing.
    client.reset();
    log->Clear();
    proxy->selftest_data.deliver(3);
    HK_JPProxy::found({HK_JPProxy::handle(1)});
    EXPECT_TRUE(log->Lines().empty());
}

}  // namespace
