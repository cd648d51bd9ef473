// The communication layer between real processes over a comrouterd in a
// private temporary directory.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "ara/log/logging.h"
#include "calc_interface.h"
#include "test_support/router_fixture.h"
#include "zn/com/runtime.h"

namespace {

using test_support::Calc;
using test_support::CalcProxy;
using test_support::CalcSkeleton;
using test_support::Child;
using test_support::WaitUntil;
using zn::com::Service_handle_container;
using namespace std::chrono_literals;

// Records every call of a find-service handler.
struct Search_log {
    // The handler runs on runtime threads, so every access to calls takes this mutex.
    std::mutex mutex;
    std::vector<Service_handle_container> calls;

    // The handler captures this, so the log must outlive the search. The tests declare it before
    // the search handle, so it is destroyed after that handle.
    zn::com::Find_service_handler handler() {
        return [this](Service_handle_container handles) {
            std::lock_guard<std::mutex> lock(mutex);
            calls.push_back(std::move(handles));
        };
    }
    // True once the last call reported exactly n handles.
    bool last_has(std::size_t n) {
        std::lock_guard<std::mutex> lock(mutex);
        return !calls.empty() && calls.back().size() == n;
    }
    Service_handle_container last() {
        std::lock_guard<std::mutex> lock(mutex);
        // Returns an empty container while no call has come yet.
        return calls.empty() ? Service_handle_container{} : calls.back();
    }
};

class Com : public ::testing::Test {
protected:
    // Starts a peer process that talks over the fixture's FIFO, and waits for its "ready" line.
    // EXPECT is used here because gtest's ASSERT cannot be used in a function that returns a
    // value.
    std::unique_ptr<Child> peer() {
        auto child = std::make_unique<Child>(COM_TEST_PEER_PATH, std::vector<std::string>{}, router.FifoPath());
        EXPECT_FALSE(child->WaitForLine("ready").empty());
        return child;
    }
    // Sends one line and returns the peer's line that starts with answer; the tests treat an empty
    // result as no answer.
    static std::string command(Child& child, const std::string& line, const std::string& answer) {
        child.WriteLine(line);
        return child.WaitForLine(answer);
    }

    // Each test gets its own daemon and runtime, built in declaration order.
    test_support::RouterFixture router;  // before the runtime: its socket path goes into the environment
    zn::com::runtime::Component_singleton runtime{false, ""};
};

TEST_F(Com, OfferInOneProcessIsFoundInAnotherAndGoesWithStopOfferAndDeath) {
    EXPECT_TRUE(zn::com::runtime::find_service(Calc::service_id, "*").empty());
    Search_log search;
    // The search begins before any offer exists, so every change after it is reported.
    auto handle = zn::com::runtime::start_find_service(Calc::service_id, "a", search.handler());

    auto offering = peer();
    ASSERT_FALSE(command(*offering, "offer a", "offered").empty());
    ASSERT_TRUE(WaitUntil([&] { return search.last_has(1); }));
    EXPECT_EQ(search.last()[0].get_instance_id().to_string(), "a");
    EXPECT_EQ(search.last()[0].get_service_id(), Calc::service_id);
    EXPECT_EQ(zn::com::runtime::find_service(Calc::service_id, "*").size(), 1u);
    // A search for one named instance does not match another name.
    EXPECT_TRUE(zn::com::runtime::find_service(Calc::service_id, "b").empty());

    ASSERT_FALSE(command(*offering, "stop a", "stopped").empty());
    EXPECT_TRUE(WaitUntil([&] { return search.last_has(0); }));
    EXPECT_TRUE(zn::com::runtime::find_service(Calc::service_id, "*").empty());

    ASSERT_FALSE(command(*offering, "offer a", "offered").empty());
    ASSERT_TRUE(WaitUntil([&] { return search.last_has(1); }));
    // SIGKILL gives the peer no chance to stop its offer, yet the offer must still disappear.
    offering->Signal(SIGKILL);
    EXPECT_TRUE(WaitUntil([&] { return search.last_has(0); }));
    EXPECT_TRUE(zn::com::runtime::find_service(Calc::service_id, "*").empty());

    // Only changes are reported, and no call carried a list of two.
    std::lock_guard<std::mutex> lock(search.mutex);
    // Four calls, one per change: found, gone, found, gone.
    EXPECT_EQ(search.calls.size(), 4u);
}

TEST_F(Com, EventsTravelToSubscribersWithTheirReserve) {
    auto offering = peer();
    ASSERT_FALSE(command(*offering, "offer a", "offered").empty());
    auto handles = zn::com::runtime::find_service(Calc::service_id, "a");
    ASSERT_EQ(handles.size(), 1u);
    CalcProxy proxy(handles[0]);

    // A reserve of 0 samples is refused.
    EXPECT_THROW(proxy.value.Subscribe(0), zn::com::Invalid_argument_exception);
    proxy.value.Unsubscribe();  // not subscribed: nothing happens
    proxy.value.Subscribe(2);
    proxy.value.Subscribe(5);  // subscribed: keeps the reserve of 2
    proxy.marker.Subscribe(1);
    EXPECT_EQ(proxy.value.GetSubscriptionState(), ara::com::SubscriptionState::kSubscribed);
    std::atomic<int> markers{0};
    // The marker handler counts the samples it takes, so markers tells how many markers have come
    // in.
    proxy.marker.SetReceiveHandler([&] { markers += static_cast<int>(proxy.marker.GetNewSamples([](auto) {})); });

    // Samples of one provider arrive in order: the marker comes after 1, 2, 3.
    for (const char* line : {"send a 1", "send a 2", "send a 3", "mark a"}) {
        offering->WriteLine(line);
    }
    // With a reserve of 2, the values 1, 2 and 3 all arrive before anything is read, so only the
    // newest two are still held.
    ASSERT_TRUE(WaitUntil([&] { return markers.load() == 1; }));
    std::vector<std::uint32_t> values;
    EXPECT_EQ(proxy.value.GetNewSamples([&](const ara::com::SamplePtr<std::uint32_t>& s) { values.push_back(*s); }),
              2u);
    EXPECT_EQ(values, (std::vector<std::uint32_t>{2, 3}));
    // Samples already taken are not given out a second time.
    EXPECT_EQ(proxy.value.GetNewSamples([&](auto) { ADD_FAILURE(); }), 0u);

    // With a receive handler every value comes through it, in order.
    std::mutex mutex;
    std::vector<std::uint32_t> received;
    proxy.value.SetReceiveHandler([&] {
        proxy.value.GetNewSamples([&](const ara::com::SamplePtr<std::uint32_t>& s) {
            std::lock_guard<std::mutex> lock(mutex);
            received.push_back(*s);
        });
    });
    // Each value is awaited before the next is sent, so order and completeness are checked one at
    // a time.
    for (int i = 10; i < 20; ++i) {
        ASSERT_FALSE(command(*offering, "send a " + std::to_string(i), "sent").empty());
        ASSERT_TRUE(WaitUntil([&] {
            std::lock_guard<std::mutex> lock(mutex);
            return !received.empty() && received.back() == static_cast<std::uint32_t>(i);
        }));
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(received.size(), 10u);
    }

    // After Unsubscribe nothing more arrives; the marker proves the sample went by.
    proxy.value.Unsubscribe();
    // A second Unsubscribe does nothing.
    proxy.value.Unsubscribe();
    for (const char* line : {"send a 99", "mark a"}) {
        offering->WriteLine(line);
    }
    // The marker goes out after 99 from the same provider. Once it has arrived, 99 would have
    // arrived too if it were still delivered.
    ASSERT_TRUE(WaitUntil([&] { return markers.load() == 2; }));
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(received.size(), 10u);
}

TEST_F(Com, ASubscriberKilledWithoutUnsubscribingCostsTheDaemonAndTheOthersNothing) {
    // Names too long to be kept inside a string object itself; the victim
    // is the only subscriber of one instance and shares the other.
    const std::string shared = "instance-with-a-longer-name";
    const std::string alone = "instance-only-the-victim-subscribes";
    auto offering = peer();
    ASSERT_FALSE(command(*offering, "offer " + shared, "offered").empty());
    ASSERT_FALSE(command(*offering, "offer " + alone, "offered").empty());
    auto handles = zn::com::runtime::find_service(Calc::service_id, shared);
    ASSERT_EQ(handles.size(), 1u);
    CalcProxy proxy(handles[0]);
    std::atomic<std::uint32_t> last{0};
    proxy.value.SetReceiveHandler([&] { proxy.value.GetNewSamples([&](auto sample) { last = *sample; }); });
    proxy.value.Subscribe(1);

    // A second round checks that the daemon's cleanup after the first kill left it able to handle
    // another one.
    for (int round = 1; round <= 2; ++round) {
        auto victim = peer();
        ASSERT_FALSE(command(*victim, "subscribe " + alone, "subscribed").empty());
        ASSERT_FALSE(command(*victim, "subscribe " + shared, "subscribed").empty());
        victim->Signal(SIGKILL);
        ASSERT_TRUE(victim->WaitForExit(20s).has_value());
        // Another process's sample still reaches this one, and searches are
        // answered.
        const auto value = static_cast<std::uint32_t>(round * 10);
        // Each try sends the value again and waits 200 ms for it, for up to 20 s in all.
        EXPECT_TRUE(test_support::WaitUntil(
            [&] {
                offering->WriteLine("send " + shared + " " + std::to_string(value));
                return test_support::WaitUntil([&] { return last.load() == value; }, 200ms);
            },
            20s))
            << "round " << round;
        // The offers of both instances survive the subscriber's death.
        EXPECT_EQ(zn::com::runtime::find_service(Calc::service_id, "*").size(), 2u) << "round " << round;
    }
    // Ending with code 0 after the kills shows the daemon's state stayed consistent.
    router.router().Signal(SIGTERM);
    const auto status = router.router().WaitForExit(20s);
    ASSERT_TRUE(status.has_value()) << "comrouterd does not end";
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, 0);
}

TEST_F(Com, AProcessWithManyLongOffersHidesNoOtherFromASearch) {
    auto real = peer();
    ASSERT_FALSE(command(*real, "offer real", "offered").empty());
    auto crowd = peer();
    // 250 offers with ids of 300 bytes: a list of some 78 kB.
    ASSERT_FALSE(command(*crowd, "crowd 250 300", "crowded 250").empty());

    // 251 means the crowd's 250 offers plus "real". Offers are listed in the order they were made,
    // so "real" comes first.
    const auto handles = zn::com::runtime::find_service(Calc::service_id, "*");
    ASSERT_EQ(handles.size(), 251u);
    EXPECT_EQ(handles.front().get_instance_id().to_string(), "real");
    // Calling Pid through the first handle shows it reaches the real peer's process.
    EXPECT_EQ(CalcProxy(handles.front()).Pid().get(), static_cast<std::uint32_t>(real->pid()));
    Search_log search;
    auto handle = zn::com::runtime::start_find_service(Calc::service_id, "*", search.handler());
    ASSERT_TRUE(test_support::WaitUntil([&] { return search.last_has(251); }));
    EXPECT_EQ(search.last().front().get_instance_id().to_string(), "real");
    ASSERT_FALSE(command(*real, "stop real", "stopped").empty());
    // Stopping one offer is reported as a list of 250.
    EXPECT_TRUE(test_support::WaitUntil([&] { return search.last_has(250); }));
}

TEST_F(Com, OneSearchsHandlerNeverOverlapsItselfButSearchesRunSideBySide) {
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::atomic<int> calls{0};
    auto busy = zn::com::runtime::start_find_service(Calc::service_id, "*", [&](const Service_handle_container&) {
        // inside counts concurrent runs of this one handler; anything above 1 means an overlap.
        if (++inside > 1) {
            overlapped = true;
        }
        std::this_thread::sleep_for(20ms);
        --inside;
        ++calls;
    });
    // The handler of a second search runs while the first one's waits for it.
    std::promise<void> second_ran;
    auto second_future = second_ran.get_future().share();
    std::atomic<bool> saw_second{false};
    // This handler blocks for up to 5 s, waiting for the handler of the other search on "w".
    // saw_second becomes true only if the two ran at the same time.
    auto waiting = zn::com::runtime::start_find_service(Calc::service_id, "w", [&](const Service_handle_container& h) {
        if (!h.empty()) {
            saw_second = second_future.wait_for(5s) == std::future_status::ready;
        }
    });
    auto other = zn::com::runtime::start_find_service(Calc::service_id, "w", [&](const Service_handle_container& h) {
        if (!h.empty()) {
            second_ran.set_value();
        }
    });

    auto offering = peer();
    // Twelve quick changes reach the busy handler, which sleeps 20 ms each time. The test asks
    // only for at least two calls and no overlap.
    for (int i = 0; i < 6; ++i) {
        offering->WriteLine("offer i" + std::to_string(i));
        offering->WriteLine("stop i" + std::to_string(i));
    }
    offering->WriteLine("offer w");
    ASSERT_FALSE(offering->WaitForLine("offered w").empty());
    EXPECT_TRUE(WaitUntil([&] { return saw_second.load(); }));
    EXPECT_TRUE(WaitUntil([&] { return calls.load() >= 2 && inside.load() == 0; }));
    EXPECT_FALSE(overlapped.load());
}

TEST_F(Com, ReleasingTheSearchHandleEndsTheSearch) {
    std::atomic<int> calls{0};
    auto handle =
        zn::com::runtime::start_find_service(Calc::service_id, "a", [&](const Service_handle_container&) { ++calls; });
    auto offering = peer();
    ASSERT_FALSE(command(*offering, "offer a", "offered").empty());
    ASSERT_TRUE(WaitUntil([&] { return calls.load() == 1; }));
    // After stop, this search's handler is never called again.
    handle.stop();
    ASSERT_FALSE(command(*offering, "stop a", "stopped").empty());
    // A later search sees the change, the stopped one does not.
    Search_log later;
    auto later_handle = zn::com::runtime::start_find_service(Calc::service_id, "a", later.handler());
    ASSERT_FALSE(command(*offering, "offer a", "offered").empty());
    ASSERT_TRUE(WaitUntil([&] { return later.last_has(1); }));
    // The later search saw two more changes, while the stopped one still has its single call.
    EXPECT_EQ(calls.load(), 1);
}

TEST_F(Com, EveryProcessFindsItsOwnOfferFirst) {
    auto first = peer();
    auto second = peer();
    ASSERT_FALSE(command(*first, "offer selftest", "offered").empty());
    ASSERT_FALSE(command(*second, "offer selftest", "offered").empty());
    // The own offer is made last of the three, yet it is expected first.
    CalcSkeleton own("selftest");
    own.OfferService();

    Search_log search;
    auto handle = zn::com::runtime::start_find_service(Calc::service_id, "selftest", search.handler());
    ASSERT_TRUE(WaitUntil([&] { return search.last_has(3); }));
    const auto handles = search.last();
    std::vector<std::uint32_t> pids;
    for (const auto& h : handles) {
        CalcProxy proxy(h);
        pids.push_back(proxy.Pid().get());
    }
    // Own process first, then the others in the order they offered.
    EXPECT_EQ(pids, (std::vector<std::uint32_t>{static_cast<std::uint32_t>(::getpid()),
                                                static_cast<std::uint32_t>(first->pid()),
                                                static_cast<std::uint32_t>(second->pid())}));
    // A one-shot search of all instances also lists the own offer first.
    EXPECT_EQ(zn::com::runtime::find_service(Calc::service_id, "*").front(), handles.front());
    for (Child* child : {first.get(), second.get()}) {
        // Each peer is asked which process its own first handle belongs to, and it answers with
        // its own pid.
        EXPECT_EQ(command(*child, "first selftest", "first pid"), "first pid " + std::to_string(child->pid()));
    }
}

TEST_F(Com, MethodCallsAndFieldGettersAnswerThroughFutures) {
    auto offering = peer();
    ASSERT_FALSE(command(*offering, "offer a", "offered").empty());
    auto handles = zn::com::runtime::find_service(Calc::service_id, "a");
    ASSERT_EQ(handles.size(), 1u);
    CalcProxy proxy(handles[0]);

    EXPECT_EQ(proxy.Add(2, 3).get(), 5u);
    // The answer wraps modulo 2^32: 0xFFFFFFFF + 2 is 1.
    EXPECT_EQ(proxy.Add(0xFFFFFFFFu, 2).get(), 1u);
    EXPECT_EQ(proxy.State.Get().get(), Calc::State::running);
    auto slow = proxy.Fail(4);
    EXPECT_EQ(proxy.Add(1, 1).get(), 2u);  // served beside the slow call
    // The slow call still answers correctly after the quick one has been served.
    EXPECT_EQ(slow.get(), 42u);

    try {
        proxy.Fail(1).get();
        ADD_FAILURE() << "no exception";
    } catch (const zn::com::Application_error& e) {
        EXPECT_EQ(e.code(), 7u);
        EXPECT_STREQ(e.what(), "calculation failed");
    }
    EXPECT_THROW(proxy.Fail(2).get(), zn::com::Service_not_available_exception);
    // A plain std::runtime_error thrown by the handler reaches the caller as a
    // Transport_exception.
    EXPECT_THROW(proxy.Fail(3).get(), zn::com::Transport_exception);

    ASSERT_FALSE(command(*offering, "stop a", "stopped").empty());
    // After the offer stops, the same proxy's calls fail. Once the offer is made again, that same
    // proxy works.
    EXPECT_THROW(proxy.Add(1, 2).get(), zn::com::Service_not_available_exception);
    ASSERT_FALSE(command(*offering, "offer a", "offered").empty());
    EXPECT_EQ(proxy.Add(1, 2).get(), 3u);

    // A call pending when the provider dies is answered as not available;
    // later calls fail at once once the platform knows it is gone.
    auto pending = proxy.Fail(5);
    offering->Signal(SIGKILL);
    // Fail(5) sleeps 5 s, so an answer within 3 s can only come from the provider's death.
    ASSERT_EQ(pending.wait_for(3s), std::future_status::ready);
    EXPECT_THROW(pending.get(), zn::com::Service_not_available_exception);
    // The catch sits around the call itself, not around get: once the loss is known, Add throws at
    // once instead of returning a future.
    EXPECT_TRUE(WaitUntil([&] {
        try {
            proxy.Add(1, 2);
            return false;
        } catch (const zn::com::Service_not_available_exception&) {
            return true;
        }
    }));
}

TEST_F(Com, EndingTheMethodCallsFailsTheWaitingAndLaterOnesAndNothingElse) {
    auto offering = peer();
    ASSERT_FALSE(command(*offering, "offer a", "offered").empty());
    auto handles = zn::com::runtime::find_service(Calc::service_id, "a");
    ASSERT_EQ(handles.size(), 1u);
    CalcProxy proxy(handles[0]);
    std::atomic<std::uint32_t> last{0};
    proxy.value.SetReceiveHandler([&] { proxy.value.GetNewSamples([&](auto sample) { last = *sample; }); });
    proxy.value.Subscribe(1);
    EXPECT_EQ(proxy.Add(2, 3).get(), 5u);

    auto answered_in_5s = proxy.Fail(5);
    zn::com::runtime::end_method_calls();
    // The 3 s wait is shorter than the handler's 5 s, so the answer comes from end_method_calls
    // and not from the provider.
    ASSERT_EQ(answered_in_5s.wait_for(3s), std::future_status::ready);
    EXPECT_THROW(answered_in_5s.get(), zn::com::Transport_exception);
    // Later calls and getters fail at once.
    auto call = proxy.Add(1, 1);
    auto getter = proxy.State.Get();
    // A wait of zero proves these futures were already failed when they were returned.
    ASSERT_EQ(call.wait_for(0s), std::future_status::ready);
    ASSERT_EQ(getter.wait_for(0s), std::future_status::ready);
    EXPECT_THROW(call.get(), zn::com::Transport_exception);
    EXPECT_THROW(getter.get(), zn::com::Transport_exception);

    // Searches and events go on.
    EXPECT_EQ(zn::com::runtime::find_service(Calc::service_id, "*").size(), 1u);
    ASSERT_FALSE(command(*offering, "send a 7", "sent").empty());
    EXPECT_TRUE(test_support::WaitUntil([&] { return last.load() == 7u; }));
}

TEST_F(Com, ABrokenDaemonMakesCallsFailInsteadOfHanging) {
    auto offering = peer();
    ASSERT_FALSE(command(*offering, "offer a", "offered").empty());
    auto handles = zn::com::runtime::find_service(Calc::service_id, "a");
    ASSERT_EQ(handles.size(), 1u);
    CalcProxy proxy(handles[0]);
    proxy.value.Subscribe(1);
    CalcSkeleton own("mine");
    own.OfferService();
    // Sending works while the daemon is up.
    own.value.Send(1);
    Search_log search;
    auto handle = zn::com::runtime::start_find_service(Calc::service_id, "a", search.handler());
    ASSERT_TRUE(WaitUntil([&] { return search.last_has(1); }));

    auto pending = proxy.Fail(5);
    const auto killed = test_support::Clock::now();
    router.KillRouter();
    ASSERT_EQ(pending.wait_for(2s), std::future_status::ready);
    EXPECT_THROW(pending.get(), zn::com::Transport_exception);
    // The pending call must fail within 2 s of the kill, far sooner than its handler's 5 s.
    EXPECT_LT(test_support::Clock::now() - killed, 2s);

    // Noticing the loss can take a moment, so the send is retried until it throws.
    EXPECT_TRUE(WaitUntil([&] {
        try {
            own.value.Send(2);
            return false;
        } catch (const zn::com::Transport_exception&) {
            return true;
        }
    }));
    EXPECT_THROW(proxy.Add(1, 2).get(), zn::com::Transport_exception);
    const auto before_find = test_support::Clock::now();
    EXPECT_TRUE(zn::com::runtime::find_service(Calc::service_id, "*").empty());
    // A search without a daemon must come back empty within a second.
    EXPECT_LT(test_support::Clock::now() - before_find, 1s);
    // While no daemon runs, these calls must not throw; an escaped exception would fail the test.
    proxy.value.Unsubscribe();
    proxy.value.Subscribe(1);
    own.StopOfferService();
    own.OfferService();

    // A new daemon learns everything again from the processes.
    router.StartRouter();
    // 2 means the peer's "a" and this process's "mine", learned again by the new daemon.
    EXPECT_TRUE(WaitUntil([&] { return zn::com::runtime::find_service(Calc::service_id, "*").size() == 2; }));
    // Retries while calls still fail with an infrastructure error.
    EXPECT_TRUE(WaitUntil([&] {
        try {
            return proxy.Add(2, 2).get() == 4u;
        } catch (const zn::com::Infrastructure_exception&) {
            return false;
        }
    }));
    EXPECT_NO_THROW(own.value.Send(3));
    std::atomic<bool> got{false};
    proxy.value.SetReceiveHandler([&] { proxy.value.GetNewSamples([&](auto s) { got = *s == 7u; }); });
    // The value is sent again every 100 ms until the resubscribed proxy receives 7.
    EXPECT_TRUE(WaitUntil([&] {
        offering->WriteLine("send a 7");
        return WaitUntil([&] { return got.load(); }, 100ms);
    }));
}

TEST(ComStandalone, ArgumentsThePlatformCannotWorkWithAreRejected) {
    test_support::RouterFixture router;
    zn::com::runtime::Component_singleton runtime(false, "");
    // The four rejected cases each hit one check of the skeleton constructor: an empty instance, a
    // wildcard, poll mode, and a mode value outside the enum.
    struct Case {
        const char* instance;
        zn::com::Method_call_processing_mode mode;
    } const rejected[] = {
        {"", zn::com::Method_call_processing_mode::kEvent},
        {"*", zn::com::Method_call_processing_mode::kEvent},
        {"a", zn::com::Method_call_processing_mode::kPoll},
        {"a", static_cast<zn::com::Method_call_processing_mode>(9)},
    };
    for (const auto& c : rejected) {
        EXPECT_THROW(CalcSkeleton(c.instance, c.mode), zn::com::Invalid_argument_exception) << c.instance;
    }
    EXPECT_NO_THROW(CalcSkeleton("a", zn::com::Method_call_processing_mode::kEventSingleThread));
    EXPECT_THROW(CalcProxy(qv::com::runtime::Service_handle{}), zn::com::Invalid_argument_exception);
    EXPECT_THROW(CalcProxy(qv::com::runtime::Service_handle("other::Interface", "a", 5)),
                 zn::com::Invalid_argument_exception);

    EXPECT_STREQ(zn::com::Service_not_available_exception().what(), "Service not available exception");
    EXPECT_STREQ(zn::com::Transport_exception().what(), "Transport exception");
    // Binding these references checks at compile time that Invalid_argument_exception is an
    // Infrastructure_exception and that this in turn is a std::logic_error.
    const zn::com::Infrastructure_exception& base = zn::com::Invalid_argument_exception();
    const std::logic_error& logic = base;
    (void)logic;
}

// What the daemon refuses fails in the caller: the offer or subscription
// that goes beyond a limit of its connection throws and is not made, and the
// ones before it stand.  Each case in a fresh runtime, one connection.
TEST(ComStandalone, OffersAndSubscriptionsTheDaemonRefusesFailInTheCaller) {
    test_support::RouterFixture router;
    // Byte case: 17 ids of 60000 bytes make 1,020,000 bytes, under 1,048,576, and an 18th brings
    // 1,080,000, over it. Offer case: indices 0 to 255 fill 256 places, so "i256" is refused.
    struct Case {
        bool subscribe;
        std::size_t taken;  // the ones the connection may hold
        std::size_t id_length;
        const char* reason;
    } const cases[] = {
        {false, 256, 0, "offer of comtest::Calc i256 refused: 256 per connection"},
        {false, 17, 60000, "refused: 1048576 bytes of names per connection"},
        {true, 17, 60000, "refused: 1048576 bytes of names per connection"},
    };
    for (const auto& c : cases) {
        const std::string what = std::string(c.subscribe ? "subscriptions" : "offers") +
                                 (c.id_length != 0 ? " of " + std::to_string(c.id_length) + "-byte ids" : "");
        // A fresh runtime per case gives a new connection whose counts start at zero.
        zn::com::runtime::Component_singleton runtime(false, "");
        auto id = [&](std::size_t i) {
            std::string name = "i" + std::to_string(i);
            // Pads the name with 'x' up to id_length. With 0 the name keeps its length, for
            // example "i256".
            name.resize(std::max(c.id_length, name.size()), 'x');
            return name;
        };
        std::vector<std::unique_ptr<CalcSkeleton>> skeletons;
        std::vector<std::unique_ptr<CalcProxy>> proxies;
        // Makes the i-th registration; the exception text of a refusal.
        auto make = [&](std::size_t i) -> std::string {
            try {
                if (c.subscribe) {
                    proxies.push_back(
                        std::make_unique<CalcProxy>(qv::com::runtime::Service_handle(Calc::service_id, id(i), 5)));
                    proxies.back()->value.Subscribe(1);
                } else {
                    skeletons.push_back(std::make_unique<CalcSkeleton>(id(i)));
                    skeletons.back()->OfferService();
                }
            } catch (const zn::com::Invalid_argument_exception& e) {
                return e.what();
            }
            return "";
        };
        for (std::size_t i = 0; i < c.taken; ++i) {
            ASSERT_EQ(make(i), "") << what << ": " << i;
        }
        // Index taken is the first one past the limit.
        const std::string refused = make(c.taken);
        EXPECT_NE(refused.find(c.reason), std::string::npos) << what << ": '" << refused << "'";
        if (c.subscribe) {
            EXPECT_EQ(proxies.back()->value.GetSubscriptionState(), ara::com::SubscriptionState::kNotSubscribed);
            proxies.front()->value.Unsubscribe();  // makes room
        } else {
            EXPECT_FALSE(skeletons.back()->is_offered()) << what;
            EXPECT_TRUE(zn::com::runtime::find_service(Calc::service_id, id(c.taken)).empty()) << what;
            EXPECT_EQ(zn::com::runtime::find_service(Calc::service_id, "*").size(), c.taken) << what;
            skeletons.front()->StopOfferService();  // makes room
        }
        // Index taken+1 gives a new id, which fits once a place has been freed.
        EXPECT_EQ(make(c.taken + 1), "") << what << ": after room was made";
    }

    // Names that no packet of the daemon could carry are refused at once.
    const std::string too_long(70000, 'x');
    // The length check throws before get_runtime is called, so no runtime exists at this point.
    EXPECT_THROW(CalcSkeleton{too_long}, zn::com::Invalid_argument_exception);
    zn::com::runtime::Component_singleton runtime(false, "");
    CalcProxy proxy(qv::com::runtime::Service_handle(Calc::service_id, too_long, 5));
    // Creating the proxy succeeds; only the subscription is refused.
    EXPECT_THROW(proxy.value.Subscribe(1), zn::com::Invalid_argument_exception);
}

TEST(ComStandalone, WithoutADaemonNothingHangs) {
    test_support::TempDir directory("zn_com_none");
    ::setenv("ZN_COM_SOCKET", directory.File("absent.sock").c_str(), 1);
    zn::com::runtime::Component_singleton runtime(false, "");
    const auto start = test_support::Clock::now();
    EXPECT_TRUE(zn::com::runtime::find_service(Calc::service_id, "*").empty());
    CalcSkeleton skeleton("a");
    skeleton.OfferService();
    EXPECT_THROW(skeleton.value.Send(1), zn::com::Transport_exception);
    CalcProxy proxy(qv::com::runtime::Service_handle(Calc::service_id, "a", 5));
    proxy.value.Subscribe(1);
    EXPECT_THROW(proxy.Add(1, 2).get(), zn::com::Transport_exception);
    // Every step above must fail or finish fast, all within one second.
    EXPECT_LT(test_support::Clock::now() - start, 1s);
}

TEST(ComRouter, RefusesASecondDaemonAndEndsCleanlyOnSigterm) {
    test_support::RouterFixture router;
    // A second daemon on the same socket must exit with code 1.
    Child second(COMROUTERD_PATH, {"-s", router.socket_path()});
    const auto status = second.WaitForExit();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, 1);

    router.router().Signal(SIGTERM);
    const auto first = router.router().WaitForExit();
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(first->exited);
    EXPECT_EQ(first->code, 0);
    // After SIGTERM, the daemon has removed its socket file.
    EXPECT_NE(::access(router.socket_path().c_str(), F_OK), 0);
}

}  // namespace
