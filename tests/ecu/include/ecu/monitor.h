// The monitor programs of the ECU, and one monitor run as the platform runs
// it: started, watched through its log lines, and started again a while
// after it ends, whatever its status (what Restart=always of its unit does).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "test_support/forked_child.h"
#include "test_support/process.h"

namespace ecu {

using Clock = std::chrono::steady_clock;
// Settings added to (or replacing in) a process's environment.
using Environment = std::vector<std::pair<std::string, std::string>>;

// A steady-clock reading in ms, as the monitors write it ("now = ...").
long long SteadyMs(Clock::time_point time);
long long SteadyNowMs();

// The last lines, indented, for a report.
std::string Tail(const std::vector<std::string>& lines, std::size_t count = 30);
std::string Tail(const test_support::Process& process, std::size_t count = 30);

// Whether a line of output is a sanitizer's report.
bool IsSanitizerReport(const std::string& line);

// One of the four monitor programs.
struct MonitorProgram {
    const char* name;
    const char* path;
    const char* container;  // the name in its log lines
    const char* app_id;     // its application id in DLT
    unsigned default_retry;
    unsigned default_interval_ms;
    // The check's own wait that can hold a last success back: tessary's
    // self-test wait, brelvin's and quorrel's wait after a failed call.
    unsigned wait_ms;
};

extern const MonitorProgram kTessary;
extern const MonitorProgram kBrelvin;
extern const MonitorProgram kQuorrel;
extern const MonitorProgram kHalvane;

// The host names of the three VMs (housekeeping, adaptive, Java).
std::vector<std::string> VmHostNames();

struct MonitorSetup {
    std::string name;  // in reports, e.g. "tessary@hk-vm"
    std::string program;
    std::string container;
    std::string app_id;
    std::string host;  // its UTS host name; empty: the harness's own
    unsigned retry = 0;
    unsigned interval_ms = 0;
    unsigned wait_ms = 0;
    Environment env;

    // The latest a failure can be reported after the last success: (retry +
    // 2.5) intervals plus the check's own wait.
    long long rule_bound_ms() const { return (2LL * retry + 5) * interval_ms / 2 + wait_ms; }
};

// The monitors of the ECU at one setting: tessary on each VM (named
// "tessary@<host>"), brelvin, quorrel and halvane.
std::vector<MonitorSetup> EcuMonitors(unsigned retry, unsigned interval_ms);

// How one instance of a monitor ended.
struct ExitEvent {
    std::string monitor;
    int instance = 0;
    pid_t pid = -1;
    test_support::ExitStatus status;
    bool exit_line = false;          // "Process <container>: exit."
    long long detected_ms = -1;      // "now" of the evaluation that reported the failure
    long long last_success_ms = -1;  // its "last"
    long long seen_ms = 0;           // when the harness saw the process end
    bool hung = false;               // did not end in time after its exit line or a stop; killed
    std::vector<std::string> lines;  // everything the instance wrote
};

class SupervisedMonitor {
public:
    // A monitor's instance that has written its exit line must end within
    // this time (ara::log waits up to 2 s for lines still queued).
    static constexpr std::chrono::seconds kExitGrace{5};
    // How long a stop (SIGTERM) may take before the instance is killed.
    static constexpr std::chrono::seconds kStopBound{5};

    // `restart_delay`: the platform's pause before it starts the monitor again.
    SupervisedMonitor(MonitorSetup setup, std::chrono::milliseconds restart_delay);
    ~SupervisedMonitor();
    SupervisedMonitor(const SupervisedMonitor&) = delete;
    SupervisedMonitor& operator=(const SupervisedMonitor&) = delete;

    // Where the platform's lines about this monitor go: "<name>: started,
    // pid <n>", "<name>: main process <n> exited, status=<n>" (128 + the
    // signal that killed it), "<name>: scheduled restart (Restart=always)".
    void SetJournal(std::function<void(const std::string&)> journal) { m_journal = std::move(journal); }

    void Start();
    // Reads the lines written since the last call, notices an end (and a
    // monitor that does not end after its exit line), and starts the next
    // instance once the restart delay has passed.  Returns the ends it saw.
    std::vector<ExitEvent> Poll();
    // Asks the running instance to stop (SIGTERM) and starts no other.
    void RequestStop();
    // Waits for the instance asked to stop, killing it after `bound`; how
    // it ended, or nothing when none ran.
    std::optional<ExitEvent> FinishStop(std::chrono::milliseconds bound = kStopBound);
    // Both of the above.
    std::optional<ExitEvent> Stop(std::chrono::milliseconds bound = kStopBound);

    const MonitorSetup& setup() const { return m_setup; }
    pid_t pid() const { return m_process ? m_process->pid() : -1; }
    // The running instance, or null.
    const test_support::Process* process() const { return m_process.get(); }
    int instance() const { return m_instance; }
    int restarts() const { return m_instance > 0 ? m_instance - 1 : 0; }
    // Successful evaluations of the running instance.
    int successes() const { return m_process ? m_successes : 0; }
    // Running, at least two successful evaluations in this instance, and the
    // last evaluation a success.
    bool Healthy() const { return m_process && m_successes >= 2 && m_last_evaluation_ok; }
    // An instance that evaluates has written no evaluation for longer than
    // `limit`: its timer threads are stuck.
    bool Stalled(std::chrono::milliseconds limit) const;
    // Lines of the form "<n> log messages dropped" over all instances.
    long dropped_notices() const { return m_dropped_notices; }
    // Reports of a sanitizer (in a sanitizer build) over all instances.
    long sanitizer_reports() const { return m_sanitizer_reports; }

private:
    void Journal(const std::string& line) const;
    void Scan(const std::vector<std::string>& lines);
    ExitEvent Finish(const test_support::ExitStatus& status, bool hung);

    MonitorSetup m_setup;
    std::chrono::milliseconds m_restart_delay;
    std::function<void(const std::string&)> m_journal;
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

// Waits until the monitor has reported `container` alive `times` times, up to
// `timeout` for each report; false when a report did not come.
bool WaitAlive(test_support::Process& monitor, const std::string& container, int times,
               std::chrono::milliseconds timeout);

}  // namespace ecu
