// ara::log's remote mode end to end, without the vantreld program: a forked
// child accepts on a private socket and serves the connection with the log
// relay's own serving code (Vantrel_daemon::serve_client) against a private
// dlt-daemon; testmonitor logs in remote mode through it.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "logrelay/vantrel_daemon.h"
#include "posix/unique_fd.h"
#include "test_support/dlt_daemon.h"
#include "test_support/process.h"
#include "test_support/temp_dir.h"
#include "test_support/unix_socket.h"

namespace {

using namespace std::chrono_literals;

bool Has(const std::vector<test_support::Record>& records, const std::string& text, int level = -1) {
    for (const auto& record : records) {
        if (record.app_id == "TSTM" && record.context_id == "DFLT" &&
            record.FirstString().find(text) != std::string::npos && (level < 0 || record.message_info == level)) {
            return true;
        }
    }
    return false;
}

TEST(RemoteRelay, MonitorLinesReachDltAndDltControlSwitchesDebugOnForBothOutputs) {
    test_support::DltDaemon dlt;
    test_support::TempDir dir("ara-log-relay");
    const std::string socketPath = dir.File("vantrel.sock");
    posix::UniqueFd listener = test_support::ListenSeqpacket(socketPath, 5);
    ASSERT_TRUE(listener.valid());

    // The server, forked before the test starts any thread of its own.
    const int listening = listener.get();
    test_support::ForkedChild server = dlt.ForkClient([listening] {
        vantrel::Vantrel_daemon daemon;
        daemon.client_socket = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
        return daemon.client_socket >= 0 && daemon.serve_client() ? 0 : 1;
    });
    ASSERT_GT(server.pid(), 0);

    const std::string aliveFile = dir.File("alive");
    test_support::WriteFile(aliveFile, "");
    test_support::ProcessOptions options;
    options.args = {"3", "100"};
    options.env = {{"VANTREL_SOCKET", socketPath}, {"ARA_LOG_LEVEL", "info"}, {"TESTMONITOR_ALIVE_FILE", aliveFile}};
    test_support::Process monitor(TESTMONITOR_PATH, options);

    // Its lines arrive under its application id, in its default context.
    std::vector<test_support::Record> records;
    ASSERT_TRUE(dlt.WaitFor([](const auto& all) { return Has(all, "API Check succeeded for test-container", 4); }, 10s,
                            &records))
        << "nothing from TSTM in DLT; daemon output:\n"
        << dlt.DaemonOutput() << "\nmonitor:\n"
        << monitor.Output();
    EXPECT_FALSE(Has(records, "testmonitor: '")) << "a debug line before the level was raised";
    EXPECT_FALSE(monitor.FindLine("TSTM debug").has_value());

    // dlt-control raises the level of its context: debug lines on both outputs.
    ASSERT_EQ(dlt.RunControl({"-l", "5", "-a", "TSTM", "-c", "DFLT"}), test_support::ExitedWith(0));
    EXPECT_TRUE(dlt.WaitFor([](const auto& all) { return Has(all, "testmonitor: '", 5); }, 10s))
        << "no debug record in DLT";
    EXPECT_TRUE(monitor.WaitForLine("TSTM debug testmonitor: '", 10s).has_value()) << monitor.Output();

    // Without its log collector the monitor goes on with standard error.
    ASSERT_TRUE(server.Signal(SIGKILL));
    EXPECT_EQ(server.WaitForExit(5s), test_support::KilledBy(SIGKILL));
    const std::size_t linesBefore = monitor.Lines().size();
    EXPECT_TRUE(monitor.WaitForLine("API Check succeeded for test-container", 5s, linesBefore).has_value());
    EXPECT_TRUE(monitor.WaitForLine("TSTM debug testmonitor: '", 5s, linesBefore).has_value());
    EXPECT_TRUE(monitor.Running());
    ASSERT_TRUE(monitor.Signal(SIGTERM));
    const auto status = monitor.WaitForExit(8s);
    ASSERT_TRUE(status.has_value()) << monitor.Output();
    EXPECT_TRUE(status->exited && status->code == 0) << test_support::Describe(*status);
}

}  // namespace
