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
// passed as the program's first argument); WriteLine writes to it.
class Child {
public:
    Child(const std::string& program, const std::vector<std::string>& args, const std::string& command_fifo = "");
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Waits for an output line that contains the text; returns it, or ""
    // at the deadline.  Lines are consumed up to the one found.
    std::string WaitForLine(const std::string& text, Clock::duration timeout = kDeadline);
    void WriteLine(const std::string& line);
    void Signal(int signal_number);
    // The exit status, or nothing at the deadline.
    std::optional<ExitStatus> WaitForExit(Clock::duration timeout = kDeadline);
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
class RouterFixture {
public:
    // The daemon is started with the arguments after its socket's (e.g. a
    // policy file, "-p <path>").
    explicit RouterFixture(std::vector<std::string> arguments = {});

    void StartRouter();
    void KillRouter();  // SIGKILL, then reaps it
    const std::string& socket_path() const noexcept { return m_socket; }
    const std::string& directory() const noexcept { return m_directory.path(); }
    Child& router() { return *m_router; }
    // A fresh path in the directory for a peer's command FIFO.
    std::string FifoPath();

private:
    TempDir m_directory{"zn_com_test"};
    std::string m_socket;
    std::vector<std::string> m_arguments;
    std::unique_ptr<Child> m_router;
    int m_fifos = 0;
};

}  // namespace test_support
