// How the runtime of a process gets over a stalled or unreachable daemon.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "calc_interface.h"
#include "posix/unique_fd.h"
#include "test_support/router_fixture.h"
#include "test_support/temp_dir.h"
#include "test_support/unix_socket.h"
#include "zn/com/runtime.h"

namespace {

using namespace std::chrono_literals;
using test_support::Calc;
using test_support::CalcProxy;
using test_support::Child;

// True once a call of the proxy is answered.
bool calls_answered(CalcProxy& proxy) {
    return test_support::eventually(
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
    test_support::Router_fixture router;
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

TEST(ComRecovery, AProgramStartsAndLogsWhileTheDaemonsBacklogIsFull) {
    test_support::TempDir directory("com_backlog");
    const std::string path = directory.file("router.sock");
    const sockaddr_un address = test_support::UnixAddress(path);
    const auto* where = reinterpret_cast<const sockaddr*>(&address);

    // A listener that takes nobody, its backlog full.
    posix::UniqueFd listener = test_support::ListenSeqpacket(path, 0);
    ASSERT_TRUE(listener.valid());
    std::vector<posix::UniqueFd> waiting;
    for (;;) {
        posix::UniqueFd client(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (::connect(client.get(), where, sizeof(address)) != 0) {
            ASSERT_EQ(errno, EAGAIN);
            break;
        }
        waiting.push_back(std::move(client));
        ASSERT_LT(waiting.size(), 100u);
    }

    ::setenv("ZN_COM_SOCKET", path.c_str(), 1);
    Child program(COM_TEST_PEER_PATH, {}, directory.file("commands.fifo"));
    EXPECT_FALSE(program.wait_for_line("ready", 10s).empty());
    EXPECT_FALSE(program.wait_for_line("Communication daemon not reachable", 10s).empty());
}

}  // namespace
