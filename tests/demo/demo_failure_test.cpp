// The show's program when a step's evidence does not come: it ends with
// "DEMO FAILED in step <n>: <what>", the last lines of the DLT view, of the
// platform's supervision and of every log, and status 1, and writes the
// run's files.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "test_support/private_mounts.h"
#include "test_support/process.h"
#include "test_support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// Only against a hang: every step of the show is bounded by 20 s.
constexpr auto kBound = 120s;

TEST(DemoFailure, AStepWithoutItsEvidenceEndsTheShowWithTheReportAndStatusOne) {
    // vantreld's fixed paths, private to this test; a directory where its
    // socket goes keeps it from starting.
    test_support::EnterPrivateMounts();
    ASSERT_TRUE(std::filesystem::create_directories("/var/run/adaptive/ara_DLT/vantrel.sock"));
    test_support::TempDir run("demo-run");
    ::chmod(run.path().c_str(), 0755);
    test_support::ProcessOptions options;
    options.args = {run.path()};
    test_support::Process show(DEMO_PATH, options);

    const auto status = show.WaitForExit(kBound);
    ASSERT_TRUE(status.has_value()) << show.Output();
    EXPECT_TRUE(status->exited && status->code == 1) << test_support::Describe(*status) << "\n" << show.Output();
    const auto failed = show.FindLine("DEMO FAILED in step 1: ");
    ASSERT_TRUE(failed.has_value()) << show.Output();
    EXPECT_EQ(show.Lines()[*failed], "DEMO FAILED in step 1: vantreld did not start");
    for (const char* line : {"--- last lines of the DLT view:", "--- platform (supervisor):", "--- vantreld.log:",
                             "  | bind() failed: Address already in use"}) {
        EXPECT_TRUE(show.FindLine(line, *failed).has_value()) << line << " missing:\n" << show.Output();
    }
    EXPECT_FALSE(show.FindLine("DEMO PASSED")) << show.Output();
    EXPECT_FALSE(show.FindLine("demo: interrupted")) << show.Output();
    EXPECT_NE(test_support::ReadFile(run.File("logs/vantreld.log")).find("bind() failed"), std::string::npos);
    struct stat info {};
    EXPECT_EQ(::stat(run.File("dlt-view.txt").c_str(), &info), 0);
    EXPECT_EQ(::stat(run.File("platform.log").c_str(), &info), 0);
}

}  // namespace
