// dlt_start_signal as a process: it posts its semaphores once a dlt-daemon
// reads the application FIFO, and not before.  Each case runs in a private
// mount namespace, so the named semaphores are the test's own.
#include <fcntl.h>
#include <posix/named_semaphore.h>
#include <posix/unique_fd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "test_support/dlt_daemon.h"
#include "test_support/private_mounts.h"
#include "test_support/process.h"
#include "test_support/temp_dir.h"
#include "test_support/wait.h"

namespace {

using namespace std::chrono_literals;
using test_support::Process;

int semaphore_value(const char* name) { return posix::NamedSemaphore::OpenExisting(name).value(); }

class DltStartSignal : public ::testing::Test {
protected:
    void SetUp() override { test_support::EnterPrivateMounts(); }
};

TEST_F(DltStartSignal, PostsEachSemaphoreOnceARealDaemonRuns) {
    test_support::DltDaemon daemon;
    Process tool(DLT_START_SIGNAL_PATH,
                 {{"/dltdaemonstarted", "/dltsystemdaemonstarted"}, {{"DLT_PIPE_DIR", daemon.dir()}}, "", ""});
    const auto status = tool.WaitForExit(10s);
    ASSERT_TRUE(status) << tool.Output();
    EXPECT_TRUE(status->exited && status->code == 0) << test_support::Describe(*status) << tool.Output();
    EXPECT_EQ(semaphore_value("/dltdaemonstarted"), 1);
    EXPECT_EQ(semaphore_value("/dltsystemdaemonstarted"), 1);
    EXPECT_TRUE(std::filesystem::exists(daemon.dir() + "/dlt"));
}

// A FIFO that nobody reads (a daemon that died, or one not started yet)
// holds the signal back until a reader appears.
TEST_F(DltStartSignal, WaitsForAReaderOfTheFifo) {
    test_support::TempDir dir("start-signal");
    const std::string fifo = dir.File("dlt");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    Process tool(DLT_START_SIGNAL_PATH, {{"-d", dir.path(), "/dltdaemonstarted"}, {}, "", ""});
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(tool.Running());
    EXPECT_FALSE(posix::NamedSemaphore::OpenExisting("/dltdaemonstarted").valid());

    const posix::UniqueFd reader(open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader.valid());
    const auto status = tool.WaitForExit(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exited && status->code == 0) << tool.Output();
    EXPECT_EQ(semaphore_value("/dltdaemonstarted"), 1);
}

TEST_F(DltStartSignal, GivesUpAfterItsTimeOutWithoutPosting) {
    test_support::TempDir dir("start-signal");
    Process tool(DLT_START_SIGNAL_PATH, {{"-d", dir.path(), "-t", "1", "/dltdaemonstarted"}, {}, "", ""});
    const auto status = tool.WaitForExit(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exited && status->code == 1) << test_support::Describe(*status);
    EXPECT_TRUE(tool.FindLine("no dlt-daemon reads " + dir.File("dlt"))) << tool.Output();
    EXPECT_FALSE(posix::NamedSemaphore::OpenExisting("/dltdaemonstarted").valid());
}

// A wrong command line ends the tool at once with the usage and status 2;
// an empty FIFO directory is one (it would wait for "/dlt").
TEST_F(DltStartSignal, RefusesAWrongCommandLine) {
    const std::vector<std::vector<std::string>> cases = {
        {}, {"-t", "x", "/s"}, {"-t", "", "/s"}, {"-q", "/s"}, {"-d", "", "/s"}, {"-d"}, {"-d", "/tmp"}, {"-t"},
    };
    for (const auto& args : cases) {
        std::string call = "dlt_start_signal";
        for (const auto& arg : args) {
            call += " '" + arg + "'";
        }
        Process tool(DLT_START_SIGNAL_PATH, {args, {}, "", ""});
        const auto status = tool.WaitForExit(10s);
        ASSERT_TRUE(status) << call << " still runs";
        EXPECT_TRUE(status->exited && status->code == 2) << call << ": " << test_support::Describe(*status);
        EXPECT_TRUE(tool.FindLine("usage: dlt_start_signal")) << call << "\n" << tool.Output();
    }
}

// Out-of-range time-outs are usage errors (they once overflowed the
// deadline, and the tool gave up at once); the largest one is taken.
TEST_F(DltStartSignal, RefusesATimeOutOutOfRange) {
    for (const char* timeout : {"2147483648", "9300000000", "99999999999999999999", "-1"}) {
        Process tool(DLT_START_SIGNAL_PATH, {{"-t", timeout, "/dltdaemonstarted"}, {}, "", ""});
        const auto status = tool.WaitForExit(10s);
        ASSERT_TRUE(status) << timeout;
        EXPECT_TRUE(status->exited && status->code == 2) << timeout << ": " << test_support::Describe(*status);
        EXPECT_TRUE(tool.FindLine("usage: dlt_start_signal")) << timeout << "\n" << tool.Output();
    }

    test_support::TempDir dir("start-signal");
    const std::string fifo = dir.File("dlt");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const posix::UniqueFd reader(open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader.valid());
    Process tool(DLT_START_SIGNAL_PATH, {{"-d", dir.path(), "-t", "2147483647", "/dltdaemonstarted"}, {}, "", ""});
    const auto status = tool.WaitForExit(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exited && status->code == 0) << test_support::Describe(*status) << tool.Output();
    EXPECT_EQ(semaphore_value("/dltdaemonstarted"), 1);
}

constexpr uid_t other_user = 65534;

// A FIFO that this user may not write (or whose directory it may not enter)
// is said so at once, instead of waiting out the time-out for a reader.
TEST_F(DltStartSignal, SaysSoAtOnceWhenItMayNotWriteTheFifo) {
    for (const mode_t directory_mode : {mode_t{0755}, mode_t{0700}}) {
        SCOPED_TRACE(directory_mode);
        test_support::TempDir dir("start-signal");
        ASSERT_EQ(chmod(dir.path().c_str(), directory_mode), 0);
        const std::string fifo = dir.File("dlt");
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        const posix::UniqueFd reader(open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        ASSERT_TRUE(reader.valid());
        test_support::ProcessOptions options{{"-d", dir.path(), "-t", "60", "/dltdaemonstarted"}, {}, "", ""};
        options.credentials = test_support::ProcessOptions::Credentials{other_user, other_user, {}};
        Process tool(DLT_START_SIGNAL_PATH, options);
        const auto status = tool.WaitForExit(30s);
        ASSERT_TRUE(status) << tool.Output();
        EXPECT_TRUE(status->exited && status->code == 1) << test_support::Describe(*status);
        EXPECT_TRUE(tool.FindLine("dlt_start_signal: may not write " + fifo + ": Permission denied")) << tool.Output();
        EXPECT_FALSE(tool.FindLine("no dlt-daemon reads")) << tool.Output();
        EXPECT_FALSE(posix::NamedSemaphore::OpenExisting("/dltdaemonstarted").valid());
    }
}

// Any user may leave a file at a semaphore's path in /dev/shm.  One that is
// not a sound semaphore of this user or root is not used (an empty one once
// ended the tool with SIGBUS): the tool says so, posts the others, and ends
// with status 1.
TEST_F(DltStartSignal, RefusesASemaphoreFileThatAnotherUserLeft) {
    struct Case {
        const char* what;
        std::string content;
        mode_t mode;
        const char* error;
    };
    const Case cases[] = {
        {"an empty file", "", 0644, "belongs to another user (uid 65534)"},
        {"a semaphore that anyone may write", std::string(sizeof(sem_t), '\0'), 0666,
         "belongs to another user (uid 65534)"},
    };
    test_support::TempDir dir("start-signal");
    const std::string fifo = dir.File("dlt");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const posix::UniqueFd reader(open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader.valid());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string planted = "/dev/shm/sem.dltdaemonstarted";
        test_support::WriteFile(planted, c.content);
        ASSERT_EQ(chmod(planted.c_str(), c.mode), 0);
        ASSERT_EQ(chown(planted.c_str(), other_user, other_user), 0);
        Process tool(DLT_START_SIGNAL_PATH,
                     {{"-d", dir.path(), "/dltsystemdaemonstarted", "/dltdaemonstarted"}, {}, "", ""});
        const auto status = tool.WaitForExit(10s);
        ASSERT_TRUE(status);
        EXPECT_TRUE(status->exited && status->code == 1) << test_support::Describe(*status) << tool.Output();
        EXPECT_TRUE(tool.FindLine("dlt_start_signal: cannot post /dltdaemonstarted: " + planted + " " + c.error))
            << tool.Output();
        EXPECT_EQ(semaphore_value("/dltsystemdaemonstarted"), 1);
        EXPECT_EQ(test_support::ReadFile(planted), c.content);
        ASSERT_TRUE(posix::NamedSemaphore::unlink("/dltsystemdaemonstarted"));
        ASSERT_TRUE(posix::NamedSemaphore::unlink("/dltdaemonstarted"));
    }
}

}  // namespace
