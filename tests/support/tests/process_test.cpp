/*
 * Tests a class that starts an external program with arguments, environment, a host name and an
 * open-files limit. It merges standard output and error into lines that callers can wait for,
 * count and slice from an index, and it signals, kills and reaps the process when the object is
 * destroyed. The tests also check helpers that read a process's command, memory, descriptors, CPU
 * time and children from /proc, which give -1 or an empty name once that process is gone. A
 * temporary directory is checked to vanish with its contents.
 */
#include "test_support/process.h"
#include "test_support/proc_stats.h"
#include "test_support/temp_dir.h"
#include "test_support/wait.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>

namespace {

using namespace std::chrono_literals;
using test_support::Process;
using test_support::ProcessOptions;

TEST(ProcessTest, CapturesBothStreamsInOrderAndTheExitStatus) {
    ProcessOptions options;
    // printf partial writes no newline, yet Lines still yields "partial" as the last line.
    options.args = {"-c", "echo $GREETING; echo to-stderr >&2; printf partial; exit 3"};
    options.env = {{"GREETING", "hello"}};
    Process p("/bin/sh", options);
    const auto status = p.WaitForExit(5s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(3, status->code);
    EXPECT_EQ((std::vector<std::string>{"hello", "to-stderr", "partial"}), p.Lines());
}

TEST(ProcessTest, WaitsForLinesAfterAGivenIndex) {
    // In the braced options the first field holds the arguments and the third holds the host name,
    // which is left empty here.
    Process p("/bin/sh", {{"-c", "echo tick; sleep 0.2; echo tick; sleep 0.2; echo tock"}, {}, "", ""});
    const auto first = p.WaitForLine("tick", 5s);
    ASSERT_TRUE(first);
    // WaitForLine returns the index of the first matching line at or after the start index. With
    // tick, tick, tock at indexes 0, 1 and 2, first is 0 and starting at 1 gives second = 1.
    const auto second = p.WaitForLine("tick", 5s, *first + 1);
    ASSERT_TRUE(second);
    EXPECT_GT(*second, *first);
    EXPECT_TRUE(p.WaitForLine("tock", 5s, *second));
    EXPECT_FALSE(p.WaitForLine("never", 50ms));
    EXPECT_EQ(2u, p.CountLines("tick"));
    // Slicing from index 1 gives tick and tock, and slicing from index 3, one past the last line,
    // gives an empty list.
    EXPECT_EQ((std::vector<std::string>{"tick", "tock"}), p.LinesFrom(*second));
    EXPECT_TRUE(p.LinesFrom(3).empty());
}

TEST(ProcessTest, SignalsAndKillsOnDestruction) {
    pid_t pid;
    {
        Process p("/bin/sleep", {{"30"}, {}, "", ""});
        pid = p.pid();
        EXPECT_FALSE(p.WaitForExit(20ms));
        ASSERT_TRUE(p.Signal(SIGTERM));
        const auto status = p.WaitForExit(5s);
        ASSERT_TRUE(status);
        EXPECT_FALSE(status->exited);
        EXPECT_EQ(SIGTERM, status->signal);
    }
    EXPECT_NE(0, kill(pid, 0));  // reaped, gone
    {
        Process p("/bin/sleep", {{"30"}, {}, "", ""});
        pid = p.pid();
    }
    EXPECT_NE(0, kill(pid, 0));  // reaped, gone
}

// What the process wrote before it ended is read whole, also when a process
// it left behind keeps the output open: the wait ends when the pipe is empty,
// not at its end (which never comes here) nor after a fixed time.
TEST(ProcessTest, WaitForExitTakesAllTheOutputAndNoMoreWhileALeftProcessHoldsThePipe) {
    // The holder line, 3000 numbered lines and "last" add up to the 3002 lines expected below.
    Process p("/bin/sh", {{"-c",
                           "sleep 30 & echo holder $!; i=0; while [ $i -lt 3000 ]; do echo line $i; "
                           "i=$((i+1)); done; echo last"},
                          {},
                          "",
                          ""});
    ASSERT_TRUE(p.WaitForLine("holder", 5s));
    // The holder goes with the test, however the test ends.
    struct Holder {
        pid_t pid;
        ~Holder() { kill(pid, SIGKILL); }
    } holder{static_cast<pid_t>(std::stol(p.Lines().front().substr(7)))};
    // Waiting here until the shell has ended makes the timed wait below measure only the draining
    // of the pipe.
    ASSERT_TRUE(test_support::WaitUntil([&] { return !p.Running(); }, 10s));
    const auto asked = std::chrono::steady_clock::now();
    const auto status = p.WaitForExit(5s);
    const auto took = std::chrono::steady_clock::now() - asked;
    ASSERT_TRUE(status);
    EXPECT_EQ(0, status->code);
    const auto lines = p.Lines();
    ASSERT_EQ(3002u, lines.size());
    EXPECT_EQ("last", lines.back());
    EXPECT_LT(took, 900ms) << "waited for the end of a pipe that a left process holds";
}

TEST(ProcStatsTest, TellsAboutARunningProcessAndNothingOfAGoneOne) {
    pid_t pid;
    {
        Process p("/bin/sleep", {{"30"}, {}, "", ""});
        pid = p.pid();
        // The command name is polled up to 5s instead of checked once right after the start.
        ASSERT_TRUE(test_support::WaitUntil([&] { return test_support::CommandOf(pid) == "sleep"; }, 5s));
        EXPECT_GT(test_support::StatusValue(pid, "VmRSS"), 0);
        EXPECT_GE(test_support::OpenDescriptors(pid), 3);  // standard input, output and error
        EXPECT_GE(test_support::CpuSeconds(pid), 0.0);
        const auto children = test_support::ChildrenOf(getpid());
        EXPECT_NE(std::find(children.begin(), children.end(), pid), children.end());
    }
    // Once the process is reaped, every reader returns its absent value.
    EXPECT_EQ(test_support::StatusValue(pid, "VmRSS"), -1);
    EXPECT_EQ(test_support::OpenDescriptors(pid), -1);
    EXPECT_EQ(test_support::CpuSeconds(pid), -1.0);
    EXPECT_EQ(test_support::CommandOf(pid), "");
}

// Unlike RunProgram's 127, a missing program throws from the constructor.
TEST(ProcessTest, MissingProgramFailsToStart) { EXPECT_THROW(Process("/nonexistent/program"), std::runtime_error); }

TEST(ProcessTest, RunsInItsOwnUtsNamespaceWithTheGivenHostName) {
    // Creating a UTS namespace needs root, so the test skips otherwise.
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root for a UTS namespace";
    }
    Process p("/bin/hostname", {{}, {}, "vm-under-test", ""});
    ASSERT_TRUE(p.WaitForExit(5s));
    EXPECT_EQ(std::vector<std::string>{"vm-under-test"}, p.Lines());
}

TEST(ProcessTest, OpenFilesLimitAppliesAndNoDescriptorIsInherited) {
    ProcessOptions options;
    options.args = {"-c", "ulimit -n; ls /proc/self/fd | wc -l"};
    // ulimit -n prints 16, and a count of 4 descriptors shows that nothing beyond the standard
    // three is inherited.
    options.open_files_limit = 16;
    Process p("/bin/sh", options);
    ASSERT_TRUE(p.WaitForExit(5s));
    // 0, 1 and 2, and the directory ls reads.
    EXPECT_EQ((std::vector<std::string>{"16", "4"}), p.Lines());
}

TEST(TempDirTest, IsRemovedWithItsContents) {
    std::string path;
    {
        // The destructor removes the directory and everything written into it.
        test_support::TempDir dir("probe");
        path = dir.path();
        test_support::WriteFile(dir.File("a"), "x");
        EXPECT_TRUE(std::filesystem::exists(dir.File("a")));
    }
    EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
