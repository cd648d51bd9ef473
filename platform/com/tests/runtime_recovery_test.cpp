// How the runtime of a process gets over a stalled or unreachable daemon.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>

#include "calc_interface.h"
#include "com_test_support.h"
#include "zn/com/runtime.h"

namespace {

using namespace std::chrono_literals;
using comtest::Calc;
using comtest::CalcProxy;
using comtest::Child;

// True once a call of the proxy is answered.
bool calls_answered(CalcProxy& proxy) {
    return comtest::eventually(
        [&] {
            try {
                return proxy.Add(2, 2).get() == 4u;
            } catch (const zn::com::Infrastructure_exception&) {
                return false;
            }
        },
        10s);
}

TEST(ComRecovery, CallsReachAProviderAgainOnceItHasReconnected) {
    comtest::Router_fixture router;
    zn::com::runtime::Component_singleton runtime(false, "");
    Child provider(COM_TEST_PEER_PATH, {}, router.fifo_path());
    ASSERT_FALSE(provider.wait_for_line("ready").empty());
    provider.write_line("offer a");
    ASSERT_FALSE(provider.wait_for_line("offered").empty());
    const auto handles = zn::com::runtime::find_service(Calc::service_id, "a");
    ASSERT_EQ(handles.size(), 1u);
    CalcProxy proxy(handles[0]);
    ASSERT_EQ(proxy.Add(1, 2).get(), 3u);

    // While the daemon stalls, the provider's sends time out: it drops its
    // connection (every other process learns that it has gone) and makes a
    // new one.
    router.router().signal(SIGSTOP);
    provider.write_line("flood a");
    const std::string flooded = provider.wait_for_line("flooded", 10s);
    router.router().signal(SIGCONT);
    ASSERT_FALSE(flooded.empty());
    ASSERT_NE(flooded, "flooded 100000");
    EXPECT_TRUE(calls_answered(proxy));
}

}  // namespace
