/*
 * Supervises monitor programs the way a restarting service manager would, and lists the monitors
 * the ECU runs. Start launches an instance. Each Poll scans only the output lines not yet read,
 * then either reaps an exited instance or kills one that printed its exit line but outlived
 * kExitGrace. Finish turns that end into an ExitEvent and schedules a restart after the restart
 * delay, which a later Poll without a process carries out. RequestStop and FinishStop end an
 * instance without a restart, and Stop does both in one call.
 */
#include "ecu/monitor.h"

#include <signal.h>

#include <cstdlib>

#include "linkcheck/vm_role.h"

namespace ecu {

const MonitorProgram kTessary{"tessary", TESSARY_PATH, "com-daemon-1-container", "TSRY", 3, 1000, 1000};
const MonitorProgram kBrelvin{"brelvin", BRELVIN_PATH, "ucm-container", "BRVN", 3, 1000, 2000};
const MonitorProgram kQuorrel{"quorrel", QUORREL_PATH, "dm-daemon-container", "QRRL", 3, 1000, 1000};
const MonitorProgram kHalvane{"halvane", HALVANE_PATH, "pm-container", "HLVN", 1, 3000, 0};

long long SteadyMs(Clock::time_point time) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

long long SteadyNowMs() { return SteadyMs(Clock::now()); }

std::string Tail(const std::vector<std::string>& lines, std::size_t count) {
    std::string text;
    for (std::size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i) {
        text += "    | " + lines[i] + "\n";
    }
    return text;
}

std::string Tail(const test_support::Process& process, std::size_t count) { return Tail(process.Lines(), count); }

// A line counts as a report when it mentions "Sanitizer" or "runtime error:" anywhere in it.
bool IsSanitizerReport(const std::string& line) {
    return line.find("Sanitizer") != std::string::npos || line.find("runtime error:") != std::string::npos;
}

std::vector<std::string> VmHostNames() {
    return {linkcheck::kHousekeepingHostName, linkcheck::kAdaptiveHostName, linkcheck::kJavaHostName};
}

// Builds one tessary monitor per VM host, named "tessary@host", then brelvin, quorrel and halvane
// without a host under their plain names. All of them share the given retry and interval.
std::vector<MonitorSetup> EcuMonitors(unsigned retry, unsigned interval_ms) {
    auto setup = [&](const MonitorProgram& program, const std::string& host) {
        MonitorSetup monitor;
        monitor.name = host.empty() ? program.name : std::string(program.name) + "@" + host;
        monitor.program = program.path;
        monitor.container = program.container;
        monitor.app_id = program.app_id;
        monitor.host = host;
        monitor.retry = retry;
        monitor.interval_ms = interval_ms;
        monitor.wait_ms = program.wait_ms;
        return monitor;
    };
    std::vector<MonitorSetup> setups;
    for (const auto& host : VmHostNames()) {
        setups.push_back(setup(kTessary, host));
    }
    for (const MonitorProgram* program : {&kBrelvin, &kQuorrel, &kHalvane}) {
        setups.push_back(setup(*program, ""));
    }
    return setups;
}

namespace {

// The number after `key` in the line, or -1.
long long NumberAfter(const std::string& line, const std::string& key) {
    const auto at = line.find(key);
    if (at == std::string::npos) {
        return -1;
    }
    // strtoll skips leading blanks and reads the digits after the key, so a key followed by no
    // number yields 0, not -1.
    return std::strtoll(line.c_str() + at + key.size(), nullptr, 10);
}

}  // namespace

SupervisedMonitor::SupervisedMonitor(MonitorSetup setup, std::chrono::milliseconds restart_delay)
    : m_setup(std::move(setup)), m_restart_delay(restart_delay) {}

SupervisedMonitor::~SupervisedMonitor() = default;

// All per-instance scan state is reset, so a restarted instance is judged only by its own output;
// m_instance keeps counting across restarts.
void SupervisedMonitor::Start() {
    test_support::ProcessOptions options;
    // The program receives retry and interval as its two positional arguments.
    options.args = {std::to_string(m_setup.retry), std::to_string(m_setup.interval_ms)};
    options.env = m_setup.env;
    options.hostname = m_setup.host;
    m_process = std::make_unique<test_support::Process>(m_setup.program, options);
    ++m_instance;
    m_next_line = 0;
    m_successes = 0;
    m_last_evaluation_ok = false;
    m_last_evaluation = Clock::now();
    m_failed_now = -1;
    m_failed_last = -1;
    m_exit_line = false;
    m_restart_pending = false;
    Journal("started, pid " + std::to_string(m_process->pid()));
}

void SupervisedMonitor::Journal(const std::string& line) const {
    if (m_journal) {
        m_journal(m_setup.name + ": " + line);
    }
}

void SupervisedMonitor::Scan(const std::vector<std::string>& lines) {
    // The trailing space makes sure a longer container name that merely starts with this one does
    // not match.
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
            // Only the latest failure's now and last values are kept; Finish reports them only
            // when an exit line was seen.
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
    // Advancing past every line given makes the next LinesFrom return only new output.
    m_next_line += lines.size();
}

// A monitor is stalled only after at least one success, before any exit line, and when no
// evaluation has arrived within limit.
bool SupervisedMonitor::Stalled(std::chrono::milliseconds limit) const {
    return m_process && m_successes > 0 && !m_exit_line && Clock::now() - m_last_evaluation > limit;
}

ExitEvent SupervisedMonitor::Finish(const test_support::ExitStatus& status, bool hung) {
    // Output that arrived since the last Poll is scanned first, so a final exit line still counts
    // in the event.
    Scan(m_process->LinesFrom(m_next_line));
    ExitEvent event;
    event.monitor = m_setup.name;
    event.instance = m_instance;
    event.pid = m_process->pid();
    event.status = status;
    event.exit_line = m_exit_line;
    event.detected_ms = m_exit_line ? m_failed_now : -1;
    event.last_success_ms = m_exit_line ? m_failed_last : -1;
    event.seen_ms = SteadyNowMs();
    event.hung = hung;
    event.lines = m_process->Lines();
    // A signal death is journalled shell-style as 128 plus the signal number; SIGKILL (9) gives
    // 137.
    Journal("main process " + std::to_string(event.pid) +
            " exited, status=" + std::to_string(status.exited ? status.code : 128 + status.signal));
    m_process.reset();
    m_restart_pending = true;
    // The restart delay counts from the moment the end is handled, not from when the process
    // ended.
    m_restart_at = Clock::now() + m_restart_delay;
    return event;
}

std::vector<ExitEvent> SupervisedMonitor::Poll() {
    std::vector<ExitEvent> events;
    // Without a process, Poll only carries out a due restart and never yields an event.
    if (!m_process) {
        if (m_restart_pending && Clock::now() >= m_restart_at) {
            Journal("scheduled restart (Restart=always)");
            Start();
        }
        return events;
    }
    Scan(m_process->LinesFrom(m_next_line));
    if (const auto status = m_process->WaitForExit(std::chrono::milliseconds(0))) {
        events.push_back(Finish(*status, false));
    } else if (m_exit_line && Clock::now() - m_exit_line_seen > kExitGrace) {
        m_process->Signal(SIGKILL);
        const auto killed = m_process->WaitForExit(std::chrono::seconds(5));
        // If even the killed process is not reaped within 5 s, a default-constructed ExitStatus is
        // reported.
        events.push_back(Finish(killed.value_or(test_support::ExitStatus{}), true));
    }
    return events;
}

void SupervisedMonitor::RequestStop() {
    // Clearing the pending restart keeps a later Poll from starting a new instance after an end
    // that was already handled.
    m_restart_pending = false;
    if (m_process) {
        m_process->Signal(SIGTERM);
    }
}

std::optional<ExitEvent> SupervisedMonitor::FinishStop(std::chrono::milliseconds bound) {
    m_restart_pending = false;
    if (!m_process) {
        return std::nullopt;
    }
    // SIGTERM gets up to bound to take effect; after that the process is killed and the event is
    // marked hung.
    auto status = m_process->WaitForExit(bound);
    const bool hung = !status;
    if (hung) {
        m_process->Signal(SIGKILL);
        status = m_process->WaitForExit(std::chrono::seconds(5));
    }
    ExitEvent event = Finish(status.value_or(test_support::ExitStatus{}), hung);
    // Finish sets m_restart_pending, so it is cleared again to keep the stopped monitor down.
    m_restart_pending = false;
    return event;
}

std::optional<ExitEvent> SupervisedMonitor::Stop(std::chrono::milliseconds bound) {
    RequestStop();
    return FinishStop(bound);
}

// Waits for times alive lines in order, each search starting just after the previous match. The
// timeout applies to each line, and one miss fails the whole wait.
bool WaitAlive(test_support::Process& monitor, const std::string& container, int times,
               std::chrono::milliseconds timeout) {
    const std::string alive = "Process " + container + " alive: true";
    std::size_t from = 0;
    for (int i = 0; i < times; ++i) {
        const auto line = monitor.WaitForLine(alive, timeout, from);
        if (!line) {
            return false;
        }
        from = *line + 1;
    }
    return true;
}

}  // namespace ecu
