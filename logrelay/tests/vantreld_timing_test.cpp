// vantreld as a process, in the cases whose pass depends on a time bound of
// the daemon (the fixture is in vantreld_fixture.h).
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "test_support/dlt_daemon.h"
#include "test_support/forked_child.h"
#include "test_support/temp_dir.h"
#include "vantreld_fixture.h"

namespace {

using namespace vantreld_test;

// More records than the DLT daemon's FIFO holds, fewer than libdlt's buffer.
constexpr int stalled_records = 3000;

// Connects and registers the client and waits for its child; then stops the
// DLT daemon (SIGSTOP), sends `stalled_records` records and closes the
// client.  Returns the DLT daemon's process id, -1 on failure.
pid_t stall_and_close(const test_support::DltDaemon& dlt_daemon, Process& daemon, Log_client& client) {
    const pid_t dlt = dlt_daemon.daemon_pid();
    if (dlt <= 0 || !client.connect_and_register() ||
        !WaitUntil([&] { return ChildrenOf(daemon.pid()).size() == 1; }, 10s) || kill(dlt, SIGSTOP) != 0) {
        return -1;
    }
    const bool sent = client.send_records(0, stalled_records);
    client.close();
    return sent ? dlt : -1;
}

// While the DLT daemon stalls, a child's libdlt keeps what does not fit into
// the daemon's FIFO; a child whose client has gone hands that on for up to
// two seconds before it ends, instead of dropping it.
TEST_F(Vantreld, AChildHandsOnBufferedRecordsAfterItsClientHasGone) {
    Process& daemon = start_ready();
    Log_client client("BUFD");
    const pid_t dlt = stall_and_close(*m_dlt, daemon, client);
    ASSERT_GT(dlt, 0);
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(kill(dlt, SIGCONT), 0);
    expect_all("BUFD", stalled_records);
}

// With the DLT daemon stuck for good, that wait is bounded.
TEST_F(Vantreld, AChildEndsSoonWhenTheDltDaemonIsStuck) {
    if (!child_ends_are_reliable) {
        GTEST_SKIP() << "a child's end is not reliable under ThreadSanitizer";
    }
    Process& daemon = start_ready();
    Log_client client("STCK");
    const pid_t dlt = stall_and_close(*m_dlt, daemon, client);
    const auto closed = std::chrono::steady_clock::now();
    ASSERT_GT(dlt, 0);
    const bool ended = WaitUntil([&] { return ChildrenOf(daemon.pid()).empty(); }, 8s, 10ms);
    const auto took = std::chrono::steady_clock::now() - closed;
    kill(dlt, SIGCONT);
    EXPECT_TRUE(ended);
    EXPECT_LT(took, 8s);
}

// More records than the DLT daemon's FIFO and libdlt's buffer hold together.
constexpr int pressed_records = 20000;

// While the DLT daemon takes nothing (stopped), a child fills libdlt's
// buffer and then keeps its client's records instead of dropping them: it
// waits for room (up to 2 s a record), so its client's sends wait in turn.
// Once the DLT daemon goes on, every record arrives.
TEST_F(Vantreld, RecordsWaitForRoomInsteadOfBeingDroppedWhenTheDltDaemonFallsBehind) {
    test_support::TempDir dir("vantreld");
    test_support::WriteFile(dir.File("config.json"), R"({"daemonLogLevel": "kWarn"})");
    Process& daemon = start_ready({"-c", dir.File("config.json")});
    Log_client client("PRSS");
    ASSERT_TRUE(client.connect_and_register());
    ASSERT_TRUE(WaitUntil([&] { return ChildrenOf(daemon.pid()).size() == 1; }, 10s));
    const pid_t dlt = m_dlt->daemon_pid();
    ASSERT_GT(dlt, 0);
    ASSERT_EQ(kill(dlt, SIGSTOP), 0);

    // The sender has no threads: it only writes on the connection it shares
    // with the test process, which keeps it open.
    test_support::ForkedChild sender([&client] { return client.send_records(0, pressed_records) ? 0 : 1; });
    const std::string waiting = "The DLT daemon falls behind: records wait for room in the DLT library's buffer";
    const bool pressed = WaitUntil([&] { return daemon.FindLine(waiting) || !sender.Running(); }, 60s, 5ms);
    ASSERT_EQ(kill(dlt, SIGCONT), 0);
    ASSERT_TRUE(pressed) << daemon.Output();
    EXPECT_TRUE(daemon.FindLine(waiting)) << daemon.Output();

    const auto status = sender.WaitForExit(60s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->exited && status->code == 0) << test_support::Describe(*status);
    EXPECT_TRUE(arrived("PRSS", pressed_records, 60s));
    expect_all("PRSS", pressed_records);
    EXPECT_FALSE(daemon.FindLine("The DLT daemon takes no records")) << daemon.Output();
}

}  // namespace
