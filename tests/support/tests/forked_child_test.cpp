#include "test_support/forked_child.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace {

using namespace std::chrono_literals;
using test_support::ForkedChild;
using test_support::ForkOptions;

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
        const auto status = child.Wait(5s);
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
            std::fflush(stdout);
            std::fprintf(stderr, "to stderr\n");
            std::printf("unterminated");
            return 0;
        },
        options);
    ASSERT_TRUE(child.Wait(5s));
    EXPECT_EQ(child.Output(), "hello to stdout\nto stderr\nunterminated");
    EXPECT_EQ(std::getenv("FORKED_CHILD_GREETING"), nullptr);
}

TEST(ForkedChildTest, HungChildIsSignalledKilledAndReapedByItsOwner) {
    pid_t pid;
    {
        ForkedChild child([] {
            pause();
            return 0;
        });
        pid = child.pid();
        EXPECT_FALSE(child.Wait(20ms));
        EXPECT_TRUE(child.Running());
        ASSERT_TRUE(child.Signal(SIGTERM));
        const auto status = child.Wait(5s);
        ASSERT_TRUE(status);
        EXPECT_FALSE(status->exited);
        EXPECT_EQ(status->signal, SIGTERM);
    }
    EXPECT_NE(0, kill(pid, 0));  // reaped, gone
    {
        ForkedChild child([] {
            pause();
            return 0;
        });
        pid = child.pid();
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
    const auto hung = test_support::RunInChild([] { pause(); }, 50ms);
    EXPECT_TRUE(hung.KilledBy(SIGKILL)) << hung.status;
}

TEST(ForkedChildTest, RunProgramCapturesAFreshProgramsOutputExactly) {
    const auto result = test_support::RunProgram("/bin/sh", {"-c", "printf out; printf err >&2; exit 4"});
    EXPECT_TRUE(result.ExitedWith(4)) << result.status;
    EXPECT_EQ(result.output, "outerr");
    EXPECT_TRUE(test_support::RunProgram("/nonexistent/program", {}).ExitedWith(127));
}

}  // namespace
