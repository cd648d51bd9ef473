/*
 * Tests the reactions that a numeric type code selects: which concrete reaction each code yields,
 * the log lines each one writes, and how each uses the injected gateway and restart handler.
 * LogRecorder captures log lines. FakeGateway records exits, forks, wait statuses and children,
 * and can also fork real children. Death tests run the process-ending path in a separate process
 * and check its exit status and stderr. The reset tests fork for real in a temporary directory and
 * may start this same binary as the reset executable; the static initializer below detects that
 * case through an environment variable.
 */
#include "framework/reaction.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "test_support/fake_gateway.h"
#include "test_support/log_recorder.h"
#include "test_support/temp_dir.h"

namespace {

// When this test program is started as the reset executable (the reset tests
// point the reaction at it and set FW_TEST_RESET_RECORD), it writes its
// argument vector into the named file and ends before any test runs.
const bool g_startedAsResetExecutable = [] {
    // The variable is read during static initialization, before main and before gtest registers or
    // runs anything, so a copy started as the reset executable never runs a test.
    const char* record = std::getenv("FW_TEST_RESET_RECORD");
    if (record == nullptr) {
        return false;
    }
    // /proc/self/cmdline holds each argument followed by its NUL. The bytes are copied unchanged
    // so the reset test can compare them byte for byte, for example "Pulvex\0" as 7 bytes.
    std::ifstream cmdline("/proc/self/cmdline");
    std::string arguments((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    std::ofstream(record) << arguments;
    // _Exit ends this copy at once with status 0 and skips atexit handlers and static destructors.
    std::_Exit(0);
}();

}  // namespace

namespace framework {
namespace {

using test_support::FakeGateway;
using test_support::LogRecorder;
using ::testing::HasSubstr;
using ::testing::Not;

// Each Restart call is recorded as "process/service", so one vector comparison checks both names
// and the order of the calls.
class RecordingRestartHandler : public RestartHandler {
public:
    void Restart(const std::string& process, const std::string& service) override {
        calls.push_back(process + "/" + service);
    }
    std::vector<std::string> calls;
};

// Pairs a type code with a substring of the mangled dynamic type name expected for it.
struct TypeCase {
    std::int32_t type;
    const char* expected;  // nullptr: no reaction
};

// gtest uses this overload to name a parameter in its output; without it the struct would be
// printed as raw bytes.
void PrintTo(const TypeCase& c, std::ostream* os) { *os << "type " << c.type; }

class ReactionTypes : public ::testing::TestWithParam<TypeCase> {};

TEST_P(ReactionTypes, CreateReactionMapsEachTypeToItsReaction) {
    const TypeCase& c = GetParam();
    auto gateway = std::make_shared<FakeGateway>();
    // A nonexistent reset path is enough here because the reaction is only constructed, never
    // executed.
    const std::shared_ptr<Reaction> reaction =
        CreateReaction(c.type, ReactionContext{gateway, nullptr}, "/nonexistent/Pulvex");
    if (c.expected == nullptr) {
        EXPECT_EQ(reaction, nullptr);
        return;
    }
    ASSERT_NE(reaction, nullptr);
    const Reaction& r = *reaction;
    // Reaction is polymorphic, so typeid on a reference gives the most derived type. The name is
    // implementation-mangled, which is why it is matched by substring rather than compared for
    // equality.
    const std::string name = typeid(r).name();
    EXPECT_THAT(name, HasSubstr(c.expected));
}

// Codes 4, 7 and -1 fall outside the four known constants and must give nullptr.
INSTANTIATE_TEST_SUITE_P(Cases, ReactionTypes,
                         ::testing::Values(TypeCase{LOG_ONLY, "LoggingReaction"},
                                           TypeCase{RESTART_PROCESS, "RestartProcessReaction"},
                                           TypeCase{RESET_ECU, "ResetECUReaction"},
                                           TypeCase{EXIT_PROCESS, "KillProcessReaction"}, TypeCase{4, nullptr},
                                           TypeCase{7, nullptr}, TypeCase{-1, nullptr}));

// LoggingReaction names the process ("proc"), and the restart reaction without a handler names the
// process in its error line.
TEST(Reactions, LogOnlyAndRestartWithoutHandlerWriteTheirErrorLines) {
    auto log = LogRecorder::Install();
    LoggingReaction().Execute("proc", "svc");
    RestartProcessReaction(nullptr).Execute("proc", "svc");
    EXPECT_EQ(log->Lines(),
              (std::vector<std::string>{
                  "error Process proc: not working as expected.",
                  "error RestartProcessReaction::Execute: (nullptr == m_restartHandler) => Couldn't restart service "
                  "\"proc\""}));
}

TEST(Reactions, RestartHandsProcessAndServiceToTheHandler) {
    auto log = LogRecorder::Install();
    auto handler = std::make_shared<RecordingRestartHandler>();
    // The handler arrives through the context; with a handler present, nothing is logged at all.
    CreateReaction(RESTART_PROCESS, ReactionContext{nullptr, handler}, "")->Execute("proc", "svc");
    EXPECT_EQ(handler->calls, std::vector<std::string>{"proc/svc"});
    EXPECT_TRUE(log->Lines().empty());
}

TEST(Reactions, KillProcessLogsTheExitLineBeforeEndingWithStatusZero) {
    auto log = LogRecorder::Install();
    auto gateway = std::make_shared<FakeGateway>();
    std::vector<std::string> linesAtExit;
    // onExit runs at the moment the reaction calls the gateway's exit. Taking a snapshot there
    // shows the error line was written before the exit, and that it names the service, not the
    // process.
    gateway->onExit = [&](int) { linesAtExit = log->Lines(); };
    KillProcessReaction(gateway).Execute("proc", "svc");
    EXPECT_EQ(gateway->exits, std::vector<int>{0});
    EXPECT_EQ(linesAtExit, std::vector<std::string>{"error Process svc: exit."});
}

// With a null gateway, neither reaction writes anything, not even the reset "triggered" line.
TEST(Reactions, WithoutGatewayKillAndResetDoNothing) {
    auto log = LogRecorder::Install();
    KillProcessReaction(nullptr).Execute("proc", "svc");
    ResetECUReaction(nullptr, "/bin/true").Execute("proc", "svc");
    EXPECT_TRUE(log->Lines().empty());
}

TEST(Reactions, CombinedRunsItsReactionsInOrder) {
    auto log = LogRecorder::Install();
    auto gateway = std::make_shared<FakeGateway>();
    // The fake exit returns instead of ending the process, so the combined reaction goes on to its
    // second member. The log order then shows the members run front to back.
    CombinedReaction({std::make_shared<LoggingReaction>(), std::make_shared<KillProcessReaction>(gateway)})
        .Execute("proc", "svc");
    EXPECT_EQ(log->Lines(),
              (std::vector<std::string>{"error Process proc: not working as expected.", "error Process svc: exit."}));
    EXPECT_EQ(gateway->exits, std::vector<int>{0});
}

class ExitProcess : public ::testing::Test {
protected:
    // The threadsafe style starts the death-test statement in a fresh run of the binary instead of
    // forking a parent that may already have threads.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The real end of the process: from a thread other than main, while main
// keeps logging; status 0, the line is out, and no exit-time handler or
// static destructor runs under the still running threads.
TEST_F(ExitProcess, EndsTheWholeProcessFromAnotherThreadWithoutExitTimeCleanUp) {
    // This passes only if the process ends with status 0, stderr holds the exit line, and the
    // atexit handler printed nothing.
    EXPECT_EXIT(
        {
            InitializeLogging("TEST", "reaction test");
            std::atexit([] { std::fputs("exit-time handler ran\n", stderr); });
            std::thread([] {
                // The reaction uses the real system call API from a detached thread. Because main
                // loops forever, only the reaction can end the process.
                CreateReaction(EXIT_PROCESS, ReactionContext{GetSystemCallAPI(), nullptr}, "")
                    ->Execute("proc", "com-daemon-1-container");
            }).detach();
            for (;;) {
                // Logging continuously keeps the main thread active inside the logging code at the
                // moment the other thread ends the process.
                InfoLog() << "main thread still busy";
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        },
        ::testing::ExitedWithCode(0),
        ::testing::AllOf(HasSubstr("Process com-daemon-1-container: exit."), Not(HasSubstr("exit-time handler ran"))));
}

// With the real gateway, the kill ends the process inside Execute. LoggingReaction never runs, and
// _Exit(3) would show up as status 3 only if Execute returned.
TEST_F(ExitProcess, CombinedStopsAtTheReactionThatEndsTheProcess) {
    EXPECT_EXIT(
        {
            InitializeLogging("TEST", "reaction test");
            CombinedReaction(
                {std::make_shared<KillProcessReaction>(GetSystemCallAPI()), std::make_shared<LoggingReaction>()})
                .Execute("proc", "svc");
            std::_Exit(3);
        },
        ::testing::ExitedWithCode(0),
        ::testing::AllOf(HasSubstr("Process svc: exit."), Not(HasSubstr("not working as expected"))));
}

// The reset reaction with a real fork, in a private temporary directory.
class ResetEcu : public ::testing::Test {
protected:
    // Forks made by the gateway create real children for every ResetEcu test.
    void SetUp() override { gateway->ForkForReal(); }
    void TearDown() override {
        // Children still running are killed, and the variable is cleared so no later start of this
        // binary behaves as the reset executable.
        gateway->KillChildren();
        ::unsetenv("FW_TEST_RESET_RECORD");
    }
    std::string Path(const std::string& name) const { return m_dir.File(name); }
    // ASSERT inside a void helper only returns from the helper, so a failed chmod is recorded
    // while the calling test continues.
    void WriteFile(const std::string& path, mode_t mode) {
        std::ofstream(path) << "#!/bin/sh\n";
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    }
    // Runs the reaction; fails instead of hanging when the child gets stuck.
    void Execute(const std::string& path) {
        // The reaction lives on this frame and is captured by reference in the async task, so
        // done.wait() must finish before the function returns.
        ResetECUReaction reaction(gateway, path);
        auto done = std::async(std::launch::async, [&] { reaction.Execute("proc", "svc"); });
        // Ten seconds bounds the run. Killing the recorded children lets a reaction that waits for
        // them return, so the final wait ends.
        if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << "the reset child got stuck";
            for (const pid_t child : gateway->children) {
                ::kill(child, SIGKILL);
            }
        }
        done.wait();
    }

    std::shared_ptr<LogRecorder> log = LogRecorder::Install();
    std::shared_ptr<FakeGateway> gateway = std::make_shared<FakeGateway>();

private:
    test_support::TempDir m_dir{"fw-reset-test"};
};

// This info line opens every reset run that got past the fork.
constexpr const char* kTriggered =
    "info Reset ECU Reaction triggered. Application will wait until ECU gets restarted via PHM.";

TEST_F(ResetEcu, MissingExecutableIsReportedAndTheChildEndsWithStatusZero) {
    // The three kinds of missing executable are a nonexistent file, a path below a regular file,
    // and the empty path. In each case the message names 'Pulvex', not the path.
    for (const std::string& path : {Path("missing"), Path("file/below-a-file"), std::string()}) {
        log->Clear();
        // Statuses are cleared so each path is checked against its own single reaped child.
        gateway->statuses.clear();
        if (path == Path("file/below-a-file")) {
            WriteFile(Path("file"), 0755);
        }
        Execute(path);
        EXPECT_EQ(log->Lines(),
                  (std::vector<std::string>{kTriggered, "error Fork failed. Could not find file 'Pulvex'"}))
            << "path '" << path << "'";
        // Exactly one entry means the child was waited for once. The check after it requires a
        // normal exit with status 0.
        ASSERT_EQ(gateway->statuses.size(), 1U) << "the child is reaped";
        EXPECT_TRUE(WIFEXITED(gateway->statuses[0]) && WEXITSTATUS(gateway->statuses[0]) == 0);
    }
}

TEST_F(ResetEcu, ExecutableThatMayNotBeRunIsReportedWithTheSystemText) {
    // Mode 0644 has no execute bit, so the exec fails with EACCES, and the strerror text appears
    // in the log.
    WriteFile(Path("Pulvex"), 0644);
    Execute(Path("Pulvex"));
    EXPECT_EQ(log->Lines(),
              (std::vector<std::string>{kTriggered, "info Execute file: 'Pulvex'",
                                        "error Unable to execute 'Pulvex': " + std::string(std::strerror(EACCES))}));
    ASSERT_EQ(gateway->statuses.size(), 1U);
    EXPECT_TRUE(WIFEXITED(gateway->statuses[0]) && WEXITSTATUS(gateway->statuses[0]) == 0);
}

TEST_F(ResetEcu, RunsTheExecutableWithPulvexAsItsOnlyArgument) {
    // readlink writes no terminator. The zeroed buffer and the size minus one keep the result
    // NUL-terminated.
    char self[4096] = {};
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
    const std::string record = Path("arguments");
    // The child inherits the environment, so the binary it execs writes its argument vector into
    // the record file and ends.
    ASSERT_EQ(::setenv("FW_TEST_RESET_RECORD", record.c_str(), 1), 0);
    Execute(self);
    ::unsetenv("FW_TEST_RESET_RECORD");
    EXPECT_EQ(log->Lines(), (std::vector<std::string>{kTriggered, "info Execute file: 'Pulvex'"}));
    // After a successful exec, the reaction leaves the child unreaped.
    EXPECT_TRUE(gateway->waited.empty()) << "the reset executable is never waited for";

    ASSERT_EQ(gateway->children.size(), 1U);
    // The test reaps the child itself, so the record file is complete before it is read.
    ASSERT_NE(gateway->ReapChild(gateway->children[0]), -1);
    std::ifstream file(record);
    std::string arguments((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // Exactly argv[0], "Pulvex" with its NUL, which is 7 bytes, and no further argument.
    EXPECT_EQ(arguments, std::string("Pulvex\0", 7));
}

TEST_F(ResetEcu, NoChildMeansOnlyTheForkError) {
    // A fork returning -1 yields only the fork error. The "triggered" line is not written, and
    // there is no child to reap.
    gateway->forkResult = [] { return -1; };
    Execute(Path("missing"));
    EXPECT_EQ(log->Lines(), std::vector<std::string>{"error Fork failed. Restart of ECU not possible."});
}

// A logging back-end whose lock is held by another thread at the moment of
// the fork: in the child that lock is never released, so a child that wrote
// a log line would wait forever.
class LockedInChildBackend : public LoggingBackend {
public:
    // The parent's pid is stored at construction, so Guard can tell a forked child from the
    // parent.
    LockedInChildBackend(std::shared_ptr<LoggingBackend> inner, std::mutex& held)
        : m_inner(std::move(inner)), m_held(held), m_parent(::getpid()) {}
    // The comma operator runs Guard first and then returns the inner backend's adapter. The same
    // holds for each level below.
    std::shared_ptr<LoggingAdapter> Verbose() override { return Guard(), m_inner->Verbose(); }
    std::shared_ptr<LoggingAdapter> Debug() override { return Guard(), m_inner->Debug(); }
    std::shared_ptr<LoggingAdapter> Info() override { return Guard(), m_inner->Info(); }
    std::shared_ptr<LoggingAdapter> Warn() override { return Guard(), m_inner->Warn(); }
    std::shared_ptr<LoggingAdapter> Error() override { return Guard(), m_inner->Error(); }
    std::shared_ptr<LoggingAdapter> Fatal() override { return Guard(), m_inner->Fatal(); }
    void FlushAll() override {}

private:
    // In a child, getpid differs from m_parent, so the call locks the mutex copy that was held at
    // the fork. Nothing in the child releases it, so the call blocks. In the parent the call does
    // nothing.
    void Guard() {
        if (::getpid() != m_parent) {
            m_held.lock();
        }
    }
    std::shared_ptr<LoggingBackend> m_inner;
    std::mutex& m_held;
    pid_t m_parent;
};

TEST_F(ResetEcu, TheChildNeverWaitsForALockHeldAtTheFork) {
    std::mutex held;
    std::promise<void> locked;
    std::promise<void> release;
    // The holder keeps held locked until release is set, which happens only after both Execute
    // calls, so every fork happens while the lock is held.
    std::thread holder([&] {
        std::lock_guard<std::mutex> lock(held);
        locked.set_value();
        release.get_future().wait();
    });
    locked.get_future().wait();
    // The inner backend is the current one, so lines logged in the parent still reach the
    // recorder.
    SetLoggingBackend(std::make_shared<LockedInChildBackend>(GetLoggingBackend(), held));

    WriteFile(Path("Pulvex"), 0644);
    Execute(Path("missing"));
    Execute(Path("Pulvex"));
    release.set_value();
    holder.join();
    // Each error line still arrives exactly once, and Execute did not hit its timeout, so no child
    // blocked on the backend.
    EXPECT_EQ(log->Count("Could not find file 'Pulvex'"), 1U);
    EXPECT_EQ(log->Count("Unable to execute 'Pulvex'"), 1U);
}

}  // namespace
}  // namespace framework
