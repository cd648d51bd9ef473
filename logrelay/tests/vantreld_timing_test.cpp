// vantreld as a process, in the cases whose pass depends on a time bound of
// the daemon (the fixture is in vantreld_fixture.h).
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "logrelay/dlt_output.h"
#include "test_support/dlt_daemon.h"
#include "test_support/forked_child.h"
#include "test_support/temp_dir.h"
#include "vantreld_fixture.h"

namespace {

using namespace vantreld_test;

// More records than the DLT daemon's FIFO holds, fewer than libdlt's buffer.
constexpr int stalled_records = 3000;

// A stall of several seconds, well within the progress time (10 s).
constexpr auto long_stall = 4s;

// One of a daemon's lines "vantreld child <pid>: dropped <n> records of
// application "<app>" (<total> in all): <reason>".
struct Drop_line {
    long long count;
    long long total;
    std::string reason;
};

// The whole number at the start of `text` (after `position`); -1 for none.
long long number_at(const std::string& text, std::size_t position) {
    const std::size_t end = text.find_first_not_of("0123456789", position);
    if (end == position || position >= text.size()) {
        return -1;
    }
    return std::stoll(text.substr(position, end - position));
}

// The daemon's lines of what it dropped of the application, in order.
std::vector<Drop_line> drop_lines(const Process& daemon, const std::string& app_id) {
    std::vector<Drop_line> found;
    for (const std::string& text : daemon.Lines()) {
        const std::size_t child = text.find("vantreld child ");
        const std::size_t dropped = text.find(": dropped ", child);
        if (child == std::string::npos || dropped == std::string::npos) {
            continue;
        }
        const long long count = number_at(text, dropped + 10);
        const std::string of =
            std::string(count == 1 ? " record" : " records") + " of application \"" + app_id + "\" (";
        const std::size_t application = text.find(of, dropped);
        if (count < 0 || application == std::string::npos) {
            continue;
        }
        const long long total = number_at(text, application + of.size());
        const std::size_t reason = text.find(" in all): ", application);
        if (total >= 0 && reason != std::string::npos) {
            found.push_back({count, total, text.substr(reason + 10)});
        }
    }
    return found;
}

// The counts that the daemon's loss reports in DLT give for the
// application ("vantreld dropped <n> records of this application: ...").
long long reported_in_dlt(const test_support::DltDaemon& dlt, const std::string& app_id) {
    const std::string start = "vantreld dropped ";
    long long sum = 0;
    for (const auto& record : dlt.Records()) {
        const std::string text = record.FirstString();
        if (record.app_id == app_id && record.context_id == vantrel::loss_report_context_id &&
            text.rfind(start, 0) == 0 && text.find(" of this application: ") != std::string::npos) {
            sum += std::max(0LL, number_at(text, start.size()));
        }
    }
    return sum;
}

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
// the daemon's FIFO; a child whose client has gone hands that on instead of
// dropping it.
TEST_F(Vantreld, AChildHandsOnBufferedRecordsAfterItsClientHasGone) {
    Process& daemon = start_ready();
    Log_client client("BUFD");
    const pid_t dlt = stall_and_close(*m_dlt, daemon, client);
    ASSERT_GT(dlt, 0);
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(kill(dlt, SIGCONT), 0);
    expect_all("BUFD", stalled_records);
}

// ... also when the DLT daemon takes nothing for a while: a child whose
// client has gone waits for it as long as it makes progress, up to the
// progress time (10 s) without any.
TEST_F(Vantreld, AChildWhoseClientHasGoneWaitsOutAStallShorterThanTheProgressTime) {
    Process& daemon = start_ready();
    Log_client client("WAIT");
    const pid_t dlt = stall_and_close(*m_dlt, daemon, client);
    ASSERT_GT(dlt, 0);
    std::this_thread::sleep_for(long_stall);
    ASSERT_EQ(kill(dlt, SIGCONT), 0);
    expect_all("WAIT", stalled_records);
    EXPECT_TRUE(drop_lines(daemon, "WAIT").empty()) << daemon.Output();
}

// With the DLT daemon stuck for good, that wait is bounded by the progress
// time (2 s in this build), and what the child could not hand on is
// counted: on its standard error, exactly what never reaches DLT.
TEST_F(Vantreld, AChildEndsSoonWhenTheDltDaemonIsStuckAndCountsWhatItDropped) {
    if (!child_ends_are_reliable) {
        GTEST_SKIP() << "a child's end is not reliable under ThreadSanitizer";
    }
    signal_dlt_daemons();
    Process& daemon = start({}, VANTRELD_SHORT_PROGRESS_PATH);
    ASSERT_TRUE(ready()) << daemon.Output();
    Log_client client("STCK");
    const pid_t dlt = stall_and_close(*m_dlt, daemon, client);
    const auto closed = std::chrono::steady_clock::now();
    ASSERT_GT(dlt, 0);
    const bool ended = WaitUntil([&] { return ChildrenOf(daemon.pid()).empty(); }, 8s, 10ms);
    const auto took = std::chrono::steady_clock::now() - closed;
    kill(dlt, SIGCONT);
    EXPECT_TRUE(ended);
    EXPECT_LT(took, 8s);
    const auto lines = drop_lines(daemon, "STCK");
    ASSERT_EQ(lines.size(), 1u) << daemon.Output();
    EXPECT_EQ(lines[0].reason, "its client had gone and the DLT daemon took none for 2 s");
    EXPECT_GT(lines[0].count, 0);
    EXPECT_EQ(lines[0].count, lines[0].total);
    // What the DLT daemon's FIFO held arrives now; nothing else does.
    const auto expected = static_cast<std::size_t>(stalled_records - lines[0].count);
    EXPECT_TRUE(arrived("STCK", expected));
    // A record of another client sent after them comes after them through
    // the DLT daemon's FIFO: once it is there, so is anything late.
    Log_client marker("MARK");
    ASSERT_TRUE(marker.connect_and_register());
    ASSERT_TRUE(marker.send_records(0, 1));
    EXPECT_TRUE(arrived("MARK", 1));
    EXPECT_EQ(received("STCK").size(), expected);
}

// More records than the DLT daemon's FIFO and libdlt's buffer hold together.
constexpr int pressed_records = 20000;

// While the DLT daemon takes nothing (stopped), a child fills libdlt's
// buffer and then keeps its client's records instead of dropping them: it
// waits for room, so its client's sends wait in turn, for seconds, and once
// the DLT daemon goes on, every record arrives.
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
    if (pressed) {
        std::this_thread::sleep_for(long_stall);
    }
    ASSERT_EQ(kill(dlt, SIGCONT), 0);
    ASSERT_TRUE(pressed) << daemon.Output();
    EXPECT_TRUE(daemon.FindLine(waiting)) << daemon.Output();

    const auto status = sender.WaitForExit(60s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->exited && status->code == 0) << test_support::Describe(*status);
    EXPECT_TRUE(arrived("PRSS", pressed_records, 60s));
    expect_all("PRSS", pressed_records);
    EXPECT_FALSE(daemon.FindLine("The DLT daemon takes no records")) << daemon.Output();
    EXPECT_TRUE(drop_lines(daemon, "PRSS").empty()) << daemon.Output();
}

// A DLT daemon that takes nothing for the progress time (2 s in this build)
// is taken for stuck: the child drops its client's records while libdlt's
// buffer is full, so the client is not held up for ever, and counts them.
// The count goes to the child's standard error at once, and into DLT once
// the DLT daemon takes records again; the records that arrive and the count
// make up all that the client sent.
TEST_F(Vantreld, WhatAChildDropsIsCountedOnStandardErrorAndInDlt) {
    signal_dlt_daemons();
    Process& daemon = start({}, VANTRELD_SHORT_PROGRESS_PATH);
    ASSERT_TRUE(ready()) << daemon.Output();
    Log_client client("LOSS");
    ASSERT_TRUE(client.connect_and_register());
    ASSERT_TRUE(WaitUntil([&] { return ChildrenOf(daemon.pid()).size() == 1; }, 10s));
    const pid_t dlt = m_dlt->daemon_pid();
    ASSERT_GT(dlt, 0);
    ASSERT_EQ(kill(dlt, SIGSTOP), 0);

    test_support::ForkedChild sender([&client] { return client.send_records(0, pressed_records) ? 0 : 1; });
    const auto status = sender.WaitForExit(60s);
    const bool reported = WaitUntil([&] { return !drop_lines(daemon, "LOSS").empty(); }, 10s);
    ASSERT_EQ(kill(dlt, SIGCONT), 0);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->exited && status->code == 0) << test_support::Describe(*status);
    ASSERT_TRUE(reported) << daemon.Output();
    EXPECT_EQ(drop_lines(daemon, "LOSS")[0].reason,
              "the DLT daemon took none for 2 s and the DLT library's buffer is full");

    // The next records find the DLT daemon taking records again, and the
    // count goes with them: the client logs on, a record every 20 ms.
    long long sent = pressed_records;
    const bool complete = WaitUntil(
        [&] {
            if (!client.send_records(static_cast<int>(sent), 1)) {
                return false;
            }
            ++sent;
            return reported_in_dlt(*m_dlt, "LOSS") > 0 &&
                   static_cast<long long>(received("LOSS").size()) + reported_in_dlt(*m_dlt, "LOSS") == sent;
        },
        30s, 20ms);
    const long long in_dlt = reported_in_dlt(*m_dlt, "LOSS");
    EXPECT_TRUE(complete) << received("LOSS").size() << " received, " << in_dlt << " reported dropped of " << sent
                          << "\n"
                          << daemon.Output();
    if (!child_ends_are_reliable) {
        return;
    }
    // When the child ends, its standard error has given every drop.
    client.close();
    ASSERT_TRUE(WaitUntil([&] { return ChildrenOf(daemon.pid()).empty(); }, 10s));
    const auto lines = drop_lines(daemon, "LOSS");
    ASSERT_FALSE(lines.empty());
    long long sum = 0;
    for (const auto& line : lines) {
        sum += line.count;
    }
    EXPECT_EQ(sum, in_dlt) << daemon.Output();
    EXPECT_EQ(lines.back().total, in_dlt) << daemon.Output();
}

}  // namespace
