/*
 * Runs test code or programs in forked children and tracks how they end. ForkedChild forks in its
 * constructor, sets up the child's output, process group and environment, runs the body and exits
 * with its result; the parent keeps the pid until WaitForExit, Running or Kill reaps it. Kill,
 * called by the destructor and by move assignment, sends SIGKILL and blocks on waitpid, so a child
 * started here is killed and reaped when its object goes. RunInChild and RunProgram wait with a
 * timeout, kill on timeout, and return the status with the captured output.
 */
#include "test_support/forked_child.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace test_support {
namespace {

using Clock = std::chrono::steady_clock;

// How Reap ended: the child was reaped with a status, was still running at the deadline, or is not
// a child of this process.
enum class Reaped { ended, running, gone };

// `code` is -1 and `signal` 0 where they do not apply.
ExitStatus StatusOf(int wait_status) {
    ExitStatus status;
    status.exited = WIFEXITED(wait_status);
    status.code = status.exited ? WEXITSTATUS(wait_status) : -1;
    status.signal = WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0;
    return status;
}

// Polls for the end of a child until the deadline; `gone` when it is no
// child of this process (reaped elsewhere).
Reaped Reap(pid_t pid, std::chrono::milliseconds timeout, ExitStatus& status) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        int wait_status = 0;
        // With WNOHANG a running child gives 0, so the loop polls every 2 ms.
        const pid_t done = ::waitpid(pid, &wait_status, WNOHANG);
        if (done == pid && (WIFEXITED(wait_status) || WIFSIGNALED(wait_status))) {
            status = StatusOf(wait_status);
            return Reaped::ended;
        }
        // Any error but EINTR, such as ECHILD for a pid already reaped, counts as gone.
        if (done < 0 && errno != EINTR) {
            return Reaped::gone;
        }
        // The deadline is checked after a first waitpid, so a zero timeout still catches a child
        // that has ended.
        if (Clock::now() >= deadline) {
            return Reaped::running;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

}  // namespace

std::string Describe(const ExitStatus& status) {
    return status.exited ? "exit status " + std::to_string(status.code)
                         : "killed by signal " + std::to_string(status.signal);
}

std::ostream& operator<<(std::ostream& out, const ExitStatus& status) { return out << Describe(status); }

ExitStatus ExitedWith(int code) { return ExitStatus{true, code, 0}; }

ExitStatus KilledBy(int signal_number) { return ExitStatus{false, -1, signal_number}; }

bool operator==(const ExitStatus& left, const ExitStatus& right) {
    // Codes are compared only for exits and signals only for kills, so two kills by the same
    // signal are equal whatever their codes.
    return left.exited == right.exited && (left.exited ? left.code == right.code : left.signal == right.signal);
}

bool operator!=(const ExitStatus& left, const ExitStatus& right) { return !(left == right); }

ForkedChild::ForkedChild(const Body& body, const ForkOptions& options) {
    if (options.capture_output) {
        // The capture is made before fork, so the child writes into the same file the parent later
        // reads.
        m_output.emplace("child-output");
    }
    // Nothing buffered in the test process may be written twice.
    std::fflush(nullptr);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        // If the parent died before prctl, the child has been reparented and getppid no longer
        // matches, so it exits at once.
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) {
            ::_exit(127);
        }
        // Captured output is applied first; explicit stdout_fd and stderr_fd then override it.
        if (m_output && (::dup2(m_output->fd(), STDOUT_FILENO) < 0 || ::dup2(m_output->fd(), STDERR_FILENO) < 0)) {
            ::_exit(127);
        }
        if ((options.stdout_fd >= 0 && ::dup2(options.stdout_fd, STDOUT_FILENO) < 0) ||
            (options.stderr_fd >= 0 && ::dup2(options.stderr_fd, STDERR_FILENO) < 0)) {
            ::_exit(127);
        }
        if (options.own_process_group && ::setpgid(0, 0) != 0) {
            ::_exit(127);
        }
        // Variables are unset before the new ones are set, so a name in both lists ends up set.
        for (const auto& name : options.unset_env) {
            ::unsetenv(name.c_str());
        }
        for (const auto& [name, value] : options.env) {
            ::setenv(name.c_str(), value.c_str(), 1);
        }
        // An exception escaping the body exits the child with 125.
        int result = 125;
        try {
            result = body();
        } catch (...) {
            result = 125;
        }
        // _exit skips stdio flushing, so buffers are flushed here by hand.
        std::fflush(nullptr);
        ::_exit(result);
    }
    if (options.own_process_group) {
        // Also here: a kill of the group may come before the child got to it.
        ::setpgid(pid, pid);
    }
    // m_reaped false marks a live child for Signal, WaitForExit and Kill.
    m_pid = pid;
    m_reaped = false;
    m_group = options.own_process_group;
}

ForkedChild::~ForkedChild() { Kill(); }

// The moved-from object is left reaped with pid -1, so its destructor does not touch the child.
ForkedChild::ForkedChild(ForkedChild&& other) noexcept
    : m_pid(std::exchange(other.m_pid, -1)),
      m_reaped(std::exchange(other.m_reaped, true)),
      m_group(std::exchange(other.m_group, false)),
      m_status(std::exchange(other.m_status, std::nullopt)),
      m_output(std::exchange(other.m_output, std::nullopt)) {}

ForkedChild& ForkedChild::operator=(ForkedChild&& other) noexcept {
    if (this != &other) {
        // The child owned so far is killed and reaped before this object takes over the other's.
        Kill();
        m_pid = std::exchange(other.m_pid, -1);
        m_reaped = std::exchange(other.m_reaped, true);
        m_group = std::exchange(other.m_group, false);
        m_status = std::exchange(other.m_status, std::nullopt);
        m_output = std::exchange(other.m_output, std::nullopt);
    }
    return *this;
}

// Refuses once the child is reaped, since its pid may have been reused.
bool ForkedChild::Signal(int signal_number) { return !m_reaped && ::kill(m_pid, signal_number) == 0; }

std::optional<ExitStatus> ForkedChild::WaitForExit(std::chrono::milliseconds timeout) {
    // Once reaped this returns the stored status, which is empty for a child reaped elsewhere; on
    // timeout the child stays owned and running.
    if (!m_reaped) {
        ExitStatus status;
        switch (Reap(m_pid, timeout, status)) {
            case Reaped::ended:
                m_status = status;
                m_reaped = true;
                break;
            case Reaped::gone:
                m_reaped = true;
                break;
            case Reaped::running:
                break;
        }
    }
    return m_status;
}

bool ForkedChild::Running() {
    WaitForExit(std::chrono::milliseconds(0));
    return !m_reaped;
}

void ForkedChild::Kill() {
    if (m_reaped) {
        return;
    }
    ::kill(m_group ? -m_pid : m_pid, SIGKILL);
    int wait_status = 0;
    pid_t done;
    // Blocks until the child is reaped; when waitpid fails for another reason the status stays
    // unknown, but the child is still marked reaped.
    while ((done = ::waitpid(m_pid, &wait_status, 0)) < 0 && errno == EINTR) {
    }
    if (done == m_pid) {
        m_status = StatusOf(wait_status);
    }
    m_reaped = true;
}

std::string ForkedChild::Output() const { return m_output ? m_output->Text() : std::string(); }

std::optional<ExitStatus> WaitForExit(pid_t pid, std::chrono::milliseconds timeout) {
    ExitStatus status;
    if (Reap(pid, timeout, status) == Reaped::ended) {
        return status;
    }
    return std::nullopt;
}

namespace {

// The child is taken by value, so it is killed and reaped at the latest when this returns.
ChildResult Finish(ForkedChild child, std::chrono::milliseconds timeout) {
    if (!child.WaitForExit(timeout)) {
        child.Kill();
    }
    ChildResult result;
    // After a kill the status is the one Kill reaped; a default ExitStatus is returned when none
    // was seen.
    result.status = child.WaitForExit(std::chrono::milliseconds(0)).value_or(ExitStatus{});
    result.output = child.Output();
    return result;
}

ChildResult RunCaptured(const ForkedChild::Body& body, std::chrono::milliseconds timeout) {
    ForkOptions options;
    options.capture_output = true;
    return Finish(ForkedChild(body, options), timeout);
}

}  // namespace

// A body that returns becomes exit code 0; an exception gives 125.
ChildResult RunInChild(const std::function<void()>& body, std::chrono::milliseconds timeout) {
    return RunCaptured(
        [&body] {
            body();
            return 0;
        },
        timeout);
}

ForkedChild StartProgram(const std::string& path, const std::vector<std::string>& args, const ForkOptions& options) {
    std::vector<std::string> strings{path};
    strings.insert(strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    argv.reserve(strings.size() + 1);
    for (auto& text : strings) {
        argv.push_back(text.data());
    }
    argv.push_back(nullptr);
    // argv points into `strings`, and both stay alive while the constructor runs the lambda in the
    // child.
    return ForkedChild(
        [&argv] {
            ::execv(argv[0], argv.data());
            // execv does not search PATH, so `path` must name the program itself; on failure the
            // child exits with 127.
            return 127;
        },
        options);
}

ChildResult RunProgram(const std::string& path, const std::vector<std::string>& args,
                       std::chrono::milliseconds timeout) {
    ForkOptions options;
    options.capture_output = true;
    return Finish(StartProgram(path, args, options), timeout);
}

}  // namespace test_support
