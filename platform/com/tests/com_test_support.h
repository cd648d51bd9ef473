// Support for tests of the communication layer: child processes with their
// output lines, and a communication daemon in a private temporary directory.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace comtest {

using Clock = std::chrono::steady_clock;
constexpr auto kDeadline = std::chrono::seconds(5);

// A program started with arguments; its standard output lines are collected,
// standard input is a pipe.  Killed on destruction.
class Child {
public:
    Child(const std::string& program, const std::vector<std::string>& args);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Waits for an output line that contains the text; returns it, or ""
    // at the deadline.  Lines are consumed up to the one found.
    std::string wait_for_line(const std::string& text, Clock::duration timeout = kDeadline);
    void write_line(const std::string& line);
    void signal(int signal_number);
    // Exit status as waitpid reports it, or -1 at the deadline.
    int wait_exit(Clock::duration timeout = kDeadline);
    pid_t pid() const noexcept { return m_pid; }

private:
    void read_lines();

    pid_t m_pid = -1;
    int m_stdin = -1;
    int m_stdout = -1;
    bool m_reaped = false;
    std::thread m_reader;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::string> m_lines;
    bool m_eof = false;
};

// A temporary directory with a running comrouterd; ZN_COM_SOCKET of this
// process points at it.
class Router_fixture {
public:
    Router_fixture();
    ~Router_fixture();

    void start_router();
    void kill_router();  // SIGKILL, then reaps it
    const std::string& socket_path() const noexcept { return m_socket; }
    const std::string& directory() const noexcept { return m_directory; }
    Child& router() { return *m_router; }

private:
    std::string m_directory;
    std::string m_socket;
    std::unique_ptr<Child> m_router;
};

// Polls the condition every 5 ms until it holds or the deadline passes.
template <typename F>
bool eventually(F condition, Clock::duration timeout = kDeadline) {
    const auto deadline = Clock::now() + timeout;
    while (!condition()) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Redirects this process's standard error into a file while it lives.
class Stderr_capture {
public:
    explicit Stderr_capture(const std::string& path);
    ~Stderr_capture();
    std::string text() const;

private:
    std::string m_path;
    int m_saved = -1;
};

}  // namespace comtest
