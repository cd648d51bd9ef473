/*
 * Tests a helper that runs a callable in a forked process and reports how that process ended. The
 * body's return value becomes the exit code, and an escaping exception becomes 125. Options can
 * capture standard output and error into one buffer, redirect them to given descriptors, set or
 * unset environment entries in the child only, or start the child in its own process group. The
 * owning object signals, kills and reaps its child, and a move hands that ownership over.
 * RunInChild, RunProgram and StartProgram wrap the same machinery for one-shot bodies and for
 * executing programs.
 */
#include "test_support/forked_child.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

#include "test_support/memory_file.h"
#include "test_support/wait.h"

namespace {

using namespace std::chrono_literals;
using test_support::ForkedChild;
using test_support::ForkOptions;

// After the wait has reaped the child, Running reports false and Signal fails, because there is no
// process left to signal.
TEST(ForkedChildTest, TheBodysResultIsTheExitStatusAndAnExceptionGives125) {
    struct Case {
        const char* title;
        ForkedChild::Body body;
        int code;
    };
    const Case cases[] = {
        {"returns 7", [] { return 7; }, 7},
        {"throws", []() -> int { throw std::runtime_error("in the child"); }, 125},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        ForkedChild child(c.body);
        // An empty result means the wait timed out; a filled one holds either an exit code or a
        // signal.
        const auto status = child.WaitForExit(5s);
        ASSERT_TRUE(status);
        EXPECT_TRUE(status->exited);
        EXPECT_EQ(status->code, c.code);
        EXPECT_FALSE(child.Running());
        EXPECT_FALSE(child.Signal(SIGTERM));
    }
}

TEST(ForkedChildTest, CapturesBothStreamsAndSetsTheEnvironment) {
    ForkOptions options;
    options.capture_output = true;
    options.env = {{"FORKED_CHILD_GREETING", "hello"}};
    ForkedChild child(
        [] {
            std::printf("%s to stdout\n", std::getenv("FORKED_CHILD_GREETING"));
            // Flushing here keeps the captured order "hello to stdout" before "to stderr". The
            // final printf has neither a newline nor a flush, yet the expected output includes it.
            std::fflush(stdout);
            std::fprintf(stderr, "to stderr\n");
            std::printf("unterminated");
            return 0;
        },
        options);
    ASSERT_TRUE(child.WaitForExit(5s));
    EXPECT_EQ(child.Output(), "hello to stdout\nto stderr\nunterminated");
    // The entry was set only in the child, so the test's own environment stays without it.
    EXPECT_EQ(std::getenv("FORKED_CHILD_GREETING"), nullptr);
}

TEST(ForkedChildTest, HungChildIsSignalledKilledAndReapedByItsOwner) {
    pid_t pid;
    {
        ForkedChild child([] {
            // pause blocks until a signal arrives, so this child never exits by itself.
            pause();
            return 0;
        });
        pid = child.pid();
        // A 20ms wait on the blocked child must time out and leave it running.
        EXPECT_FALSE(child.WaitForExit(20ms));
        EXPECT_TRUE(child.Running());
        ASSERT_TRUE(child.Signal(SIGTERM));
        const auto status = child.WaitForExit(5s);
        ASSERT_TRUE(status);
        EXPECT_FALSE(status->exited);
        EXPECT_EQ(status->signal, SIGTERM);
    }
    // kill with signal 0 only probes for the pid, so failing here means the owner's destructor
    // reaped the child.
    EXPECT_NE(0, kill(pid, 0));  // reaped, gone
    {
        ForkedChild child([] {
            pause();
            return 0;
        });
        pid = child.pid();
        // The moved-from object keeps pid -1, so only moved kills and reaps the paused child when
        // the scope ends.
        ForkedChild moved(std::move(child));
        EXPECT_EQ(moved.pid(), pid);
        // NOLINTNEXTLINE(bugprone-use-after-move,clang-analyzer-cplusplus.Move): checks the moved-from state
        EXPECT_EQ(child.pid(), -1);
    }
    EXPECT_NE(0, kill(pid, 0));  // reaped, gone
}

TEST(ForkedChildTest, RunInChildReportsStatusOutputAndAHang) {
    const auto done = test_support::RunInChild([] { std::printf("done"); });
    EXPECT_TRUE(done.ExitedWith(0)) << done.status;
    EXPECT_EQ(done.output, "done");
    // The paused body outlives its 50ms limit, so it ends by SIGKILL.
    const auto hung = test_support::RunInChild([] { pause(); }, 50ms);
    EXPECT_TRUE(hung.KilledBy(SIGKILL)) << hung.status;
}

TEST(ForkedChildTest, RunProgramCapturesAFreshProgramsOutputExactly) {
    // Both streams feed one buffer in write order, so "out" and "err" join without a newline as
    // "outerr".
    const auto result = test_support::RunProgram("/bin/sh", {"-c", "printf out; printf err >&2; exit 4"});
    EXPECT_TRUE(result.ExitedWith(4)) << result.status;
    EXPECT_EQ(result.output, "outerr");
    // A program that cannot be executed is reported as exit status 127, not as an exception.
    EXPECT_TRUE(test_support::RunProgram("/nonexistent/program", {}).ExitedWith(127));
}

}  // namespace

namespace {

using test_support::ExitedWith;
using test_support::KilledBy;

// Standard output and error each to a descriptor of the test, an
// environment entry removed and then another set, and the child's own
// process group, whose members all end with the owner.
TEST(ForkedChildTest, StreamsGoToTheGivenDescriptorsAndTheGroupEndsWithTheOwner) {
    const test_support::MemoryFile out("out");
    const test_support::MemoryFile err("err");
    ::setenv("FORKED_CHILD_REMOVED", "still here", 1);
    ForkOptions options;
    options.stdout_fd = out.fd();
    options.stderr_fd = err.fd();
    // FORKED_CHILD_SET is both unset and set, and the child sees "set", so env is applied after
    // unset_env.
    options.unset_env = {"FORKED_CHILD_REMOVED", "FORKED_CHILD_SET"};
    options.env = {{"FORKED_CHILD_SET", "set"}};
    ForkedChild child(
        [] {
            std::printf("out %s\n", std::getenv("FORKED_CHILD_SET"));
            std::fprintf(stderr, "err %s\n", std::getenv("FORKED_CHILD_REMOVED") ? "kept" : "removed");
            return 3;
        },
        options);
    EXPECT_EQ(child.WaitForExit(5s), ExitedWith(3));
    ::unsetenv("FORKED_CHILD_REMOVED");
    EXPECT_EQ(out.Text(), "out set\n");
    EXPECT_EQ(err.Text(), "err removed\n");

    pid_t grandchild = -1;
    {
        ForkOptions grouped;
        grouped.own_process_group = true;
        grouped.capture_output = true;
        // The shell backgrounds a long sleep, prints that sleep's pid and then waits for it.
        ForkedChild leader = test_support::StartProgram("/bin/sh", {"-c", "sleep 300 & echo $!; wait"}, grouped);
        // Waiting for the newline makes sure the whole pid has arrived before stoi parses it.
        ASSERT_TRUE(test_support::WaitUntil([&] { return leader.Output().find('\n') != std::string::npos; }, 10s));
        grandchild = std::stoi(leader.Output());
        EXPECT_EQ(::getpgid(leader.pid()), leader.pid());
        EXPECT_EQ(::getpgid(grandchild), leader.pid());
    }
    // The group was killed: the grandchild is gone, or a zombie until its
    // new parent reaps it.
    const auto ended = [grandchild] {
        std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
        std::string pid, command, state;
        // The third field of /proc/<pid>/stat is the process state; an unreadable file means the
        // process is gone.
        return !(stat >> pid >> command >> state) || state == "Z";
    };
    EXPECT_TRUE(test_support::WaitUntil(ended, 10s));
    EXPECT_EQ(ExitedWith(0), ExitedWith(0));
    // An exit with code 9 and a death by signal 9 must compare unequal.
    EXPECT_NE(ExitedWith(9), KilledBy(9));
}

}  // namespace
