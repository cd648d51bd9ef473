// The show (scripts/demo.sh) as an operator ends it: SIGTERM to the script,
// Ctrl-C to its process group (also when it runs as a background job, which
// starts with SIGINT ignored), SIGKILL.  Each ends the show at once, and
// nothing of it stays behind: no process of its PID namespace is left.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "test_support/process.h"
#include "test_support/wait.h"

namespace {

using namespace std::chrono_literals;

// Reaching a step takes some seconds; every step of the show has a bound of
// its own of at most 20 s, so this one only stops a test that hangs.
constexpr std::chrono::seconds kStepBound{120};
// The show stops its monitors with a bound of 5 s each; the rest is room for
// a loaded machine.
constexpr std::chrono::seconds kEndBound{90};

// Parent of every process, from /proc/<pid>/stat.
std::map<pid_t, pid_t> Parents() {
    std::map<pid_t, pid_t> parents;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream in(entry.path() / "stat");
        std::string stat;
        std::getline(in, stat);
        const auto end_of_name = stat.rfind(')');
        if (end_of_name == std::string::npos) {
            continue;
        }
        std::istringstream fields(stat.substr(end_of_name + 1));
        char state = 0;
        pid_t parent = 0;
        if (fields >> state >> parent) {
            parents[std::stoi(name)] = parent;
        }
    }
    return parents;
}

std::string PidNamespace(pid_t pid) {
    std::error_code error;
    const auto link = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/ns/pid", error);
    return error ? std::string() : link.string();
}

// The PID namespace of the show: that of a descendant of the script that
// lives in another one than this test.
std::string ShowNamespace(pid_t script) {
    const std::string own = PidNamespace(::getpid());
    const auto parents = Parents();
    std::vector<pid_t> open{script};
    while (!open.empty()) {
        const pid_t pid = open.back();
        open.pop_back();
        std::string ns = PidNamespace(pid);
        if (!ns.empty() && ns != own) {
            return ns;
        }
        for (const auto& [child, parent] : parents) {
            if (parent == pid) {
                open.push_back(child);
            }
        }
    }
    return {};
}

std::vector<pid_t> ProcessesIn(const std::string& ns) {
    std::vector<pid_t> found;
    for (const auto& [pid, parent] : Parents()) {
        if (PidNamespace(pid) == ns) {
            found.push_back(pid);
        }
    }
    return found;
}

enum class Target { script, group };

struct SignalCase {
    const char* name;
    // Started as a background job of a non-interactive shell is: with
    // SIGINT ignored.
    bool sigint_ignored;
    // The line of the show after which the signal comes.
    const char* after;
    int signal_number;
    Target target;
    // The exit status of the script; nothing: killed by the signal.
    std::optional<int> status;
};

void PrintTo(const SignalCase& c, std::ostream* out) { *out << c.name; }

const char kFirstStep[] = "1. DLT: a private dlt-daemon";
const char kMonitorsHealthy[] = "4. A level change from DLT";

const SignalCase kCases[] = {
    {"SigtermToTheScriptWhileMonitorsRun", false, kMonitorsHealthy, SIGTERM, Target::script, 143},
    {"SigtermToTheScriptInTheFirstStep", false, kFirstStep, SIGTERM, Target::script, 143},
    {"CtrlCToItsGroup", false, kMonitorsHealthy, SIGINT, Target::group, 130},
    {"CtrlCToTheGroupOfABackgroundJob", true, kMonitorsHealthy, SIGINT, Target::group, 130},
    {"SigkillToTheScript", false, kMonitorsHealthy, SIGKILL, Target::script, std::nullopt},
};

class DemoSignal : public ::testing::TestWithParam<SignalCase> {};

TEST_P(DemoSignal, EndsTheShowAndLeavesNothingBehind) {
    const SignalCase& c = GetParam();
    // A process group of its own (setsid), so that the group's signal
    // reaches the show and not this test.
    test_support::ProcessOptions options;
    options.args = {"sh", "-c", std::string(c.sigint_ignored ? "trap '' INT; " : "") + "exec \"$0\" \"$1\"",
                    DEMO_SCRIPT, DEMO_BUILD_DIR};
    test_support::Process show("/usr/bin/setsid", options);

    ASSERT_TRUE(show.WaitForLine(c.after, kStepBound)) << show.Output();
    const std::string ns = ShowNamespace(show.pid());
    ASSERT_FALSE(ns.empty()) << "the show runs in no PID namespace of its own";
    ASSERT_FALSE(ProcessesIn(ns).empty());
    ASSERT_EQ(::getpgid(show.pid()), show.pid());

    ASSERT_EQ(::kill(c.target == Target::group ? -show.pid() : show.pid(), c.signal_number), 0);
    const auto status = show.WaitForExit(kEndBound);
    ASSERT_TRUE(status.has_value()) << "the show goes on after the signal:\n" << show.Output();
    if (c.status) {
        EXPECT_TRUE(status->exited && status->code == *c.status) << test_support::Describe(*status);
        // Its own end: nothing left once the script has ended (the last
        // processes of the namespace may still be on their way out).
        EXPECT_TRUE(test_support::WaitUntil([&] { return ProcessesIn(ns).empty(); }, kEndBound, 10ms));
        EXPECT_TRUE(show.FindLine("demo: interrupted")) << show.Output();
    } else {
        EXPECT_EQ(status->signal, c.signal_number) << test_support::Describe(*status);
        // The namespace goes with the script's end, but not in the same
        // instant.
        EXPECT_TRUE(test_support::WaitUntil([&] { return ProcessesIn(ns).empty(); }, kEndBound, 10ms));
    }
    EXPECT_FALSE(show.FindLine("DEMO PASSED")) << show.Output();
    EXPECT_FALSE(show.FindLine("DEMO FAILED")) << show.Output();
}

INSTANTIATE_TEST_SUITE_P(Signals, DemoSignal, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<SignalCase>& test) { return test.param.name; });

}  // namespace
