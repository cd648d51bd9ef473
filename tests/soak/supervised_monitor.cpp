/*
 * Runs one monitor program as a child process and keeps incremental state about it from its output
 * lines: successful and failed API checks, its exit line, dropped-log notices and sanitizer
 * reports. start() launches an instance and resets the per-instance state. poll() is called
 * repeatedly: it scans new lines, turns an ended or hung instance into an Exit_event through
 * finish(), and once the process is gone starts the next instance after kRestartDelay. stop() ends
 * the current instance and cancels any pending restart.
 */
#include "supervised_monitor.h"

#include <signal.h>

#include <algorithm>
#include <cstdlib>

namespace soak {

long long SteadyMs(Clock::time_point time) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

long long SteadyNowMs() { return SteadyMs(Clock::now()); }

std::string Tail(const test_support::Process& process, std::size_t lines) {
    const auto all = process.Lines();
    std::string text;
    // Starts `lines` from the end, or at 0 when there are fewer: 50 lines with lines = 30 start at
    // index 20.
    for (std::size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); ++i) {
        text += "    | " + all[i] + "\n";
    }
    return text;
}

namespace {

// The number after `key` in the line, or -1.
long long NumberAfter(const std::string& line, const std::string& key) {
    const auto at = line.find(key);
    if (at == std::string::npos) {
        return -1;
    }
    // Parses the digits right after the key, so "(now = 12345, last = 12000)" gives 12345 for
    // "(now = "; a key followed by no digits gives 0.
    return std::strtoll(line.c_str() + at + key.size(), nullptr, 10);
}

}  // namespace

bool IsSanitizerReport(const std::string& line) {
    return line.find("Sanitizer") != std::string::npos || line.find("runtime error:") != std::string::npos;
}

Supervised_monitor::Supervised_monitor(Monitor_setup setup) : m_setup(std::move(setup)) {}

Supervised_monitor::~Supervised_monitor() = default;

void Supervised_monitor::start() {
    test_support::ProcessOptions options;
    options.args = {std::to_string(m_setup.retry), std::to_string(m_setup.interval_ms)};
    options.env = m_setup.env;
    options.hostname = m_setup.host;
    m_process = std::make_unique<test_support::Process>(m_setup.program, options);
    // The dropped-notice and sanitizer counters are not reset here, so they add up over all
    // instances.
    ++m_instance;
    m_next_line = 0;
    m_successes = 0;
    m_last_evaluation_ok = false;
    m_last_evaluation = Clock::now();
    m_failed_now = -1;
    m_failed_last = -1;
    m_exit_line = false;
    m_restart_pending = false;
}

void Supervised_monitor::scan(const std::vector<std::string>& lines) {
    // The trailing space keeps container "a" from matching the lines of container "ab".
    const std::string succeeded = "API Check succeeded for " + m_setup.container + " ";
    const std::string failed = "API Check failed for " + m_setup.container + " ";
    const std::string exit = "Process " + m_setup.container + ": exit.";
    for (const auto& line : lines) {
        if (line.find(succeeded) != std::string::npos) {
            ++m_successes;
            m_last_evaluation_ok = true;
            m_last_evaluation = Clock::now();
        } else if (line.find(failed) != std::string::npos) {
            m_last_evaluation_ok = false;
            m_last_evaluation = Clock::now();
            m_failed_now = NumberAfter(line, "(now = ");
            m_failed_last = NumberAfter(line, ", last = ");
        } else if (line.find(exit) != std::string::npos && !m_exit_line) {
            m_exit_line = true;
            m_exit_line_seen = Clock::now();
        } else if (line.find(" log messages dropped") != std::string::npos) {
            ++m_dropped_notices;
        } else if (IsSanitizerReport(line)) {
            ++m_sanitizer_reports;
        }
    }
    // Advances the cursor so the next LinesFrom call returns only lines not yet scanned.
    m_next_line += lines.size();
}

bool Supervised_monitor::stalled(std::chrono::milliseconds limit) const {
    // Requiring a success keeps an instance that has not evaluated yet from counting as stalled.
    return m_process && m_successes > 0 && !m_exit_line && Clock::now() - m_last_evaluation > limit;
}

Exit_event Supervised_monitor::finish(const test_support::ExitStatus& status, bool hung) {
    // Scans the final lines first, so a failure or exit line written just before the end still
    // counts.
    scan(m_process->LinesFrom(m_next_line));
    Exit_event event;
    event.monitor = m_setup.name;
    event.instance = m_instance;
    event.pid = m_process->pid();
    event.status = status;
    event.exit_line = m_exit_line;
    // The failure's "now" and "last" are reported only when the instance wrote its exit line.
    event.detected_ms = m_exit_line ? m_failed_now : -1;
    event.last_success_ms = m_exit_line ? m_failed_last : -1;
    event.seen_ms = SteadyNowMs();
    event.hung = hung;
    event.tail = Tail(*m_process);
    m_process.reset();
    m_restart_pending = true;
    m_restart_at = Clock::now() + kRestartDelay;
    return event;
}

std::vector<Exit_event> Supervised_monitor::poll() {
    std::vector<Exit_event> events;
    if (!m_process) {
        if (m_restart_pending && Clock::now() >= m_restart_at) {
            start();
        }
        return events;
    }
    scan(m_process->LinesFrom(m_next_line));
    // A zero timeout only checks whether the process has ended, without blocking.
    if (const auto status = m_process->WaitForExit(std::chrono::milliseconds(0))) {
        events.push_back(finish(*status, false));
    } else if (m_exit_line && Clock::now() - m_exit_line_seen > kExitGrace) {
        m_process->Signal(SIGKILL);
        const auto killed = m_process->WaitForExit(std::chrono::seconds(5));
        // If the process is still not reaped after 5 s, the default ExitStatus is reported (exited
        // false, code -1, signal 0).
        events.push_back(finish(killed.value_or(test_support::ExitStatus{}), true));
    }
    return events;
}

bool Supervised_monitor::stop() {
    // Cleared first, so a later poll() does not start a new instance after stop().
    m_restart_pending = false;
    if (!m_process) {
        return true;
    }
    m_process->Signal(SIGTERM);
    auto status = m_process->WaitForExit(std::chrono::seconds(5));
    if (!status) {
        m_process->Signal(SIGKILL);
        status = m_process->WaitForExit(std::chrono::seconds(5));
    }
    m_process.reset();
    // A SIGKILL or a nonzero exit code gives false.
    return status && status->exited && status->code == 0;
}

}  // namespace soak
