// How the runtime of a process gets over a stalled or unreachable daemon.
#include <poll.h>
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
#include "protocol.h"
#include "test_support/router_fixture.h"
#include "test_support/temp_dir.h"
#include "test_support/unix_socket.h"
#include "zn/com/runtime.h"

namespace {

using namespace std::chrono_literals;
using test_support::Calc;
using test_support::CalcProxy;
using test_support::Child;
namespace protocol = zn::com::protocol;

// True once a call of the proxy is answered.
bool calls_answered(CalcProxy& proxy) {
    return test_support::WaitUntil(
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
    test_support::RouterFixture router;
    zn::com::runtime::Component_singleton runtime(false, "");
    Child provider(COM_TEST_PEER_PATH, {}, router.FifoPath());
    ASSERT_FALSE(provider.WaitForLine("ready").empty());
    provider.WriteLine("offer a");
    ASSERT_FALSE(provider.WaitForLine("offered").empty());
    const auto handles = zn::com::runtime::find_service(Calc::service_id, "a");
    ASSERT_EQ(handles.size(), 1u);
    CalcProxy proxy(handles[0]);
    ASSERT_EQ(proxy.Add(1, 2).get(), 3u);

    // While the daemon stalls, the provider's sends time out: it drops its
    // connection (every other process learns that it has gone) and makes a
    // new one.
    router.router().Signal(SIGSTOP);
    provider.WriteLine("flood a");
    const std::string flooded = provider.WaitForLine("flooded", 10s);
    router.router().Signal(SIGCONT);
    ASSERT_FALSE(flooded.empty());
    ASSERT_NE(flooded, "flooded 100000");
    EXPECT_TRUE(calls_answered(proxy));
}

TEST(ComRecovery, AProgramStartsAndLogsWhileTheDaemonsBacklogIsFull) {
    test_support::TempDir directory("com_backlog");
    const std::string path = directory.File("router.sock");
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
    Child program(COM_TEST_PEER_PATH, {}, directory.File("commands.fifo"));
    EXPECT_FALSE(program.WaitForLine("ready", 10s).empty());
    EXPECT_FALSE(program.WaitForLine("Communication daemon not reachable", 10s).empty());
}

// A daemon that refuses every connection with a reason: the process says so
// once, never that its connection was lost, and asks again less and less
// often.
TEST(ComRecovery, ARefusedProcessSaysWhyOnceAndAsksAgainLessAndLessOften) {
    test_support::TempDir directory("com_refused");
    const std::string path = directory.File("router.sock");
    posix::UniqueFd listener = test_support::ListenSeqpacket(path, 8);
    ASSERT_TRUE(listener.valid());
    ::setenv("ZN_COM_SOCKET", path.c_str(), 1);
    Child program(COM_TEST_PEER_PATH, {}, directory.File("commands.fifo"));

    const protocol::Packet refusal = protocol::encode(protocol::Refused{"user 7 (group 7) is not allowed to connect"});
    std::vector<std::chrono::steady_clock::time_point> attempts;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (attempts.size() < 6 && std::chrono::steady_clock::now() < deadline) {
        pollfd fds{listener.get(), POLLIN, 0};
        if (::poll(&fds, 1, 100) <= 0) {
            continue;
        }
        // Closed with the process's hello unread, as the daemon does.
        posix::UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        ASSERT_TRUE(connection.valid());
        attempts.push_back(std::chrono::steady_clock::now());
        ASSERT_EQ(::send(connection.get(), refusal.data(), refusal.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(refusal.size()));
    }
    ASSERT_EQ(attempts.size(), 6u);
    // The pauses double from 100 ms: 3.1 s at the least before the sixth.
    EXPECT_GE(attempts.back() - attempts.front(), 3000ms);
    EXPECT_FALSE(program
                     .WaitForLine("Refused by the communication daemon at " + path +
                                  ": user 7 (group 7) is not allowed to connect")
                     .empty());
    EXPECT_EQ(program.process().CountLines("Refused by"), 1u) << program.process().Output();
    EXPECT_EQ(program.process().CountLines("Connection to the communication daemon lost"), 0u)
        << program.process().Output();
}

}  // namespace
