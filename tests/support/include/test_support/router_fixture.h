// Support for tests over the communication layer: peer processes that take
// commands, and a communication daemon (comrouterd) in a private temporary
// directory.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "posix/unique_fd.h"
#include "test_support/process.h"
#include "test_support/temp_dir.h"
#include "test_support/wait.h"

namespace test_support {

using Clock = std::chrono::steady_clock;
constexpr auto kDeadline = std::chrono::seconds(5);

// A program started as a Process.  With a command path, that
// path is made a FIFO which the program reads its commands from (it is
// passed as the program's first argument); write_line writes to it.
class Child {
public:
    Child(const std::string& program, const std::vector<std::string>& args, const std::string& command_fifo = "");
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Waits for an output line that contains the text; returns it, or ""
    // at the deadline.  Lines are consumed up to the one found.
    std::string wait_for_line(const std::string& text, Clock::duration timeout = kDeadline);
    void write_line(const std::string& line);
    void signal(int signal_number);
    // The exit status, or nothing at the deadline.
    std::optional<ExitStatus> wait_exit(Clock::duration timeout = kDeadline);
    pid_t pid() const noexcept { return m_process->pid(); }
    // The process itself, e.g. to count its lines.
    Process& process() { return *m_process; }

private:
    posix::UniqueFd m_commands;
    std::unique_ptr<Process> m_process;
    std::size_t m_next = 0;
};

// A temporary directory with a running comrouterd; ZN_COM_SOCKET of this
// process points at it.
class Router_fixture {
public:
    Router_fixture();

    void start_router();
    void kill_router();  // SIGKILL, then reaps it
    const std::string& socket_path() const noexcept { return m_socket; }
    const std::string& directory() const noexcept { return m_directory.path(); }
    Child& router() { return *m_router; }
    // A fresh path in the directory for a peer's command FIFO.
    std::string fifo_path();

private:
    TempDir m_directory{"zn_com_test"};
    std::string m_socket;
    std::unique_ptr<Child> m_router;
    int m_fifos = 0;
};

// Polls the condition every 5 ms until it holds or the deadline passes.
template <typename F>
bool eventually(F condition, Clock::duration timeout = kDeadline) {
    return WaitUntil(condition, timeout, std::chrono::milliseconds(5));
}

// Redirects this process's standard error into a file while it lives.
class Stderr_capture {
public:
    explicit Stderr_capture(const std::string& path);
    ~Stderr_capture();
    std::string text() const;

private:
    std::string m_path;
    posix::UniqueFd m_saved;
};

}  // namespace test_support
