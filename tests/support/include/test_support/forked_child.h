// Running a function of the test in a forked child process: the one place
// where the tests fork.  Process (programs), the DLT daemon fixture's
// clients and the suites' own "run this in a child" helpers are built on it.
//
// The child is a copy of the test process: it may use everything the test
// set up, and nothing it does reaches the test process.  A child forked from
// a test process that already runs threads must not start threads of its
// own (ThreadSanitizer refuses it, and locks held by the other threads stay
// held for ever): run such code in a program of its own instead.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "test_support/memory_file.h"

namespace test_support {

struct ExitStatus {
    bool exited = false;  // ended by exit(); otherwise killed by `signal`
    int code = -1;
    int signal = 0;
};

// The status of a process that exited with `code`, or was killed by a signal:
// for comparisons, e.g. EXPECT_EQ(child.WaitForExit(5s), ExitedWith(0)).
ExitStatus ExitedWith(int code);
ExitStatus KilledBy(int signal_number);
bool operator==(const ExitStatus& left, const ExitStatus& right);
bool operator!=(const ExitStatus& left, const ExitStatus& right);

// "exit status <n>" or "killed by signal <n>".
std::string Describe(const ExitStatus& status);
std::ostream& operator<<(std::ostream& out, const ExitStatus& status);

struct ForkOptions {
    // Standard output and standard error of the child go into Output()
    // (an in-memory file, so the child never blocks on a full pipe).
    bool capture_output = false;
    // Removed from the child's environment before the body runs.
    std::vector<std::string> unset_env;
    // Then set in the child's environment.
    std::vector<std::pair<std::string, std::string>> env;
    // When set (not -1): the child's standard output or standard error is
    // this descriptor of the test (without capture_output).
    int stdout_fd = -1;
    int stderr_fd = -1;
    // The child leads a process group of its own, and Kill() and the
    // destructor kill the whole group.
    bool own_process_group = false;
};

// A forked child running a function; the function's result is the child's
// exit status (125 when it throws).  The child gets SIGKILL when the thread
// that forked it ends, and the destructor kills (SIGKILL) and reaps a child
// that still runs.
class ForkedChild {
public:
    using Body = std::function<int()>;

    ForkedChild() = default;
    explicit ForkedChild(const Body& body, const ForkOptions& options = {});
    ~ForkedChild();
    ForkedChild(ForkedChild&& other) noexcept;
    ForkedChild& operator=(ForkedChild&& other) noexcept;
    ForkedChild(const ForkedChild&) = delete;
    ForkedChild& operator=(const ForkedChild&) = delete;

    // The child's process id, also after it was reaped; -1 for none.
    pid_t pid() const noexcept { return m_pid; }
    // Sends a signal; false when the child has been reaped already.
    bool Signal(int signal_number);
    // The exit status once the child has ended, waiting up to `timeout`
    // (zero: only looks); nothing while it still runs.  Once known, the
    // status is kept and returned again.
    std::optional<ExitStatus> WaitForExit(std::chrono::milliseconds timeout);
    // False once the child has ended and been reaped.
    bool Running();
    // Kills (SIGKILL; its group too with own_process_group) and reaps the
    // child unless it has been reaped already.
    void Kill();
    // What the child wrote to standard output and standard error so far
    // (with capture_output).
    std::string Output() const;

private:
    pid_t m_pid = -1;
    bool m_reaped = true;
    bool m_group = false;
    std::optional<ExitStatus> m_status;
    std::optional<MemoryFile> m_output;
};

// The status of a process `pid` that no ForkedChild owns (e.g. an orphan
// that came to this process as its subreaper) once it has ended, waiting up
// to `timeout`; nothing when it still runs at the deadline or is no child
// (any more).
std::optional<ExitStatus> WaitForExit(pid_t pid, std::chrono::milliseconds timeout);

// Starts a program (its path, then its arguments) in a ForkedChild that
// replaces itself with the program at once, so the program starts as a fresh
// process with threads of its own however many threads the test process
// runs.  Exit status 127 when it cannot be started.
ForkedChild StartProgram(const std::string& path, const std::vector<std::string>& args,
                         const ForkOptions& options = {});

// How a RunInChild child ended, and what it wrote.
struct ChildResult {
    ExitStatus status;
    std::string output;

    bool ExitedWith(int code) const { return status.exited && status.code == code; }
    bool KilledBy(int signal_number) const { return !status.exited && status.signal == signal_number; }
};

// Runs `body` in a forked child with its output captured and waits for it;
// the child ends with status 0 when the body returns.  A child still running
// after `timeout` is killed (SIGKILL) and reported so.
ChildResult RunInChild(const std::function<void()>& body, std::chrono::milliseconds timeout = std::chrono::seconds(30));
// Runs a program as StartProgram starts it, with its output captured as
// RunInChild captures a body's.
ChildResult RunProgram(const std::string& path, const std::vector<std::string>& args,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace test_support
