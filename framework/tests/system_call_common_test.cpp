/*
 * Tests SystemCallImplCommon, whose signal handlers are kept in a map that the static Dispatch
 * reads, whatever instance registered them. The signal() and gethostname() functions it uses are
 * injected at construction and are process-wide. RegistryTest injects FakeSignal and FakeHostName,
 * which record calls instead of touching the system, and drives handlers by calling Dispatch
 * directly. Its TearDown constructs an instance with the real functions to put them back. The
 * SignalRegistry tests use the shared instance with real signals. They check that handlers run on
 * an ordinary thread and that unregistering restores the default action.
 */
#include "framework/system_call_common.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "test_support/forked_child.h"
#include "test_support/log_recorder.h"
#include "test_support/wait.h"

using namespace framework;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

using test_support::WaitUntil;

// signal() stand-in: records the calls and installs nothing.
struct FakeSignal {
    static std::vector<std::pair<int, SignalHandlerFunction>> calls;
    static bool fail;
    static SignalHandlerFunction Call(int number, SignalHandlerFunction handler) {
        calls.emplace_back(number, handler);
        // SIG_ERR imitates a refused call. Otherwise SIG_DFL is returned as the previous
        // disposition.
        return fail ? SIG_ERR : SIG_DFL;
    }
};
std::vector<std::pair<int, SignalHandlerFunction>> FakeSignal::calls;
bool FakeSignal::fail = false;

// gethostname() stand-in.
struct FakeHostName {
    static int result;
    static std::string fill;
    // At most size bytes are copied, so a fill as long as the buffer or longer leaves the buffer
    // without a terminator.
    static int Call(char* buffer, std::size_t size) {
        // Like gethostname() on truncation: no terminator when the name fills the buffer.
        std::memcpy(buffer, fill.data(), std::min(size, fill.size()));  // NOLINT(bugprone-not-null-terminated-result)
        return result;
    }
};
int FakeHostName::result = 0;
std::string FakeHostName::fill;

class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        FakeSignal::calls.clear();
        FakeSignal::fail = false;
    }
    // The injected functions are process-wide: give the real ones back.
    void TearDown() override { SystemCallImplCommon restore(&::signal, &::gethostname); }
    // ScopedCapture collects log lines in capture.sink for the checks below.
    test_support::ScopedCapture capture;
    SystemCallImplCommon registry{&FakeSignal::Call, &FakeHostName::Call};
};

TEST_F(RegistryTest, RegisterInstallsTheEntryPointAndReportsRefusal) {
    for (const bool fail : {false, true}) {
        FakeSignal::calls.clear();
        FakeSignal::fail = fail;
        int called = 0;
        // Registration returns true exactly when signal() did not return SIG_ERR.
        EXPECT_EQ(registry.RegisterSigTermHandler([&called] { ++called; }), !fail);
        EXPECT_EQ(registry.RegisterSigIntHandler([] {}), !fail);
        ASSERT_EQ(FakeSignal::calls.size(), 2u);
        // Both signals get the same static SignalEntryPoint. The lambda stays in the map and is
        // never handed to the system.
        EXPECT_EQ(FakeSignal::calls[0], std::make_pair(SIGTERM, &SystemCallImplCommon::SignalEntryPoint));
        EXPECT_EQ(FakeSignal::calls[1], std::make_pair(SIGINT, &SystemCallImplCommon::SignalEntryPoint));
        // The handler stays registered even when the system refused.
        SystemCallImplCommon::Dispatch(SIGTERM);
        EXPECT_EQ(called, 1);
    }
}

TEST_F(RegistryTest, SecondRegistrationReplacesTheFirst) {
    int first = 0;
    int second = 0;
    registry.RegisterSigIntHandler([&first] { ++first; });
    // The map holds one handler per signal, so the second registration overwrites the first.
    registry.RegisterSigIntHandler([&second] { ++second; });
    SystemCallImplCommon::Dispatch(SIGINT);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
}

TEST_F(RegistryTest, UnregisterResetsTheDispositionAndRemovesOnlyThatSignal) {
    int interrupts = 0;
    int terminations = 0;
    registry.RegisterSigIntHandler([&interrupts] { ++interrupts; });
    FakeSignal::calls.clear();
    // Nothing registered for SIGTERM: the reset still happens and succeeds.
    EXPECT_TRUE(registry.UnregisterSigTermHandler(nullptr));
    ASSERT_EQ(FakeSignal::calls.size(), 1u);
    // Unregistering resets the signal to SIG_DFL through the injected signal().
    EXPECT_EQ(FakeSignal::calls[0], std::make_pair(SIGTERM, SIG_DFL));
    SystemCallImplCommon::Dispatch(SIGINT);
    EXPECT_EQ(interrupts, 1);

    registry.RegisterSigTermHandler([&terminations] { ++terminations; });
    FakeSignal::fail = true;
    EXPECT_FALSE(registry.UnregisterSigTermHandler(nullptr));
    EXPECT_FALSE(registry.UnregisterSigIntHandler(nullptr));
    // Removed even though the reset was refused.
    SystemCallImplCommon::Dispatch(SIGTERM);
    SystemCallImplCommon::Dispatch(SIGINT);
    EXPECT_EQ(terminations, 0);
    EXPECT_EQ(interrupts, 1);
}

// Dispatch logs "Caught signal N" for every signal, with or without a handler. SIGINT is 2 and
// SIGTERM is 15 on Linux.
TEST_F(RegistryTest, DispatchLogsTheSignalAndCallsOnlyARegisteredHandler) {
    int called = 0;
    registry.RegisterSigTermHandler([&called] { ++called; });
    SystemCallImplCommon::Dispatch(SIGINT);
    SystemCallImplCommon::Dispatch(SIGTERM);
    EXPECT_EQ(called, 1);
    EXPECT_EQ(capture.sink->Lines(), (std::vector<std::string>{"info Caught signal 2", "info Caught signal 15"}));
}

// The destructor makes no signal() call, so the entry point stays installed while the map is
// empty. A later Dispatch only logs.
TEST_F(RegistryTest, DestroyingAnInstanceEmptiesTheMapButKeepsDispositions) {
    int called = 0;
    {
        SystemCallImplCommon other(&FakeSignal::Call, &FakeHostName::Call);
        other.RegisterSigTermHandler([&called] { ++called; });
        FakeSignal::calls.clear();
    }
    EXPECT_TRUE(FakeSignal::calls.empty());
    SystemCallImplCommon::Dispatch(SIGTERM);
    EXPECT_EQ(called, 0);
    EXPECT_EQ(capture.sink->Count("Caught signal 15"), 1u);
}

// During the first Dispatch, the handler removes SIGINT and replaces itself. The second Dispatch
// runs only the replacement, so second ends at 1.
TEST_F(RegistryTest, HandlerMayChangeTheRegistryAndAThrowingHandlerIsContained) {
    int second = 0;
    registry.RegisterSigTermHandler([this, &second] {
        registry.UnregisterSigIntHandler(nullptr);
        registry.RegisterSigTermHandler([&second] { ++second; });
    });
    SystemCallImplCommon::Dispatch(SIGTERM);
    SystemCallImplCommon::Dispatch(SIGTERM);
    EXPECT_EQ(second, 1);

    // The exception is caught inside Dispatch and logged with its what() text instead of escaping.
    registry.RegisterSigIntHandler([] { throw std::runtime_error("bad handler"); });
    SystemCallImplCommon::Dispatch(SIGINT);
    EXPECT_EQ(capture.sink->Count("-> Exception: bad handler"), 1u);
}

TEST_F(RegistryTest, HostName) {
    struct Case {
        int result;
        std::string fill;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {0, std::string("ecu-hk\0junk", 11), "ecu-hk"},
        {-1, std::string("partial\0", 8), ""},
        // A name of 65 characters without a terminating NUL stays in bounds.
        {0, std::string(80, 'h'), std::string(65, 'h')},
    };
    for (const auto& c : cases) {
        FakeHostName::result = c.result;
        FakeHostName::fill = c.fill;
        EXPECT_EQ(registry.GetHostName(), c.expected);
    }
}

// Every call returns the same shared instance. Its host name matches the real gethostname.
TEST(SignalRegistry, ProcessWideInstanceIsShared) {
    EXPECT_EQ(GetSystemCallAPICommon(), GetSystemCallAPICommon());
    char expected[256] = {};
    // The zeroed buffer and the size minus one guarantee a terminator even when the name is
    // truncated.
    ASSERT_EQ(::gethostname(expected, sizeof(expected) - 1), 0);
    EXPECT_EQ(GetSystemCallAPICommon()->GetHostName(), std::string(expected));
}

// A real signal raised in this process: the handler runs on another thread,
// outside signal-handler context, so it can take a lock that the interrupted
// thread holds at the moment of delivery.
TEST(SignalRegistry, RealSignalsAreDispatchedOnAnOrdinaryThread) {
    test_support::ScopedCapture capture;
    auto registry = GetSystemCallAPICommon();
    for (const int number : {SIGTERM, SIGINT}) {
        // Shared with the handler, which may still run for a late delivery
        // after this iteration.
        struct State {
            // held is locked by the test thread while the signal is raised. The handler must take
            // it, which it can do only once that thread releases it.
            std::mutex held;
            std::atomic<int> calls{0};
            std::mutex idMutex;
            std::thread::id handlerThread;
        };
        auto state = std::make_shared<State>();
        auto handler = [state] {
            std::lock_guard<std::mutex> lock(state->held);
            std::lock_guard<std::mutex> idLock(state->idMutex);
            state->handlerThread = std::this_thread::get_id();
            ++state->calls;
        };
        if (number == SIGTERM) {
            ASSERT_TRUE(registry->RegisterSigTermHandler(handler));
        } else {
            ASSERT_TRUE(registry->RegisterSigIntHandler(handler));
        }
        {
            std::lock_guard<std::mutex> lock(state->held);
            // raise delivers the signal to this thread. The handler runs on another thread and
            // waits for held, so this thread can sleep without deadlocking.
            ASSERT_EQ(::raise(number), 0);
            std::this_thread::sleep_for(milliseconds(20));
            EXPECT_EQ(state->calls.load(), 0);  // waits for the lock, in another thread
        }
        // WaitUntil polls the condition until it holds or its time runs out.
        ASSERT_TRUE(WaitUntil([&] { return state->calls.load() >= 1; }));
        {
            std::lock_guard<std::mutex> idLock(state->idMutex);
            EXPECT_NE(state->handlerThread, std::this_thread::get_id());
        }
        // The "Caught signal" line may be written after the handler, so it is waited for, up to
        // five seconds.
        EXPECT_TRUE(capture.sink->WaitFor("info Caught signal " + std::to_string(number), milliseconds(5000)));

        // Several deliveries lead to at least one further dispatch.
        const int before = state->calls.load();
        ::raise(number);
        ::raise(number);
        ASSERT_TRUE(WaitUntil([&] { return state->calls.load() > before; }));

        if (number == SIGTERM) {
            // Unregistering here restores the default action before the next iteration and before
            // any later test.
            EXPECT_TRUE(registry->UnregisterSigTermHandler(nullptr));
        } else {
            EXPECT_TRUE(registry->UnregisterSigIntHandler(nullptr));
        }
    }
}

TEST(SignalRegistry, AfterUnregistrationTheSignalEndsTheProcessAgain) {
    for (const int number : {SIGTERM, SIGINT}) {
        // RunInChild runs the lambda in a separate process. If a handler were still installed, the
        // signal would not kill it, and the child would outlive the two-second sleep.
        const auto result = test_support::RunInChild([number] {
            auto registry = GetSystemCallAPICommon();
            registry->RegisterSigTermHandler([] {});
            registry->RegisterSigIntHandler([] {});
            registry->UnregisterSigTermHandler(nullptr);
            registry->UnregisterSigIntHandler(nullptr);
            ::raise(number);
            std::this_thread::sleep_for(milliseconds(2000));
        });
        EXPECT_TRUE(result.KilledBy(number)) << number << " status " << result.status;
    }
}

}  // namespace
