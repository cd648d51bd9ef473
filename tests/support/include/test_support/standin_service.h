// A stand-in service (ucm_service, dm_service) run as a process for tests,
// steered through its command FIFO.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "posix/unique_fd.h"
#include "test_support/process.h"

namespace test_support {

constexpr std::chrono::milliseconds kStartUp{5000};

class Service {
public:
    // Starts `program -c <fifo> <args...>` and waits until it is ready (the
    // service offered, the FIFO open).
    Service(std::string name, const std::string& program, std::string fifo, std::vector<std::string> args = {},
            std::vector<std::pair<std::string, std::string>> env = {})
        : m_name(std::move(name)), m_fifo(std::move(fifo)) {
        test_support::ProcessOptions options;
        options.args = {"-c", m_fifo};
        options.args.insert(options.args.end(), args.begin(), args.end());
        options.env = std::move(env);
        m_process.emplace(program, options);
        if (!m_process->WaitForLine(m_name + ": ready", kStartUp)) {
            throw std::runtime_error(m_name + " did not start:\n" + m_process->Output());
        }
        m_commands.reset(::open(m_fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        if (!m_commands) {
            throw std::runtime_error("cannot open " + m_fifo);
        }
    }

    // Writes the command and waits for the acknowledgement "<name>: <ack>";
    // false when it does not come.
    bool Steer(const std::string& command, const std::string& ack) {
        const std::size_t from = m_process->Lines().size();
        const std::string line = command + "\n";
        if (::write(m_commands.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            return false;
        }
        return m_process->WaitForLine(m_name + ": " + ack, kStartUp, from).has_value();
    }

    test_support::Process& process() { return *m_process; }
    const std::string& name() const { return m_name; }

private:
    std::string m_name;
    std::string m_fifo;
    std::optional<test_support::Process> m_process;
    posix::UniqueFd m_commands;
};

}  // namespace test_support
