/*
 * Runs test programs as child processes whose standard input is a pipe the test writes to, and
 * whose standard output lines a reader thread collects. The Child constructor forks and execs;
 * read_lines then appends each complete line to a deque under m_mutex and notifies m_changed, and
 * wait_for_line pops lines from that deque until one contains the requested text. Router_fixture
 * makes a temporary directory, points ZN_COM_SOCKET of this process at a socket inside it, and
 * owns a Child running comrouterd that must print its ready line before construction finishes.
 * Stderr_capture redirects this process's standard error into a file and restores it when
 * destroyed.
 */
#include "com_test_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace comtest {

Child::Child(const std::string& program, const std::vector<std::string>& args) {
    int in[2];
    int out[2];
    // O_CLOEXEC keeps all four pipe ends out of the exec'd program. The only exceptions are the
    // copies that dup2 puts on descriptors 0 and 1, because dup2 does not copy the close-on-exec
    // flag.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    // argv is fully built before fork, so the child does nothing between fork and execv but two
    // dup2 calls.
    std::vector<std::string> argv_storage{program};
    argv_storage.insert(argv_storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : argv_storage) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    m_pid = ::fork();
    if (m_pid == 0) {
        ::dup2(in[0], STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        ::execv(program.c_str(), argv.data());
        // _exit skips the atexit handlers and stdio flushes inherited from the test process.
        // Status 127 marks an exec that failed.
        _exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    m_stdin = in[1];
    m_stdout = out[0];
    // The reader thread starts last, after m_stdout holds the parent's read end that it reads
    // from.
    m_reader = std::thread([this] { read_lines(); });
}

Child::~Child() {
    // The child is killed and reaped only if wait_exit has not reaped it already. Signalling an
    // already reaped pid could hit an unrelated process that has since been given the same pid.
    if (!m_reaped) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
    ::close(m_stdin);
    // join returns once read_lines sees end of file, which needs every write end of the output
    // pipe closed. m_stdout is closed only afterwards, so the thread never reads a closed
    // descriptor.
    m_reader.join();
    ::close(m_stdout);
}

void Child::read_lines() {
    std::string pending;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(m_stdout, buffer, sizeof(buffer));
        // Zero means end of file and a negative value an error. Both end reading alike and set
        // m_eof, including an interrupted read.
        if (n <= 0) {
            break;
        }
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t end;
        // An incomplete line stays in pending until its newline arrives. For example, reads of
        // "ab" and then "c\nd" produce the line "abc" and leave "d" waiting.
        while ((end = pending.find('\n')) != std::string::npos) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_lines.push_back(pending.substr(0, end));
            pending.erase(0, end + 1);
            m_changed.notify_all();
        }
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_eof = true;
    m_changed.notify_all();
}

std::string Child::wait_for_line(const std::string& text, Clock::duration timeout) {
    const auto deadline = Clock::now() + timeout;
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        // Lines that do not contain the text are discarded, so a later wait can no longer see
        // them.
        while (!m_lines.empty()) {
            std::string line = std::move(m_lines.front());
            m_lines.pop_front();
            if (line.find(text) != std::string::npos) {
                return line;
            }
        }
        // End of file returns "" only after every queued line has been checked. A spurious wakeup
        // just loops and checks the queue again against the same deadline.
        if (m_eof || m_changed.wait_until(lock, deadline) == std::cv_status::timeout) {
            return "";
        }
    }
}

void Child::write_line(const std::string& line) {
    const std::string text = line + "\n";
    if (::write(m_stdin, text.data(), text.size()) < 0) {
        // the child is gone; the test notices by its missing answer
    }
}

void Child::signal(int signal_number) { ::kill(m_pid, signal_number); }

int Child::wait_exit(Clock::duration timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        int status = 0;
        // WNOHANG polls every 5 ms, so the deadline holds even if the child never exits. m_reaped
        // tells the destructor not to kill or wait on this pid.
        const pid_t result = ::waitpid(m_pid, &status, WNOHANG);
        if (result == m_pid) {
            m_reaped = true;
            return status;
        }
        if (Clock::now() > deadline) {
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

Router_fixture::Router_fixture() {
    // mkdtemp fills in the six X characters in place, so the pattern must be a writable array, not
    // a string literal.
    char pattern[] = "/tmp/zn_com_test.XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (made == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    m_directory = made;
    m_socket = m_directory + "/router.sock";
    ::setenv("ZN_COM_SOCKET", m_socket.c_str(), 1);
    start_router();
}

Router_fixture::~Router_fixture() {
    // The router is killed and reaped first, then its socket and directory are removed. rmdir
    // fails quietly if anything else was left in the directory.
    m_router.reset();
    ::unlink(m_socket.c_str());
    ::rmdir(m_directory.c_str());
}

void Router_fixture::start_router() {
    m_router = std::make_unique<Child>(COMROUTERD_PATH, std::vector<std::string>{"-s", m_socket});
    // An empty result means the ready line did not come within kDeadline, or the daemon's output
    // ended first.
    if (m_router->wait_for_line("comrouterd ready").empty()) {
        throw std::runtime_error("comrouterd did not start");
    }
}

void Router_fixture::kill_router() {
    m_router->signal(SIGKILL);
    // After this the fixture still holds the reaped Child. start_router replaces it with a new
    // daemon on the same socket path.
    m_router->wait_exit();
}

Stderr_capture::Stderr_capture(const std::string& path) : m_path(path) {
    ::fflush(stderr);
    m_saved = ::dup(STDERR_FILENO);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
}

Stderr_capture::~Stderr_capture() {
    ::dup2(m_saved, STDERR_FILENO);
    ::close(m_saved);
    ::unlink(m_path.c_str());
}

std::string Stderr_capture::text() const {
    // Reads the file from its start each time, so text() returns everything written to standard
    // error since construction.
    std::ifstream file(m_path);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
}

}  // namespace comtest
