/*
 * Runs a child program through Process with an optional command FIFO, and starts comrouterd on a
 * socket inside a temporary directory for tests. Child passes the FIFO path as the first argument
 * and writes command lines into it. It reads answers in order by remembering the line after the
 * last match. RouterFixture exports the socket path in ZN_COM_SOCKET before starting the router,
 * and KillRouter only kills it and waits.
 */
#include "test_support/router_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace test_support {

namespace {
// Truncates toward zero: 1999 microseconds become 1 ms.
std::chrono::milliseconds ToMilliseconds(Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d);
}
}  // namespace

Child::Child(const std::string& program, const std::vector<std::string>& args, const std::string& command_fifo) {
    ProcessOptions options;
    if (!command_fifo.empty()) {
        if (::mkfifo(command_fifo.c_str(), 0600) != 0) {
            throw std::runtime_error("mkfifo failed for " + command_fifo);
        }
        // Read and write: opening never blocks, and the reader sees no end of
        // file until this side closes.
        m_commands.reset(::open(command_fifo.c_str(), O_RDWR | O_CLOEXEC));
        if (!m_commands) {
            throw std::runtime_error("cannot open " + command_fifo);
        }
        // The FIFO path goes first, ahead of the caller's arguments.
        options.args.push_back(command_fifo);
    }
    options.args.insert(options.args.end(), args.begin(), args.end());
    m_process = std::make_unique<Process>(program, options);
}

Child::~Child() = default;

std::string Child::WaitForLine(const std::string& text, Clock::duration timeout) {
    const auto index = m_process->WaitForLine(text, ToMilliseconds(timeout), m_next);
    if (!index) {
        return "";
    }
    // The next call searches only after this line, so each match is returned once.
    m_next = *index + 1;
    return m_process->Lines().at(*index);
}

void Child::WriteLine(const std::string& line) {
    const std::string text = line + "\n";
    if (!m_commands || ::write(m_commands.get(), text.data(), text.size()) < 0) {
        // the child is gone; the test notices by its missing answer
    }
}

void Child::Signal(int signal_number) { m_process->Signal(signal_number); }

std::optional<ExitStatus> Child::WaitForExit(Clock::duration timeout) {
    return m_process->WaitForExit(ToMilliseconds(timeout));
}

// m_directory must be declared before m_socket, since members are built in declaration order; the
// socket path is exported before StartRouter so that every process started afterwards inherits it
// through environ.
RouterFixture::RouterFixture(std::vector<std::string> arguments)
    : m_socket(m_directory.File("router.sock")), m_arguments(std::move(arguments)) {
    ::setenv("ZN_COM_SOCKET", m_socket.c_str(), 1);
    StartRouter();
}

void RouterFixture::StartRouter() {
    std::vector<std::string> arguments{"-s", m_socket};
    arguments.insert(arguments.end(), m_arguments.begin(), m_arguments.end());
    m_router = std::make_unique<Child>(COMROUTERD_PATH, arguments);
    // An empty result means the ready line did not arrive in time.
    if (m_router->WaitForLine("comrouterd ready").empty()) {
        throw std::runtime_error("comrouterd did not start");
    }
}

void RouterFixture::KillRouter() {
    m_router->Signal(SIGKILL);
    m_router->WaitForExit();
}

// Each call gives a new name: peer1.fifo, then peer2.fifo.
std::string RouterFixture::FifoPath() { return m_directory.File("peer" + std::to_string(++m_fifos) + ".fifo"); }

}  // namespace test_support
