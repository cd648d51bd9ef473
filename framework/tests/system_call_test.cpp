#include "framework/system_call.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "test_support/forked_child.h"
#include "test_support/log_recorder.h"
#include "test_support/temp_dir.h"
#include "test_support/wait.h"

using namespace framework;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

extern char** environ;

namespace {

using test_support::ReadFile;
using test_support::TempDir;
using test_support::WriteFile;

// The path of a temporary directory, to build paths in it.
fs::path PathOf(const TempDir& dir) { return dir.path(); }

// Puts a stand-in `systemctl` first in PATH.  It writes its arguments,
// NUL-separated, to "args", prints the content of "output" and exits with the
// number in "status".
class FakeSystemctl : public ::testing::Test {
protected:
    void SetUp() override {
        // The script appends each argument followed by a NUL, then a "call" token that closes the
        // call. It prints "output" if that file exists and exits with the number in "status", or 0
        // when that file is missing.
        const fs::path script = PathOf(dir) / "systemctl";
        WriteFile(script,
                  "#!/bin/sh\n"
                  "d='" +
                      PathOf(dir).string() +
                      "'\n"
                      "for a in \"$@\"; do printf '%s\\0' \"$a\"; done >> \"$d/args\"\n"
                      "printf 'call\\0' >> \"$d/args\"\n"
                      "cat \"$d/output\" 2>/dev/null\n"
                      "exit $(cat \"$d/status\" 2>/dev/null || echo 0)\n");
        // owner_all includes the execute bit the shell needs to run the script.
        fs::permissions(script, fs::perms::owner_all);
        const char* path = std::getenv("PATH");
        m_oldPath = path ? path : "";
        ::setenv("PATH", (PathOf(dir).string() + ":" + m_oldPath).c_str(), 1);
    }
    void TearDown() override { ::setenv("PATH", m_oldPath.c_str(), 1); }

    // The argument lists of the calls so far.
    std::vector<std::vector<std::string>> Calls() {
        // The result starts with one empty list. Each "call" token opens the next list, so the
        // list left after the last token is always empty and is dropped. For example,
        // "show\0-p\0call\0" gives {{"show","-p"},{}} and then {{"show","-p"}}.
        std::vector<std::vector<std::string>> calls(1);
        const std::string all = ReadFile(PathOf(dir) / "args");
        std::size_t start = 0;
        for (std::size_t end; (end = all.find('\0', start)) != std::string::npos; start = end + 1) {
            const std::string arg = all.substr(start, end - start);
            if (arg == "call") {
                calls.emplace_back();
            } else {
                calls.back().push_back(arg);
            }
        }
        calls.pop_back();
        return calls;
    }

    TempDir dir;
    test_support::ScopedCapture capture;
    SystemCallImpl gateway{&::fork, &EndProcess, &::waitpid};

private:
    std::string m_oldPath;
};

// Each name must reach systemctl as the single argument after "--", and the marker file must never
// be created, which shows no shell interpreted the name. "--" also stops "-H root@evil" from being
// read as an option. The empty name still arrives as one empty argument.
TEST_F(FakeSystemctl, HostileServiceNamesReachSystemctlAsOneArgument) {
    const fs::path marker = PathOf(dir) / "injected";
    const std::string m = marker.string();
    const std::vector<std::string> names = {
        "plain.service",
        "with blanks",
        "a;touch " + m,
        "x' ; touch " + m + "; echo '",
        "$(touch " + m + ")",
        "`touch " + m + "`",
        "q\"uo\"te && touch " + m,
        "$HOME",
        "line\ntouch " + m,
        "-H root@evil",
        "|touch " + m,
        "",
    };
    for (const auto& name : names) {
        // Removing args first means Calls sees only the calls of this iteration.
        fs::remove(PathOf(dir) / "args");
        WriteFile(PathOf(dir) / "output", "ActiveState=active\n");
        WriteFile(PathOf(dir) / "status", "0\n");
        EXPECT_TRUE(gateway.IsServiceActive(name)) << name;
        EXPECT_TRUE(gateway.RestartService(name)) << name;
        const std::vector<std::vector<std::string>> expected = {{"show", "-p", "ActiveState", "--", name},
                                                                {"restart", "--", name}};
        EXPECT_EQ(Calls(), expected) << name;
        EXPECT_FALSE(fs::exists(marker)) << name;
    }
}

TEST_F(FakeSystemctl, NameWithANulCharacterRunsNothing) {
    // The name is 13 bytes with an embedded NUL, which a C string would cut short. Both calls
    // refuse it, run nothing, never create args, and log the error once each.
    const std::string name("good\0; reboot", 13);
    EXPECT_FALSE(gateway.IsServiceActive(name));
    EXPECT_FALSE(gateway.RestartService(name));
    EXPECT_FALSE(fs::exists(PathOf(dir) / "args"));
    EXPECT_EQ(capture.sink->Count("error Service name cannot be passed"), 2u);
}

TEST_F(FakeSystemctl, OnlyAnActiveStateCountsAsActive) {
    // "activating" shares the first five letters with "active" but is not counted. "active"
    // followed by 300 extra characters counts, while "active" after 200 other characters does not.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"ActiveState=active\n", true},
        {"active", true},
        {"ActiveState=activating\n", false},
        {"ActiveState=inactive\n", false},
        {"ActiveState=failed\n", false},
        {"", false},
        {"activ", false},
        // Long outputs are read to the end; only the beginning counts.
        {"ActiveState=active" + std::string(300, 'x') + "\n", true},
        {std::string(200, 'x') + "active\n", false},
    };
    for (const auto& [output, active] : cases) {
        WriteFile(PathOf(dir) / "output", output);
        EXPECT_EQ(gateway.IsServiceActive("svc"), active) << output;
    }
}

// Only status 0 counts as a successful restart. The logged command shows the name in single quotes
// after "--".
TEST_F(FakeSystemctl, RestartResultFollowsTheShellStatusAndLogsTheCommand) {
    for (const auto& [status, expected] :
         std::vector<std::pair<std::string, bool>>{{"0", true}, {"1", false}, {"5", false}}) {
        WriteFile(PathOf(dir) / "status", status + "\n");
        EXPECT_EQ(gateway.RestartService("unit.service"), expected) << status;
    }
    EXPECT_EQ(capture.sink->Count("info System command: 'systemctl restart -- 'unit.service''"), 3u);
}

// SystemCommand returns the raw wait status, so the exit code is read with WIFEXITED and
// WEXITSTATUS.
TEST(SystemCommand, LogsAndReturnsTheShellStatus) {
    test_support::ScopedCapture capture;
    SystemCallImpl gateway(&::fork, &EndProcess, &::waitpid);
    const int status = gateway.SystemCommand("exit 3");
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_EQ(gateway.SystemCommand("true"), 0);
    EXPECT_EQ(capture.sink->Lines(),
              (std::vector<std::string>{"info System command: 'exit 3'", "info System command: 'true'"}));
}

// Pipe stand-ins.
FILE* FailingOpen(const char*, const char*) {
    errno = EMFILE;
    return nullptr;
}
std::vector<std::string> g_openedModes;
// Only this function appends to g_openedModes, so the list holds the modes the gateway asked for.
FILE* RecordingOpen(const char* command, const char* mode) {
    g_openedModes.push_back(mode);
    return ::popen(command, mode);
}
// The stream is really closed, but -1 is returned so the destructor's error path runs.
int FailingClose(FILE* stream) {
    ::pclose(stream);
    return -1;
}
int g_closes = 0;
int CountingClose(FILE* stream) {
    ++g_closes;
    return ::pclose(stream);
}

// A pipe that failed to open must never be closed. Its failure is logged once.
TEST(ScopedPipe, OpensForReadingClosesOnceAndReportsFailures) {
    test_support::ScopedCapture capture;
    g_closes = 0;
    {
        ScopedPipe failed("true", &FailingOpen, &CountingClose);
        EXPECT_EQ(failed.Get(), nullptr);
    }
    EXPECT_EQ(g_closes, 0);
    EXPECT_EQ(capture.sink->Lines(), std::vector<std::string>{"error Failed to open the pipe!"});
    {
        ScopedPipe pipe("echo hello", &RecordingOpen, &CountingClose);
        ASSERT_NE(pipe.Get(), nullptr);
        char line[16] = {};
        ASSERT_NE(std::fgets(line, sizeof(line), pipe.Get()), nullptr);
        EXPECT_STREQ(line, "hello\n");
    }
    EXPECT_EQ(g_openedModes, std::vector<std::string>{"r"});
    EXPECT_EQ(g_closes, 1);
    { ScopedPipe pipe("true", &::popen, &FailingClose); }
    EXPECT_EQ(capture.sink->Count("error ~ScopedPipe: Some error occurred while trying to close the pipestream."), 1u);
}

// execl stand-in: records the arguments up to the terminating null pointer.
std::vector<std::string> g_execArgs;
bool g_execThrows = false;
// Walks the variadic list up to the null pointer, as execl does. It then fails with ENOENT, as an
// exec of a missing file would.
int FakeExec(const char* path, const char* arg, ...) {
    if (g_execThrows) {
        throw std::runtime_error("exec");
    }
    g_execArgs = {path};
    va_list rest;
    va_start(rest, arg);
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): va_start above initializes it
    for (const char* next = arg; next != nullptr; next = va_arg(rest, const char*)) {
        g_execArgs.push_back(next);
    }
    va_end(rest);
    errno = ENOENT;
    return -1;
}

TEST(ExecuteFile, PassesTheNameAsOnlyArgumentAndReturnsTheFailure) {
    test_support::ScopedCapture capture;
    SystemCallImpl gateway(&::fork, &EndProcess, &::waitpid);
    g_execThrows = false;
    EXPECT_EQ(gateway.ExecuteFile("/opt/Pulvex", "Pulvex", &FakeExec), -1);
    EXPECT_EQ(g_execArgs, (std::vector<std::string>{"/opt/Pulvex", "Pulvex"}));
    EXPECT_EQ(gateway.ExecuteFileWithArgs("/bin/x", "a", "b", "c", &FakeExec), -1);
    EXPECT_EQ(g_execArgs, (std::vector<std::string>{"/bin/x", "a", "b", "c"}));
    // Only ExecuteFile logs "Execute file"; ExecuteFileWithArgs adds no line.
    EXPECT_EQ(capture.sink->Lines(), std::vector<std::string>{"info Execute file: 'Pulvex'"});

    g_execThrows = true;
    EXPECT_EQ(gateway.ExecuteFile("/opt/Pulvex", "Pulvex", &FakeExec), -1);
    EXPECT_EQ(gateway.ExecuteFileWithArgs("/bin/x", "a", "b", "c", &FakeExec), -1);
    g_execThrows = false;

    // The real execl on a missing file.
    errno = 0;
    // errno from the real execl is still ENOENT when control returns to the caller.
    EXPECT_EQ(gateway.ExecuteFile("/nonexistent/Pulvex", "Pulvex", &::execl), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST(ExecuteFile, ReplacesTheProcessWithTheFile) {
    // The exec happens in a child so that only the child is replaced. _exit(99) is reached only if
    // exec returned. Status 7 and the echoed text show the shell ran.
    const auto result = test_support::RunInChild([] {
        SystemCallImpl gateway(&::fork, &EndProcess, &::waitpid);
        gateway.ExecuteFileWithArgs("/bin/sh", "sh", "-c", "echo replaced; exit 7", &::execl);
        ::_exit(99);
    });
    EXPECT_TRUE(result.ExitedWith(7)) << result.status;
    EXPECT_EQ(result.output, "replaced\n");
}

// Paths are resolved through links: a link to a file exists and a dangling link does not. Paths
// below a missing entry or below a regular file, and the empty path, all count as absent.
TEST(FileExists, FollowsLinksAndTreatsMissingPathsAsAbsent) {
    TempDir dir;
    WriteFile(PathOf(dir) / "file", "x");
    fs::create_directory(PathOf(dir) / "directory");
    fs::create_symlink(PathOf(dir) / "file", PathOf(dir) / "link");
    fs::create_symlink(PathOf(dir) / "missing", PathOf(dir) / "dangling");
    SystemCallImpl gateway(&::fork, &EndProcess, &::waitpid);
    const std::vector<std::pair<std::string, bool>> cases = {
        {(PathOf(dir) / "file").string(), true},
        {(PathOf(dir) / "directory").string(), true},
        {(PathOf(dir) / "link").string(), true},
        {(PathOf(dir) / "dangling").string(), false},
        {(PathOf(dir) / "missing").string(), false},
        {(PathOf(dir) / "missing" / "below").string(), false},
        {(PathOf(dir) / "file" / "below").string(), false},
        {"", false},
    };
    for (const auto& [path, exists] : cases) {
        EXPECT_EQ(gateway.FileExists(path), exists) << path;
    }
}

// Process stand-ins.
int g_exitStatus = -1;
pid_t FakeFork() { return 4242; }
void FakeExit(int status) { g_exitStatus = status; }
// Writing options into status and returning pid plus one lets the test see each argument passed
// through unchanged.
pid_t FakeWaitPid(pid_t pid, int* status, int options) {
    *status = options;
    return pid + 1;
}

TEST(Gateway, ProcessOperationsGoThroughTheInjectedFunctionsForEveryInstance) {
    auto shared = GetSystemCallAPI();
    SystemCallImpl gateway(&FakeFork, &FakeExit, &FakeWaitPid);
    EXPECT_EQ(gateway.Fork(), 4242);
    gateway.Exit(5);
    EXPECT_EQ(g_exitStatus, 5);
    int status = 0;
    EXPECT_EQ(gateway.WaitPid(10, &status, WNOHANG), 11);
    EXPECT_EQ(status, WNOHANG);
    // The functions are process-wide: the shared instance uses them too.
    shared->Exit(6);
    EXPECT_EQ(g_exitStatus, 6);
    // Puts the real functions back for every later instance, including the shared one.
    SystemCallImpl restore(&::fork, &EndProcess, &::waitpid);
}

TEST(Gateway, SharedInstanceForwardsSignalsAndHostName) {
    // The handler runs asynchronously after raise, so the loop polls for up to five seconds.
    auto gateway = GetSystemCallAPI();
    EXPECT_EQ(gateway, GetSystemCallAPI());
    EXPECT_EQ(gateway->GetHostName(), GetSystemCallAPICommon()->GetHostName());
    std::atomic<int> calls{0};
    ASSERT_TRUE(gateway->RegisterSigTermHandler([&calls] { ++calls; }));
    ::raise(SIGTERM);
    const auto deadline = Clock::now() + milliseconds(5000);
    while (calls == 0 && Clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(1));
    }
    EXPECT_EQ(calls.load(), 1);
    EXPECT_TRUE(gateway->UnregisterSigTermHandler(nullptr));
    EXPECT_TRUE(gateway->RegisterSigIntHandler([] {}));
    EXPECT_TRUE(gateway->UnregisterSigIntHandler(nullptr));
}

// Another thread of the test process while it lives, as in a run of the
// whole suite in one process.
class OtherThread {
public:
    // Keeps a second thread alive while the test runs. The thread checks m_stop every millisecond.
    OtherThread()
        : m_thread([this] {
              while (!m_stop) {
                  std::this_thread::sleep_for(milliseconds(1));
              }
          }) {}
    // The flag is set before the join, otherwise the join would never return.
    ~OtherThread() {
        m_stop = true;
        m_thread.join();
    }

private:
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// The shared instance ends the process without exit-time destructors, after
// flushing what the C streams still hold, while other threads still run.
// The scenario runs as a program of its own: the test process may run
// threads (as in a run of the whole suite in one process).
TEST(Gateway, SharedExitEndsTheProcessWithTheStatusAndFlushesOutput) {
    const OtherThread other;
    // The helper program runs the "shared-exit" scenario in its own process. It must exit with
    // status 0 and print its buffered text, showing the C streams were flushed.
    const auto result = test_support::RunProgram(FRAMEWORK_TEST_HELPER_PATH, {"shared-exit"});
    EXPECT_TRUE(result.ExitedWith(0)) << result.status;
    EXPECT_EQ(result.output, "buffered text");
}

// A running child process with a given argument vector, in a process group
// of its own so that its children end with it.
class SpawnedProcess {
public:
    // The child gets its own process group. The constructor then waits, up to five seconds, until
    // /proc/<pid>/cmdline starts with args[0], which means the exec has replaced the forked copy.
    // The result of the wait is not checked.
    explicit SpawnedProcess(std::vector<std::string> args) {
        test_support::ForkOptions options;
        options.own_process_group = true;
        m_child = test_support::StartProgram(args[0], std::vector<std::string>(args.begin() + 1, args.end()), options);
        // Wait until the exec has happened.
        const std::string cmdlineFile = "/proc/" + std::to_string(m_child.pid()) + "/cmdline";
        test_support::WaitUntil([&] { return ReadFile(cmdlineFile).compare(0, args[0].size(), args[0]) == 0; },
                                milliseconds(5000));
    }
    pid_t Pid() const { return m_child.pid(); }

private:
    test_support::ForkedChild m_child;
};

// The pid plus a steady-clock count makes the marker unique to this run and this call.
std::string Marker() {
    return "marker-" + std::to_string(::getpid()) + "-" + std::to_string(Clock::now().time_since_epoch().count());
}

// Same shape as a getline-style reader, but it takes the whole stream, newlines included.
std::istream& ReadEverything(std::istream& stream, std::string& text) {
    text.assign(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
    return stream;
}

TEST(ProcessLookup, FindsProcessesByTheirExactCommandLine) {
    const std::string marker = Marker();
    SpawnedProcess process({"/bin/sh", "-c", "sleep 30; :", marker});
    SystemCallImpl gateway(&::fork, &EndProcess, &::waitpid);
    // The arguments are joined with single spaces, so an argument containing blanks cannot be told
    // apart from several arguments in the joined line.
    const std::string commandLine = "/bin/sh -c sleep 30; : " + marker;
    EXPECT_EQ(gateway.GetProcessCmdline(process.Pid(), &ReadLine), commandLine);
    EXPECT_EQ(gateway.GetProcessId(commandLine), process.Pid());
    // The lookup compares whole lines, so the bare program path does not find this process.
    EXPECT_NE(gateway.GetProcessId("/bin/sh"), process.Pid());
    // One extra trailing blank is enough to find nothing.
    EXPECT_EQ(gateway.GetProcessId(commandLine + " "), -1);
    EXPECT_EQ(gateway.GetProcessId("no such process " + marker), -1);
    // No process has id INT_MAX, so its command line is empty.
    EXPECT_EQ(gateway.GetProcessCmdline(INT_MAX, &ReadLine), "");

    // The table maps each pid to its joined command line and includes this test process. Every
    // entry has a positive id and a non-empty line.
    const auto table = gateway.GetProcessTable(&::opendir);
    ASSERT_EQ(table.count(process.Pid()), 1u);
    EXPECT_EQ(table.at(process.Pid()), commandLine);
    EXPECT_EQ(table.count(::getpid()), 1u);
    for (const auto& [pid, line] : table) {
        EXPECT_GT(pid, 0);
        EXPECT_FALSE(line.empty()) << pid;
    }
}

TEST(ProcessLookup, TrailingBlanksAreCutAndTheReaderStopsAtANewline) {
    const std::string marker = Marker();
    SpawnedProcess blanks({"/bin/sh", "-c", "sleep 30; :", marker, "last  "});
    SpawnedProcess newline({"/bin/sh", "-c", "sleep 30; :", marker + "\nsecond line"});
    SystemCallImpl gateway(&::fork, &EndProcess, &::waitpid);
    // The two blanks at the end of the last argument are cut. ReadLine stops at the newline inside
    // an argument.
    EXPECT_EQ(gateway.GetProcessCmdline(blanks.Pid(), &ReadLine), "/bin/sh -c sleep 30; : " + marker + " last");
    EXPECT_EQ(gateway.GetProcessCmdline(newline.Pid(), &ReadLine), "/bin/sh -c sleep 30; : " + marker);
    // The injected reader decides how much is read.
    EXPECT_EQ(gateway.GetProcessCmdline(newline.Pid(), &ReadEverything),
              "/bin/sh -c sleep 30; : " + marker + "\nsecond line");
}

TEST(ProcessLookup, ProcessesWithoutCommandLineAreLeftOutOfTheTable) {
    // A zombie has an empty command line.
    test_support::ForkedChild child([] { return 0; });
    const pid_t zombie = child.pid();
    const std::string stat = "/proc/" + std::to_string(zombie) + "/stat";
    const auto deadline = Clock::now() + milliseconds(5000);
    while (ReadFile(stat).find(") Z ") == std::string::npos && Clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(1));
    }
    SystemCallImpl gateway(&::fork, &EndProcess, &::waitpid);
    EXPECT_EQ(gateway.GetProcessCmdline(zombie, &ReadLine), "");
    EXPECT_EQ(gateway.GetProcessTable(&::opendir).count(zombie), 0u);
    // The empty command line matches some process with an empty line, such as the zombie, so a
    // positive id comes back.
    const int empty = gateway.GetProcessId("");
    EXPECT_GT(empty, 0);
    EXPECT_EQ(gateway.GetProcessCmdline(empty, &ReadLine), "");
}

// The directory opener decides which entries are scanned; the command lines
// still come from /proc.
std::string g_fakeProcDirectory;
// The requested path is ignored. Entry names come from the fake directory, while command lines are
// still read from /proc.
DIR* OpenFakeProc(const char*) { return ::opendir(g_fakeProcDirectory.c_str()); }
DIR* RefuseProc(const char*) {
    errno = EACCES;
    return nullptr;
}

TEST(ProcessLookup, EntryNamesAreReadAsNumbersLikeStoi) {
    const std::string marker = Marker();
    SpawnedProcess process({"/bin/sh", "-c", "sleep 30; :", marker});
    TempDir dir;
    const std::string pid = std::to_string(process.Pid());
    // "<pid>abc" reads as the id but its command line comes from
    // "/proc/<pid>abc", which does not exist.
    for (const std::string& name : {pid, pid + "abc", std::string("self"), std::string("net"), std::string("0"),
                                    std::string("-7"), std::string("99999999999"), std::string("2147483648")}) {
        fs::create_directory(PathOf(dir) / name);
    }
    g_fakeProcDirectory = PathOf(dir).string();
    SystemCallImpl gateway(&::fork, &EndProcess, &::waitpid);
    const auto table = gateway.GetProcessTable(&OpenFakeProc);
    // Only the real spawned process remains. "<pid>abc" would give the same key, but its command
    // line is empty, so it adds no entry.
    const std::map<int, std::string> expected = {{process.Pid(), "/bin/sh -c sleep 30; : " + marker}};
    EXPECT_EQ(table, expected);

    // A refused opendir surfaces as a runtime_error carrying the strerror text of the errno it
    // set.
    try {
        gateway.GetProcessTable(&RefuseProc);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), std::strerror(EACCES));
    }
}

}  // namespace
