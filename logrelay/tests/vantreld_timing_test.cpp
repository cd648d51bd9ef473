// vantreld as a process, in the cases whose pass depends on a time bound of
// the daemon (the fixture is in vantreld_fixture.h).
#include <signal.h>

#include <gtest/gtest.h>

#include <string>

#include "test_support/forked_child.h"
#include "test_support/temp_dir.h"
#include "vantreld_fixture.h"

namespace {

using namespace vantreld_test;

// More records than the DLT daemon's FIFO and libdlt's buffer hold together.
constexpr int pressed_records = 20000;

// While the DLT daemon takes nothing (stopped), a child fills libdlt's
// buffer and then keeps its client's records instead of dropping them: it
// waits for room (up to 2 s a record), so its client's sends wait in turn.
// Once the DLT daemon goes on, every record arrives.
TEST_F(Vantreld, RecordsWaitForRoomInsteadOfBeingDroppedWhenTheDltDaemonFallsBehind) {
    test_support::TempDir dir("vantreld");
    test_support::WriteFile(dir.file("config.json"), R"({"daemonLogLevel": "kWarn"})");
    Process& daemon = start_ready({"-c", dir.file("config.json")});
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

    const auto status = sender.Wait(60s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->exited && status->code == 0) << test_support::Describe(*status);
    EXPECT_TRUE(arrived("PRSS", pressed_records, 60s));
    expect_all("PRSS", pressed_records);
    EXPECT_FALSE(daemon.FindLine("The DLT daemon takes no records")) << daemon.Output();
}

}  // namespace
