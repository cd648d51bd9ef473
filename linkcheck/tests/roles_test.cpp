// VM roles from host names, and what each role creates, offers, stops,
// finds and subscribes, in order.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "fakes.h"
#include "linkcheck/server.h"
#include "linkcheck/vm_role.h"
#include "test_support/log_recorder.h"

namespace {

using linkcheck::VmRole;
using namespace test_support;

// The cast to unsigned char keeps std::toupper defined for bytes above 127.
std::string upper(std::string text) {
    for (auto& c : text) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

// A role is chosen only by an exact, case-sensitive match of the whole name. Upper case, a
// trailing or leading space, a domain suffix, a shortened name and the empty string all give
// OTHER.
TEST(RoleFromHostName, OnlyTheExactNameSelectsARole) {
    const struct {
        std::string host;
        VmRole role;
    } cases[] = {
        {kHk, VmRole::HOUSEKEEPING},
        {kAp, VmRole::ADAPTIVE},
        {kJp, VmRole::JAVA},
        {upper(kHk), VmRole::OTHER},
        {kAp + " ", VmRole::OTHER},
        {" " + kJp, VmRole::OTHER},
        {kHk + ".example.com", VmRole::OTHER},
        {kAp.substr(0, kAp.size() - 1), VmRole::OTHER},
        {"", VmRole::OTHER},
        {"localhost", VmRole::OTHER},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(linkcheck::role_from_host_name(c.host), c.role) << "'" << c.host << "'";
    }
}

// If two names were equal, the table above would expect two roles from one host.
TEST(RoleFromHostName, TheThreeBuildTimeNamesAreDistinct) {
    EXPECT_NE(kHk, kAp);
    EXPECT_NE(kHk, kJp);
    EXPECT_NE(kAp, kJp);
}

class SkeletonHolder : public ::testing::Test {
protected:
    void SetUp() override {
        log = test_support::LogRecorder::Install();
        reset_fakes();
    }
    std::shared_ptr<test_support::LogRecorder> log;
};

// For each operation, the role's skeletons appear in channel order, and only create carries " mode
// 1". For the Java VM the create entries are "create selftest mode 1" then "create JP_HK mode 1".
// The offer and stop entries follow in the same order, then the destroy entries.
TEST_F(SkeletonHolder, EachRoleCreatesOffersAndStopsItsSkeletonsSelftestFirst) {
    const struct {
        std::string host;
        std::vector<std::string> ids;
    } cases[] = {
        {kHk, {"selftest", "HK_AP", "HK_JP", "HK_AP2"}},
        {kAp, {"selftest", "AP_HK", "AP_HK2"}},
        {kJp, {"selftest", "JP_HK"}},
        {"unknown-vm", {"selftest"}},
    };
    for (const auto& c : cases) {
        reset_fakes();
        {
            auto holder = std::make_shared<FakeSkeletonHolder>();
            linkcheck::Server server(holder, c.host);
            server.init();
            server.start();
            server.stop();
        }
        std::vector<std::string> expected;
        for (const char* op : {"create", "offer", "stop"}) {
            for (const auto& id : c.ids) {
                // op is a const char*, so it is compared through std::string to match on content
                // and not on address.
                expected.push_back(std::string(op) + " " + id + (op == std::string("create") ? " mode 1" : ""));
            }
        }
        // Destruction: selftest first, then the others in reverse channel order.
        std::vector<std::string> destroyed{"destroy selftest"};
        // This fixed reverse order is filtered down to the role's skeletons. For the housekeeping
        // VM it gives destroy selftest, HK_AP2, HK_JP, HK_AP.
        for (const char* id : {"AP_HK2", "HK_AP2", "HK_JP", "JP_HK", "HK_AP", "AP_HK"}) {
            if (std::find(c.ids.begin(), c.ids.end(), id) != c.ids.end()) {
                destroyed.push_back(std::string("destroy ") + id);
            }
        }
        expected.insert(expected.end(), destroyed.begin(), destroyed.end());
        EXPECT_EQ(Journal::instance().entries(), expected) << c.host;
    }
}

// A second init creates each successor before it destroys the skeleton it replaces, channel by
// channel, and it offers nothing until the next start.
TEST_F(SkeletonHolder, ASecondInitReplacesEverySkeletonAfterCreatingItsSuccessor) {
    auto holder = std::make_shared<FakeSkeletonHolder>();
    linkcheck::Server server(holder, kAp);
    server.init();
    auto* first = holder->skeleton<6>();
    server.start();
    Journal::instance().clear();
    server.init();
    EXPECT_NE(holder->skeleton<6>(), first);
    EXPECT_EQ(Journal::instance().entries(),
              (std::vector<std::string>{"create selftest mode 1", "destroy selftest", "create AP_HK mode 1",
                                        "destroy AP_HK", "create AP_HK2 mode 1", "destroy AP_HK2"}));
    // Nothing is offered until the next start.
    EXPECT_TRUE(Journal::instance().starting("offer").empty());
    server.start();
    EXPECT_EQ(Journal::instance().starting("offer"),
              (std::vector<std::string>{"offer selftest", "offer AP_HK", "offer AP_HK2"}));
}

// Every send is logged before the holder is called, even with no skeletons yet or with no skeleton
// for that channel on this role. Only sends with a matching skeleton reach the journal.
TEST_F(SkeletonHolder, ServerLogsEachOperationBeforeTheHolderCallAndSendsOnTheRightEvent) {
    auto holder = std::make_shared<FakeSkeletonHolder>();
    linkcheck::Server server(holder, kHk);
    // Without skeletons a send does nothing.
    server.send_selftest(5);
    EXPECT_TRUE(Journal::instance().starting("send").empty());
    server.init();
    server.send_selftest(17);
    server.send_response_HK_to_AP(18);
    server.send_response_HK_to_JP(19);
    server.send_response_AP_to_HK(20);  // no AP_HK2 skeleton on the housekeeping VM
    EXPECT_EQ(Journal::instance().starting("send"),
              (std::vector<std::string>{"send selftest 17", "send HK_AP 18", "send HK_JP 19"}));
    const std::vector<std::string> expected{"debug Send selftest with value: 5",
                                            "info Init Server",
                                            "debug Send selftest with value: 17",
                                            "debug Send response from HK to AP with value: 18",
                                            "debug Send response from HK to JP with value: 19",
                                            "debug Send response from AP to HK with value: 20"};
    EXPECT_EQ(log->Lines(), expected);
}

// After 200 re-creations raced against the sender, exactly one journal entry for a single send
// shows the holder still works.
TEST_F(SkeletonHolder, AReconnectNeverReplacesASkeletonWhileASendRuns) {
    // Sends on one thread, re-creation on another: under the sanitizers a
    // send on a destroyed skeleton or an unguarded slot shows at once.
    auto holder = std::make_shared<FakeSkeletonHolder>();
    holder->create_skeletons(kHk);
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        std::uint32_t value = 0;
        while (!stop.load()) {
            holder->send_selftest(++value);
            holder->send_event2(value);
        }
    });
    for (int i = 0; i < 200; ++i) {
        holder->create_skeletons(kHk);
        holder->offer_services(kHk);
    }
    stop.store(true);
    sender.join();
    // Clearing after the join leaves out the entries from the race.
    Journal::instance().clear();
    holder->send_selftest(1);
    EXPECT_EQ(Journal::instance().entries(), std::vector<std::string>{"send selftest 1"});
}

class ProxyHolder : public ::testing::Test {
protected:
    void SetUp() override {
        log = test_support::LogRecorder::Install();
        reset_fakes();
    }
    template <typename P>
    static std::shared_ptr<P> make(std::uint64_t provider = 1) {
        return std::make_shared<P>(P::handle(provider));
    }
    void set_all(FakeProxyHolder& holder) {
        holder.set_proxy_event1(make<AP_HKProxy>());
        holder.set_proxy_event2(make<HK_APProxy>());
        holder.set_proxy_event3(make<JP_HKProxy>());
        holder.set_proxy_event4(make<HK_JPProxy>());
        holder.set_proxy_event5(make<HK_AP2Proxy>());
        holder.set_proxy_event6(make<AP_HK2Proxy>());
        holder.set_proxy_selftest(make<SelftestProxy>());
        // Clearing keeps the setters' own entries out of the subscription checks.
        Journal::instance().clear();
    }
    std::shared_ptr<test_support::LogRecorder> log;
};

// For each role, the channels are subscribed once with selftest first, and a repeat subscribes
// nothing. An unsubscribe covers them all, and the next subscribe takes them all again.
TEST_F(ProxyHolder, EachRoleSubscribesItsEventsOnceSelftestFirst) {
    const struct {
        std::string host;
        std::vector<std::string> subscribed;
    } cases[] = {
        {kHk, {"subscribe selftest 1", "subscribe AP_HK 1", "subscribe JP_HK 1", "subscribe AP_HK2 1"}},
        {kAp, {"subscribe selftest 1", "subscribe HK_AP 1", "subscribe HK_AP2 1"}},
        {kJp, {"subscribe selftest 1", "subscribe HK_JP 1"}},
        {"other", {"subscribe selftest 1"}},
    };
    for (const auto& c : cases) {
        FakeProxyHolder holder;
        set_all(holder);
        holder.subscribe_events(c.host);
        EXPECT_EQ(Journal::instance().entries(), c.subscribed) << c.host;
        Journal::instance().clear();
        holder.subscribe_events(c.host);  // nothing new
        EXPECT_TRUE(Journal::instance().entries().empty()) << c.host;
        holder.unsubscribe_events();
        std::vector<std::string> unsubscribed;
        for (const auto& s : c.subscribed) {
            // This cuts off the last word and adds the prefix, so "subscribe selftest 1" becomes
            // "unsubscribe selftest".
            unsubscribed.push_back("un" + s.substr(0, s.rfind(' ')));
        }
        // The unsubscribe order is not checked, so both lists are sorted.
        std::sort(unsubscribed.begin(), unsubscribed.end());
        auto actual = Journal::instance().entries();
        std::sort(actual.begin(), actual.end());
        EXPECT_EQ(actual, unsubscribed) << c.host;
        Journal::instance().clear();
        holder.subscribe_events(c.host);  // everything again
        EXPECT_EQ(Journal::instance().entries(), c.subscribed) << c.host;
    }
}

// Only proxies that have been set are subscribed. A proxy set later is subscribed on the next
// call, and the ones already subscribed are not subscribed again.
TEST_F(ProxyHolder, OnlyProxiesPresentAreSubscribedAndLaterOnesJoin) {
    FakeProxyHolder holder;
    EXPECT_EQ(holder.get_proxy_event1(), nullptr);
    EXPECT_EQ(holder.get_proxy_selftest(), nullptr);
    holder.set_proxy_event3(make<JP_HKProxy>());
    Journal::instance().clear();
    holder.subscribe_events(kHk);
    EXPECT_EQ(Journal::instance().entries(), std::vector<std::string>{"subscribe JP_HK 1"});
    holder.set_proxy_event1(make<AP_HKProxy>());
    Journal::instance().clear();
    holder.subscribe_events(kHk);
    EXPECT_EQ(Journal::instance().entries(), std::vector<std::string>{"subscribe AP_HK 1"});
    // After event1 and event3 are subscribed, slots 0 and 2 are set, while slot 6 stays unset with
    // no selftest proxy.
    EXPECT_TRUE(holder.is_subscribed(0));
    EXPECT_TRUE(holder.is_subscribed(2));
    EXPECT_FALSE(holder.is_subscribed(6));
}

// A failed selftest subscription throws before any role channel is tried, and it is not tried
// again on the next call. A failed role channel is tried again.
TEST_F(ProxyHolder, AFailedRoleChannelIsRetriedAFailedSelftestIsNot) {
    FakeProxyHolder holder;
    set_all(holder);
    Failures::instance().subscribe = {"selftest"};
    EXPECT_THROW(holder.subscribe_events(kJp), zn::com::Invalid_argument_exception);
    EXPECT_EQ(Journal::instance().entries(), std::vector<std::string>{"subscribe-failed selftest"});
    Failures::instance().reset();
    Journal::instance().clear();
    holder.subscribe_events(kJp);
    EXPECT_EQ(Journal::instance().entries(), std::vector<std::string>{"subscribe HK_JP 1"});

    FakeProxyHolder second;
    set_all(second);
    Failures::instance().subscribe = {"HK_JP"};
    EXPECT_THROW(second.subscribe_events(kJp), zn::com::Invalid_argument_exception);
    Failures::instance().reset();
    Journal::instance().clear();
    second.subscribe_events(kJp);
    EXPECT_EQ(Journal::instance().entries(), std::vector<std::string>{"subscribe HK_JP 1"});
}

// Eight threads subscribe at once, and each channel must still be subscribed exactly once. The
// entries are sorted because the threads' order is free.
TEST_F(ProxyHolder, ConcurrentSubscribersSubscribeEachChannelOnce) {
    FakeProxyHolder holder;
    set_all(holder);
    std::vector<std::thread> threads;
    threads.reserve(8);
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            // The getter runs alongside the other threads' subscriptions.
            holder.subscribe_events(kHk);
            (void)holder.get_proxy_event1();
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    auto entries = Journal::instance().entries();
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{"subscribe AP_HK 1", "subscribe AP_HK2 1", "subscribe JP_HK 1",
                                                 "subscribe selftest 1"}));
}

}  // namespace
