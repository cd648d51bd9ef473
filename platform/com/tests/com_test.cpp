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
using test_support::eventually;
using zn::com::Service_handle_container;
using namespace std::chrono_literals;

// Records every call of a find-service handler.
struct Search_log {
    std::mutex mutex;
    std::vector<Service_handle_container> calls;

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
        return calls.empty() ? Service_handle_container{} : calls.back();
    }
};

class Com : public ::testing::Test {
protected:
    std::unique_ptr<Child> peer() {
        auto child = std::make_unique<Child>(COM_TEST_PEER_PATH, std::vector<std::string>{}, router.fifo_path());
        EXPECT_FALSE(child->wait_for_line("ready").empty());
        return child;
    }
    static std::string command(Child& child, const std::string& line, const std::string& answer) {
        child.write_line(line);
        return child.wait_for_line(answer);
    }

    test_support::Router_fixture router;  // before the runtime: its socket path goes into the environment
    zn::com::runtime::Component_singleton runtime{false, ""};
};

TEST_F(Com, OfferInOneProcessIsFoundInAnotherAndGoesWithStopOfferAndDeath) {
    EXPECT_TRUE(zn::com::runtime::find_service(Calc::service_id, "*").empty());
    Search_log search;
    auto handle = zn::com::runtime::start_find_service(Calc::service_id, "a", search.handler());

    auto offering = peer();
    ASSERT_FALSE(command(*offering, "offer a", "offered").empty());
    ASSERT_TRUE(eventually([&] { return search.last_has(1); }));
    EXPECT_EQ(search.last()[0].get_instance_id().to_string(), "a");
    EXPECT_EQ(search.last()[0].get_service_id(), Calc::service_id);
    EXPECT_EQ(zn::com::runtime::find_service(Calc::service_id, "*").size(), 1u);
    EXPECT_TRUE(zn::com::runtime::find_service(Calc::service_id, "b").empty());

    ASSERT_FALSE(command(*offering, "stop a", "stopped").empty());
    EXPECT_TRUE(eventually([&] { return search.last_has(0); }));
    EXPECT_TRUE(zn::com::runtime::find_service(Calc::service_id, "*").empty());

    ASSERT_FALSE(command(*offering, "offer a", "offered").empty());
    ASSERT_TRUE(eventually([&] { return search.last_has(1); }));
    offering->signal(SIGKILL);
    EXPECT_TRUE(eventually([&] { return search.last_has(0); }));
    EXPECT_TRUE(zn::com::runtime::find_service(Calc::service_id, "*").empty());

    // Only changes are reported, and no call carried a list of two.
    std::lock_guard<std::mutex> lock(search.mutex);
    EXPECT_EQ(search.calls.size(), 4u);
}

TEST_F(Com, EventsTravelToSubscribersWithTheirReserve) {
    auto offering = peer();
    ASSERT_FALSE(command(*offering, "offer a", "offered").empty());
    auto handles = zn::com::runtime::find_service(Calc::service_id, "a");
    ASSERT_EQ(handles.size(), 1u);
    CalcProxy proxy(handles[0]);

    EXPECT_THROW(proxy.value.Subscribe(0), zn::com::Invalid_argument_exception);
    proxy.value.Unsubscribe();  // not subscribed: nothing happens
    proxy.value.Subscribe(2);
    proxy.value.Subscribe(5);  // subscribed: keeps the reserve of 2
    proxy.marker.Subscribe(1);
    EXPECT_EQ(proxy.value.GetSubscriptionState(), ara::com::SubscriptionState::kSubscribed);
    std::atomic<int> markers{0};
    proxy.marker.SetReceiveHandler([&] { markers += static_cast<int>(proxy.marker.GetNewSamples([](auto) {})); });

    // Samples of one provider arrive in order: the marker comes after 1, 2, 3.
    for (const char* line : {"send a 1", "send a 2", "send a 3", "mark a"}) {
        offering->write_line(line);
    }
    ASSERT_TRUE(eventually([&] { return markers.load() == 1; }));
    std::vector<std::uint32_t> values;
    EXPECT_EQ(proxy.value.GetNewSamples([&](const ara::com::SamplePtr<std::uint32_t>& s) { values.push_back(*s); }),
              2u);
    EXPECT_EQ(values, (std::vector<std::uint32_t>{2, 3}));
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
    for (int i = 10; i < 20; ++i) {
        ASSERT_FALSE(command(*offering, "send a " + std::to_string(i), "sent").empty());
        ASSERT_TRUE(eventually([&] {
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
    proxy.value.Unsubscribe();
    for (const char* line : {"send a 99", "mark a"}) {
        offering->write_line(line);
    }
    ASSERT_TRUE(eventually([&] { return markers.load() == 2; }));
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(received.size(), 10u);
}

TEST_F(Com, OneSearchsHandlerNeverOverlapsItselfButSearchesRunSideBySide) {
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::atomic<int> calls{0};
    auto busy = zn::com::runtime::start_find_service(Calc::service_id, "*", [&](const Service_handle_container&) {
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
    for (int i = 0; i < 6; ++i) {
        offering->write_line("offer i" + std::to_string(i));
        offering->write_line("stop i" + std::to_string(i));
    }
    offering->write_line("offer w");
    ASSERT_FALSE(offering->wait_for_line("offered w").empty());
    EXPECT_TRUE(eventually([&] { return saw_second.load(); }));
    EXPECT_TRUE(eventually([&] { return calls.load() >= 2 && inside.load() == 0; }));
    EXPECT_FALSE(overlapped.load());
}

TEST_F(Com, ReleasingTheSearchHandleEndsTheSearch) {
    std::atomic<int> calls{0};
    auto handle =
        zn::com::runtime::start_find_service(Calc::service_id, "a", [&](const Service_handle_container&) { ++calls; });
    auto offering = peer();
    ASSERT_FALSE(command(*offering, "offer a", "offered").empty());
    ASSERT_TRUE(eventually([&] { return calls.load() == 1; }));
    handle.stop();
    ASSERT_FALSE(command(*offering, "stop a", "stopped").empty());
    // A later search sees the change, the stopped one does not.
    Search_log later;
    auto later_handle = zn::com::runtime::start_find_service(Calc::service_id, "a", later.handler());
    ASSERT_FALSE(command(*offering, "offer a", "offered").empty());
    ASSERT_TRUE(eventually([&] { return later.last_has(1); }));
    EXPECT_EQ(calls.load(), 1);
}

TEST_F(Com, EveryProcessFindsItsOwnOfferFirst) {
    auto first = peer();
    auto second = peer();
    ASSERT_FALSE(command(*first, "offer selftest", "offered").empty());
    ASSERT_FALSE(command(*second, "offer selftest", "offered").empty());
    CalcSkeleton own("selftest");
    own.OfferService();

    Search_log search;
    auto handle = zn::com::runtime::start_find_service(Calc::service_id, "selftest", search.handler());
    ASSERT_TRUE(eventually([&] { return search.last_has(3); }));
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
    EXPECT_EQ(zn::com::runtime::find_service(Calc::service_id, "*").front(), handles.front());
    for (Child* child : {first.get(), second.get()}) {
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
    EXPECT_EQ(proxy.Add(0xFFFFFFFFu, 2).get(), 1u);
    EXPECT_EQ(proxy.State.Get().get(), Calc::State::running);
    auto slow = proxy.Fail(4);
    EXPECT_EQ(proxy.Add(1, 1).get(), 2u);  // served beside the slow call
    EXPECT_EQ(slow.get(), 42u);

    try {
        proxy.Fail(1).get();
        ADD_FAILURE() << "no exception";
    } catch (const zn::com::Application_error& e) {
        EXPECT_EQ(e.code(), 7u);
        EXPECT_STREQ(e.what(), "calculation failed");
    }
    EXPECT_THROW(proxy.Fail(2).get(), zn::com::Service_not_available_exception);
    EXPECT_THROW(proxy.Fail(3).get(), zn::com::Transport_exception);

    ASSERT_FALSE(command(*offering, "stop a", "stopped").empty());
    EXPECT_THROW(proxy.Add(1, 2).get(), zn::com::Service_not_available_exception);
    ASSERT_FALSE(command(*offering, "offer a", "offered").empty());
    EXPECT_EQ(proxy.Add(1, 2).get(), 3u);

    // A call pending when the provider dies is answered as not available;
    // later calls fail at once once the platform knows it is gone.
    auto pending = proxy.Fail(5);
    offering->signal(SIGKILL);
    ASSERT_EQ(pending.wait_for(3s), std::future_status::ready);
    EXPECT_THROW(pending.get(), zn::com::Service_not_available_exception);
    EXPECT_TRUE(eventually([&] {
        try {
            proxy.Add(1, 2);
            return false;
        } catch (const zn::com::Service_not_available_exception&) {
            return true;
        }
    }));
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
    own.value.Send(1);
    Search_log search;
    auto handle = zn::com::runtime::start_find_service(Calc::service_id, "a", search.handler());
    ASSERT_TRUE(eventually([&] { return search.last_has(1); }));

    auto pending = proxy.Fail(5);
    const auto killed = test_support::Clock::now();
    router.kill_router();
    ASSERT_EQ(pending.wait_for(2s), std::future_status::ready);
    EXPECT_THROW(pending.get(), zn::com::Transport_exception);
    EXPECT_LT(test_support::Clock::now() - killed, 2s);

    EXPECT_TRUE(eventually([&] {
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
    EXPECT_LT(test_support::Clock::now() - before_find, 1s);
    proxy.value.Unsubscribe();
    proxy.value.Subscribe(1);
    own.StopOfferService();
    own.OfferService();

    // A new daemon learns everything again from the processes.
    router.start_router();
    EXPECT_TRUE(eventually([&] { return zn::com::runtime::find_service(Calc::service_id, "*").size() == 2; }));
    EXPECT_TRUE(eventually([&] {
        try {
            return proxy.Add(2, 2).get() == 4u;
        } catch (const zn::com::Infrastructure_exception&) {
            return false;
        }
    }));
    EXPECT_NO_THROW(own.value.Send(3));
    std::atomic<bool> got{false};
    proxy.value.SetReceiveHandler([&] { proxy.value.GetNewSamples([&](auto s) { got = *s == 7u; }); });
    EXPECT_TRUE(eventually([&] {
        offering->write_line("send a 7");
        return eventually([&] { return got.load(); }, 100ms);
    }));
}

TEST(ComStandalone, ArgumentsThePlatformCannotWorkWithAreRejected) {
    test_support::Router_fixture router;
    zn::com::runtime::Component_singleton runtime(false, "");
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
    const zn::com::Infrastructure_exception& base = zn::com::Invalid_argument_exception();
    const std::logic_error& logic = base;
    (void)logic;
}

TEST(ComStandalone, WithoutADaemonNothingHangs) {
    test_support::TempDir directory("zn_com_none");
    ::setenv("ZN_COM_SOCKET", directory.file("absent.sock").c_str(), 1);
    zn::com::runtime::Component_singleton runtime(false, "");
    const auto start = test_support::Clock::now();
    EXPECT_TRUE(zn::com::runtime::find_service(Calc::service_id, "*").empty());
    CalcSkeleton skeleton("a");
    skeleton.OfferService();
    EXPECT_THROW(skeleton.value.Send(1), zn::com::Transport_exception);
    CalcProxy proxy(qv::com::runtime::Service_handle(Calc::service_id, "a", 5));
    proxy.value.Subscribe(1);
    EXPECT_THROW(proxy.Add(1, 2).get(), zn::com::Transport_exception);
    EXPECT_LT(test_support::Clock::now() - start, 1s);
}

TEST(ComRouter, RefusesASecondDaemonAndEndsCleanlyOnSigterm) {
    test_support::Router_fixture router;
    Child second(COMROUTERD_PATH, {"-s", router.socket_path()});
    const auto status = second.wait_exit();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, 1);

    router.router().signal(SIGTERM);
    const auto first = router.router().wait_exit();
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(first->exited);
    EXPECT_EQ(first->code, 0);
    EXPECT_NE(::access(router.socket_path().c_str(), F_OK), 0);
}

}  // namespace
