// ara::log's remote mode through the vantreld program: testmonitor, a
// monitor registered in remote mode, logs through a private vantreld
// (started after the DLT start-signal tool, as on the platform) into a
// private dlt-daemon, at the daemon's fixed socket path inside the test's
// mount namespace.
#include <fcntl.h>
#include <grp.h>
#include <posix/unique_fd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "test_support/dlt_daemon.h"
#include "test_support/forked_child.h"
#include "test_support/process.h"
#include "test_support/temp_dir.h"
#include "test_support/wait.h"
#include "vantreld_fixture.h"

namespace {

using namespace vantreld_test;
using test_support::Record;

constexpr const char* check_line = "API Check succeeded for test-container";
// The start of testmonitor's debug line for each check.
constexpr const char* debug_line = "testmonitor: '";
constexpr const char* debug_on_stderr = "TSTM debug testmonitor: '";
constexpr int dlt_info = 4;
// ara::log's default context on the wire.
constexpr std::uint32_t ara_log_default_context = 0xFFFFFFFFu;
constexpr int dlt_debug = 5;

// Records of the monitor's default context ("TSTM"/"DFLT") that hold the
// text, at the level when one is given.
std::size_t monitor_records(const std::vector<Record>& records, const std::string& text, int level = -1) {
    std::size_t count = 0;
    for (const Record& record : records) {
        if (record.app_id == "TSTM" && record.context_id == "DFLT" &&
            record.FirstString().find(text) != std::string::npos && (level < 0 || record.message_info == level)) {
            ++count;
        }
    }
    return count;
}

class VantreldRemote : public Vantreld {
protected:
    void SetUp() override {
        Vantreld::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        // The monitor finds the daemon at its fixed path.
        unsetenv("VANTREL_SOCKET");
        m_dir = std::make_unique<test_support::TempDir>("vantreld-remote");
        test_support::WriteFile(m_dir->File("alive"), "");
    }

    // testmonitor, checking every 100 ms, at level info.
    Process& start_monitor() {
        return start({"3", "100"}, TESTMONITOR_PATH,
                     {{"TESTMONITOR_ALIVE_FILE", m_dir->File("alive")},
                      {"ARA_LOG_LEVEL", "info"},
                      test_support::TsanOptionsWithoutExitPause()});
    }

    // Waits until the DLT daemon holds more than `already` records of the
    // monitor with the text (at the level, when given).
    bool monitor_logged(const std::string& text, int level = -1, std::size_t already = 0,
                        std::chrono::milliseconds timeout = 10s) const {
        return m_dlt->WaitFor(
            [&](const std::vector<Record>& records) { return monitor_records(records, text, level) > already; },
            timeout);
    }
    std::size_t monitor_count(const std::string& text, int level = -1) const {
        return monitor_records(m_dlt->Records(), text, level);
    }

    // SIGTERM stops the monitor in order with status 0.
    static void expect_stops_on_sigterm(Process& monitor) {
        ASSERT_TRUE(monitor.Signal(SIGTERM));
        const auto status = monitor.WaitForExit(10s);
        ASSERT_TRUE(status.has_value()) << "still running after SIGTERM:\n" << monitor.Output();
        EXPECT_TRUE(status->exited && status->code == 0) << test_support::Describe(*status) << "\n" << monitor.Output();
    }

    std::unique_ptr<test_support::TempDir> m_dir;
};

// The monitor's lines arrive under its application id; dlt-control switches
// its debug lines on for both outputs; without the daemon it goes on with
// standard error, and a new daemon gets its lines again, at the raised level.
TEST_F(VantreldRemote, MonitorLogsIntoDltTakesItsLevelFromDltControlAndOutlivesTheDaemon) {
    Process* daemon = &start_after_start_signal();
    Process& monitor = start_monitor();

    ASSERT_TRUE(monitor_logged(check_line, dlt_info)) << "nothing from TSTM in DLT; daemon:\n"
                                                      << daemon->Output() << "\nmonitor:\n"
                                                      << monitor.Output();
    EXPECT_EQ(monitor_count(debug_line), 0u) << "a debug line before the level was raised";
    EXPECT_FALSE(monitor.FindLine(debug_on_stderr));
    EXPECT_EQ(ChildrenOf(daemon->pid()).size(), 1u) << "one connection, one child";

    ASSERT_EQ(m_dlt->RunControl({"-l", "5", "-a", "TSTM", "-c", "DFLT"}), test_support::ExitedWith(0));
    EXPECT_TRUE(monitor_logged(debug_line, dlt_debug)) << "no debug record in DLT; monitor:\n" << monitor.Output();
    EXPECT_TRUE(monitor.WaitForLine(debug_on_stderr, 10s)) << monitor.Output();

    kill_daemon(*daemon);
    const std::size_t lines_before = monitor.Lines().size();
    EXPECT_TRUE(monitor.WaitForLine(check_line, 5s, lines_before)) << monitor.Output();
    EXPECT_TRUE(monitor.WaitForLine(debug_on_stderr, 5s, lines_before)) << monitor.Output();
    EXPECT_TRUE(monitor.Running());

    // A new daemon: the monitor connects again, with its level.
    const std::size_t debug_before = monitor_count(debug_line, dlt_debug);
    daemon = &start_after_start_signal();
    EXPECT_TRUE(WaitUntil([&] { return ChildrenOf(daemon->pid()).size() == 1; }, 10s, 10ms)) << "not connected again";
    EXPECT_TRUE(monitor_logged(debug_line, dlt_debug, debug_before)) << "not connected again; daemon:\n"
                                                                     << daemon->Output();
    expect_stops_on_sigterm(monitor);
}

// Started before the daemon, the monitor logs to standard error alone and
// connects once the daemon is there (an attempt a second at most), with one
// connection.
TEST_F(VantreldRemote, MonitorStartedBeforeTheDaemonConnectsWithinACoupleOfSeconds) {
    Process& monitor = start_monitor();
    ASSERT_TRUE(monitor.WaitForLine(check_line, 10s)) << monitor.Output();
    // Let it find the socket missing a few times.
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(monitor.Running());

    Process& daemon = start_after_start_signal();
    const auto ready_at = std::chrono::steady_clock::now();
    // An attempt a second, plus a generous margin for a loaded machine.
    EXPECT_TRUE(WaitUntil([&] { return ChildrenOf(daemon.pid()).size() == 1; }, 4s, 10ms))
        << "not connected; monitor:\n"
        << monitor.Output();
    const auto connected_after = std::chrono::steady_clock::now() - ready_at;
    EXPECT_LT(connected_after, 4s);
    EXPECT_TRUE(monitor_logged(check_line, dlt_info)) << "daemon:\n" << daemon.Output();

    std::this_thread::sleep_for(1s);
    EXPECT_EQ(ChildrenOf(daemon.pid()).size(), 1u) << "one connection, one child";
    expect_stops_on_sigterm(monitor);
}

// A daemon child registers its own application "LOG" with the DLT daemon
// before its client's; the daemon's own lines go to its standard error, not
// into DLT: here the warning for a malformed message, while the monitor is
// served by another child.
TEST_F(VantreldRemote, TheDaemonsOwnLinesGoToStandardErrorNotIntoDlt) {
    test_support::WriteFile(m_dir->File("config.json"), R"({"daemonLogLevel": "kWarn"})");
    Process& daemon = start_after_start_signal({"-c", m_dir->File("config.json")});
    Process& monitor = start_monitor();
    ASSERT_TRUE(monitor_logged(check_line, dlt_info)) << daemon.Output();
    const std::vector<pid_t> children = ChildrenOf(daemon.pid());
    ASSERT_EQ(children.size(), 1u);
    // The DLT daemon's own records tell which applications a process registered.
    const std::vector<Record> all = test_support::ParseDltFile(m_dlt->dir() + "/received.dlt");
    for (const std::string app : {"LOG", "TSTM"}) {
        const std::string registered = "ApplicationID '" + app + "' registered for PID " + std::to_string(children[0]);
        EXPECT_TRUE(std::any_of(all.begin(), all.end(), [&](const Record& record) {
            return record.FirstString().find(registered) != std::string::npos;
        })) << registered;
    }

    Log_client client("BAD");
    ASSERT_TRUE(client.connect());
    ASSERT_TRUE(client.client().send({200}));
    EXPECT_TRUE(daemon.WaitForLine("LOG warn Malformed or unexpected message received", 10s)) << daemon.Output();

    // Whatever the DLT daemon got by now, with the monitor's next line after it.
    const std::size_t checks = monitor_count(check_line);
    ASSERT_TRUE(monitor_logged(check_line, dlt_info, checks));
    for (const Record& record : m_dlt->Records()) {
        EXPECT_EQ(record.FirstString().find("Malformed"), std::string::npos)
            << record.app_id << "/" << record.context_id << ": " << record.FirstString();
    }
    expect_stops_on_sigterm(monitor);
}

// A daemon child registers a context for its own logging before it serves,
// and reports every context's level to its client.  That context must not
// take the handle of ara::log's default context, or a monitor would take
// the daemon's level for its own until its registration is carried out.
TEST_F(VantreldRemote, TheDaemonsOwnLevelIsNotReportedForTheMonitorsContext) {
    test_support::WriteFile(m_dir->File("config.json"), R"({"daemonLogLevel": "kVerbose"})");
    start_after_start_signal({"-c", m_dir->File("config.json")});
    // A client on the wire as ara::log, slow to register.
    Log_client client("SLOW");
    std::vector<std::pair<std::uint32_t, int>> reports;
    client.client().set_level_callback(
        [&](std::uint32_t context, std::uint8_t level) { reports.emplace_back(context, level); });
    ASSERT_TRUE(client.connect());
    const auto poll_for = [&](std::chrono::milliseconds time) {
        const auto end = std::chrono::steady_clock::now() + time;
        while (std::chrono::steady_clock::now() < end && client.client().poll_incoming(20) >= 0) {
        }
    };
    poll_for(600ms);
    for (const auto& [context, level] : reports) {
        EXPECT_NE(context, ara_log_default_context) << "level " << level << " reported before registration";
    }

    reports.clear();
    ASSERT_TRUE(client.client().register_app("SLOW", "test client"));
    ASSERT_TRUE(client.client().register_context_ll_ts(ara_log_default_context, "DFLT", "default context", dlt_info));
    // The child sets libdlt up on its client's first message: the first
    // report comes once that is done, then no other for the context.
    std::vector<int> levels;
    const auto collect = [&] {
        levels.clear();
        for (const auto& [context, level] : reports) {
            if (context == ara_log_default_context) {
                levels.push_back(level);
            }
        }
        return !levels.empty();
    };
    const auto reported_by = std::chrono::steady_clock::now() + 10s;
    while (!collect() && std::chrono::steady_clock::now() < reported_by && client.client().poll_incoming(20) >= 0) {
    }
    poll_for(600ms);
    collect();
    EXPECT_EQ(levels, std::vector<int>{dlt_info});
}

// One user's many idle connections take no more than that user's share of
// the daemon's clients ("maxClientsPerUser", 16 by default, of 128): while
// they are held, another user's client gets all its records into DLT, and
// so does a monitor in remote mode.  The connections beyond the share are
// closed at once, with one line.
TEST_F(VantreldRemote, OneUsersIdleConnectionsLeaveRoomForOtherUsersClientsAndMonitors) {
    constexpr uid_t holder_user = 65534;
    constexpr int connections = 200;
    constexpr int share = static_cast<int>(vantrel::default_max_clients_per_user);
    // Idle connections would end at the registration deadline: this case is
    // about the share alone.
    test_support::WriteFile(m_dir->File("config.json"), R"({"registrationDeadlineSeconds": 3600})");
    const auto begin = std::chrono::steady_clock::now();
    Process& daemon = start_after_start_signal({"-c", m_dir->File("config.json")});

    posix::Pipe report;
    ASSERT_TRUE(posix::MakePipe(report, O_CLOEXEC));
    test_support::ForkedChild holder([&report] {
        // In the daemon's group, as every client on the platform is.
        const gid_t groups[] = {0};
        if (setgroups(1, groups) != 0 || setgid(holder_user) != 0 || setuid(holder_user) != 0) {
            return 10;
        }
        std::vector<posix::UniqueFd> held;
        const Connections_held counts = hold_connections(connections, connections - share, held);
        (void)!write(report.write.get(), &counts, sizeof counts);
        pause();
        return 0;
    });
    report.write.reset();
    Connections_held held;
    ASSERT_EQ(read(report.read.get(), &held, sizeof held), static_cast<ssize_t>(sizeof held))
        << "the holder: " << holder.WaitForExit(10s).value_or(test_support::ExitStatus{});
    EXPECT_EQ(held.opened, connections);
    EXPECT_EQ(held.refused, connections - share) << daemon.Output();
    EXPECT_EQ(ChildrenOf(daemon.pid()).size(), static_cast<std::size_t>(share));
    const std::string warning = "client refused: user 65534 has 16 clients served already (maxClientsPerUser)";
    EXPECT_TRUE(daemon.WaitForLine(warning, 10s)) << daemon.Output();

    Log_client other("OTHR");
    ASSERT_TRUE(other.connect_and_register()) << daemon.Output();
    constexpr int count = 2000;
    ASSERT_TRUE(other.send_records(0, count));
    expect_all("OTHR", count);
    Process& monitor = start_monitor();
    EXPECT_TRUE(monitor_logged(check_line, dlt_info)) << "nothing from TSTM in DLT; daemon:\n"
                                                      << daemon.Output() << "\nmonitor:\n"
                                                      << monitor.Output();
    EXPECT_EQ(ChildrenOf(daemon.pid()).size(), static_cast<std::size_t>(share + 2));
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - begin);
    EXPECT_LE(daemon.CountLines(warning), 1u + static_cast<std::size_t>(seconds.count() / 10)) << daemon.Output();
    holder.Kill();
}

}  // namespace
