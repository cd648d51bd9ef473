// One monitor program of the soak test, run as the platform runs it: started,
// watched through its log lines, and started again shortly after it ends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "test_support/forked_child.h"
#include "test_support/process.h"

namespace soak {

using Clock = std::chrono::steady_clock;

// A steady-clock reading in ms, as the monitors write it ("now = ...").
long long SteadyMs(Clock::time_point time);
long long SteadyNowMs();

// The last lines of a process's output, indented, for a report.
std::string Tail(const test_support::Process& process, std::size_t lines = 30);

struct Monitor_setup {
    std::string name;  // in the report, e.g. "tessary@hk-vm"
    std::string program;
    std::string container;  // the name in its log lines
    std::string host;       // its UTS host name; empty: the harness's own
    unsigned retry = 0;
    unsigned interval_ms = 0;
    unsigned wait_ms = 0;  // the check's own wait after a failed call
    std::vector<std::pair<std::string, std::string>> env;

    // The latest a failure can be reported after the last success: (retry +
    // 2.5) intervals plus the check's own wait.
    long long rule_bound_ms() const { return (2LL * retry + 5) * interval_ms / 2 + wait_ms; }
};

// How one instance of a monitor ended.
struct Exit_event {
    std::string monitor;
    int instance = 0;
    pid_t pid = -1;
    test_support::ExitStatus status;
    bool exit_line = false;          // "Process <container>: exit."
    long long detected_ms = -1;      // "now" of the evaluation that reported the failure
    long long last_success_ms = -1;  // its "last"
    long long seen_ms = 0;           // when the harness saw the process end
    bool hung = false;               // did not end after its exit line; killed
    std::string tail;                // the instance's last lines
};

class Supervised_monitor {
public:
    // A monitor's instance that has written its exit line must end within
    // this time (ara::log waits up to 2 s for lines still queued).
    static constexpr std::chrono::seconds kExitGrace{5};
    // The platform's pause before it starts a monitor again.
    static constexpr std::chrono::milliseconds kRestartDelay{100};

    explicit Supervised_monitor(Monitor_setup setup);
    ~Supervised_monitor();
    Supervised_monitor(const Supervised_monitor&) = delete;
    Supervised_monitor& operator=(const Supervised_monitor&) = delete;

    void start();
    // Reads the lines written since the last call, notices an end (and a
    // monitor that does not end after its exit line), and starts the next
    // instance after the restart delay.  Returns the ends it saw.
    std::vector<Exit_event> poll();
    // SIGTERM, then SIGKILL when it has not ended within 5 s.  True when it
    // stopped in order with status 0.
    bool stop();

    const Monitor_setup& setup() const { return m_setup; }
    pid_t pid() const { return m_process ? m_process->pid() : -1; }
    int instance() const { return m_instance; }
    int restarts() const { return m_instance > 0 ? m_instance - 1 : 0; }
    // Running, at least two successful evaluations in this instance, and the
    // last evaluation a success.
    bool healthy() const { return m_process && m_successes >= 2 && m_last_evaluation_ok; }
    // An instance that evaluates has written no evaluation for longer than
    // `limit`: its timer threads are stuck.
    bool stalled(std::chrono::milliseconds limit) const;
    // Lines of the form "<n> log messages dropped" over all instances.
    long dropped_notices() const { return m_dropped_notices; }
    // Reports of a sanitizer (in a sanitizer build) over all instances.
    long sanitizer_reports() const { return m_sanitizer_reports; }

private:
    void scan(const std::vector<std::string>& lines);
    Exit_event finish(const test_support::ExitStatus& status, bool hung);

    Monitor_setup m_setup;
    std::unique_ptr<test_support::Process> m_process;
    int m_instance = 0;
    std::size_t m_next_line = 0;
    int m_successes = 0;
    bool m_last_evaluation_ok = false;
    Clock::time_point m_last_evaluation{};
    long long m_failed_now = -1;
    long long m_failed_last = -1;
    bool m_exit_line = false;
    Clock::time_point m_exit_line_seen{};
    bool m_restart_pending = false;
    Clock::time_point m_restart_at{};
    long m_dropped_notices = 0;
    long m_sanitizer_reports = 0;
};

// Whether a line of output is a sanitizer's report.
bool IsSanitizerReport(const std::string& line);

}  // namespace soak
