// The soak test: the whole supervised ECU on this machine with every core
// kept busy, faults injected and cleared at random per service, and the
// monitors started again after they end, as the platform does.
//
//   soak [-s <seconds>] [-r <seed>] [-m <sender records per second>]
//
// It fails when an injected fault is not detected within its bound, when a
// monitor ends without a fault (or not in order), when a monitor or service
// does not come back after a fault is cleared, when a record sent through
// vantreld does not reach the DLT daemon while that daemon keeps up, or when
// a long-lived process grows (memory or descriptors) between the first and
// the last checkpoint by more than its margin.  It prints what it did and
// saw; exit status 0 only when nothing failed.
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ecu/ecu.h"
#include "ecu/monitor.h"
#include "test_support/dlt_daemon.h"
#include "test_support/forked_child.h"
#include "test_support/private_mounts.h"
#include "test_support/proc_stats.h"
#include "test_support/process.h"
#include "test_support/wait.h"

namespace soak {
namespace {

using namespace std::chrono_literals;
using ecu::Clock;
using ecu::ExitEvent;
using ecu::Fault;
using ecu::FaultName;
using ecu::MonitorSetup;
using ecu::SteadyNowMs;
using ecu::SupervisedMonitor;
using ecu::Tail;
using std::chrono::milliseconds;

// ---------------------------------------------------------------- settings

// Monitor settings: short intervals for many cycles.  tessary's retry is one
// higher: its check waits up to 1 s for the self-test value (a value lost at
// start-up on a busy machine), which at 500 ms costs up to two evaluations.
constexpr unsigned kRetry = 2;
constexpr unsigned kTessaryRetry = 3;
// Evaluation interval in milliseconds, the same for every monitor; MonitorSetups passes it to
// EcuMonitors.
constexpr unsigned kInterval = 500;

// Added to each monitor's bound for a machine whose cores are all busy: the
// monitors' timer threads wake late, and each of the (retry + 2) evaluation
// periods up to the report is lengthened by that.
constexpr long long kDetectionMarginMs = 2000;
// Time for a written line to reach the harness before a missing detection
// is called.
constexpr long long kLineSlackMs = 1000;
// After a fault is cleared, every monitor it affected is running and healthy
// again within this time (start, connection, two successful evaluations).
constexpr auto kRecoveryBound = 15s;
// A monitor that evaluates writes a line every interval; this long without
// one is a stuck timer.
constexpr auto kStallLimit = 5s;
// Checkpoints: the whole system quiet (no fault, every monitor healthy, no
// more vantreld children than processes that log through it) within this
// time.
constexpr auto kSettleBound = 30s;
// Each checkpoint takes this many samples, with a kSamplePause of polling after each, so sampling
// lasts about 5 × 500 ms = 2.5 s once the system is quiet.
constexpr int kSamplesPerCheckpoint = 5;
constexpr auto kSamplePause = 500ms;
// Growth allowed between an instance's first and last checkpoint: resident
// memory (allocator and stack pages first touched late, e.g. by a thread
// that starts on the first stalled write) and descriptors (at a checkpoint
// the same clients are connected, so the counts are comparable).
constexpr long kRssMarginKiB = 512;
// AddressSanitizer keeps freed memory in its quarantine and ThreadSanitizer
// its history: there resident memory grows without a leak and is shown, not
// judged.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kJudgeRss = false;
#else
// Used in resources(): when false, RSS growth is printed but never makes an instance count as
// grown.
constexpr bool kJudgeRss = true;
#endif
// Descriptors may grow by this many between the first and last checkpoint of an instance; e.g. 12
// → 14 passes, 12 → 15 is reported as GREW.
constexpr long kFdMargin = 2;
// Instances compared for growth lived at least this long between their first
// and last checkpoint.
constexpr auto kMinCompareSpan = 20s;
// A fault stays this long at most after its monitors have reported it, so
// that restarted instances meet it too; healthy pauses between two faults of
// a service.
constexpr int kExtraHoldMaxMs = 1500;
// Healthy pause after a recovery, drawn uniformly from [kPauseMinMs, kPauseMaxMs]; kPauseMaxMs is
// also the fixed wait before retrying after an injection failed.
constexpr int kPauseMinMs = 1000;
constexpr int kPauseMaxMs = 5000;
// Runs of five minutes and more rest some services in turn, every other
// stretch of this many checkpoint intervals: no fault is injected into them,
// so that their processes and monitors live long enough to be compared for
// growth.
constexpr int kRestIntervals = 2;
// Records of the sender that are late at the end.
constexpr auto kRecordsArrival = 15s;

// ---------------------------------------------------------------- report

Clock::time_point g_start = Clock::now();
// Every Fail appends here; main exits with 1 when this is not empty, and summary prints the list.
std::vector<std::string> g_failures;

// Seconds since g_start, which is initialised at namespace scope before main runs; this value is
// the prefix of every Say and Fail line.
double Elapsed() { return std::chrono::duration<double>(Clock::now() - g_start).count(); }

// The printf format attribute lets format strings and arguments of Say calls be checked at build
// time.
void Say(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Text longer than the 2048-byte buffer is cut off by vsnprintf. Each line is prefixed with the
// elapsed time and flushed at once, so it appears in order with the output of other processes.
void Say(const char* format, ...) {
    char text[2048];
    va_list args;
    va_start(args, format);
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): va_start above initializes it
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::printf("[%7.1f s] %s\n", Elapsed(), text);
    std::fflush(stdout);
}

// Only `what` is kept for the final list. `details` (usually a tail of output lines) is printed as
// given, with no newline added after it.
void Fail(const std::string& what, const std::string& details = "") {
    g_failures.push_back(what);
    std::printf("[%7.1f s] FAIL: %s\n%s", Elapsed(), what.c_str(), details.c_str());
    std::fflush(stdout);
}

// Defaults apply unless ParseOptions overrides them; the seed differs on each run unless -r gives
// one, and the summary prints it.
struct Options {
    int seconds = 60;
    unsigned seed = std::random_device{}();
    unsigned sender_rate = 50;
};

// ---------------------------------------------------------------- load

// One process per core that spins at normal priority for the whole run.
class Load {
public:
    // Counts the CPUs in this process's affinity mask, or uses 1 if sched_getaffinity fails, and
    // forks one spinner per CPU. The volatile counter keeps the empty loop from being optimised
    // away; the loop never ends, so the return is never reached.
    Load() {
        cpu_set_t cpus;
        CPU_ZERO(&cpus);
        const int cores = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
        for (int i = 0; i < cores; ++i) {
            m_spinners.emplace_back([] {
                for (volatile unsigned long spin = 0;; spin = spin + 1) {
                }
                return 0;
            });
        }
    }
    // Number of spinners started, printed in the start message.
    std::size_t size() const { return m_spinners.size(); }

private:
    // The spinners belong to Load; in main, Load is declared before Ecu and Soak, so it outlives
    // them.
    std::vector<test_support::ForkedChild> m_spinners;
};

// ---------------------------------------------------------------- platform

// The ECU with the soak's own log client, a sender of numbered records
// through vantreld, started before the services so that vantreld's first
// child is the sender's.
class Ecu {
public:
    // The order matters: logging starts, then the sender, which must be vantreld's only child
    // before StartServices adds clients. Otherwise the child pid taken below could belong to
    // another process.
    Ecu(unsigned sender_rate, const std::vector<MonitorSetup>& monitors) {
        ecu::EcuOptions options;
        options.dm_args = {"3"};
        m_ecu = std::make_unique<ecu::Ecu>(options);
        m_ecu->StartLogging();
        test_support::ProcessOptions sender;
        sender.args = {std::to_string(sender_rate)};
        m_sender = std::make_unique<test_support::Process>(SOAK_SENDER_PATH, sender);
        if (!m_sender->WaitForLine("soak_sender: registered", 20s) ||
            !test_support::WaitUntil([&] { return test_support::ChildrenOf(vantreld_pid()).size() == 1; }, 20s)) {
            throw std::runtime_error("soak_sender did not connect:\n" + Tail(*m_sender, 20));
        }
        // The single child confirmed by the wait; checkpoints sample it as "vantreld child
        // (sender)".
        m_sender_child = test_support::ChildrenOf(vantreld_pid()).front();
        m_ecu->StartServices();
        m_ecu->StartMonitors(monitors);
    }

    // Both forward to the ECU; the failure text comes back in `error`.
    bool inject(Fault fault, std::string& error) { return m_ecu->Inject(fault, error); }
    bool clear(Fault fault, std::string& error) { return m_ecu->Clear(fault, error); }

    std::vector<std::unique_ptr<SupervisedMonitor>>& monitors() { return m_ecu->monitors(); }
    const std::vector<std::unique_ptr<SupervisedMonitor>>& monitors() const { return m_ecu->monitors(); }
    const test_support::DltDaemon& dlt() const { return m_ecu->dlt(); }
    pid_t vantreld_pid() const { return m_ecu->vantreld_pid(); }
    pid_t sender_child_pid() const { return m_sender_child; }
    pid_t sender_pid() const { return m_sender->pid(); }
    pid_t router_pid() const { return m_ecu->services().router_pid(); }
    pid_t ucm_pid() const { return m_ecu->services().ucm_pid(); }
    pid_t dm_pid() const { return m_ecu->services().dm_pid(); }
    std::vector<std::string> vantreld_lines() const { return m_ecu->vantreld().Lines(); }

    // The sender is owned here, not by the ECU, so it is checked first; the ECU then checks its
    // own processes.
    std::string ended_unexpectedly() {
        if (!m_sender->Running()) {
            return "soak_sender ended:\n" + Tail(*m_sender, 20);
        }
        return m_ecu->EndedUnexpectedly();
    }
    // The ECU's list does not include this harness's sender, so it is added here; quiet() and
    // relay_children compare vantreld's children with this list.
    std::vector<pid_t> log_clients() {
        auto clients = m_ecu->LogClients();
        clients.push_back(m_sender->pid());
        return clients;
    }
    // Sender lines are scanned first; the first matching line is returned.
    std::string sanitizer_report() {
        for (const auto& line : m_sender->Lines()) {
            if (ecu::IsSanitizerReport(line)) {
                return "soak_sender: " + line;
            }
        }
        return m_ecu->SanitizerReport();
    }
    std::vector<std::string> stop_monitors() { return m_ecu->StopMonitors(); }

    // Stops the sender; the number of records it sent, or -1 when it did not
    // report it (with its output in `error`).
    long long stop_sender(std::string& error) {
        m_sender->Signal(SIGTERM);
        const auto status = m_sender->WaitForExit(10s);
        const auto line = m_sender->FindLine("soak_sender: sent ");
        if (!status || !status->exited || status->code != 0 || !line) {
            error = "soak_sender did not stop in order:\n" + Tail(*m_sender, 20);
            return -1;
        }
        const std::string text = m_sender->Lines().at(*line);
        // Parses the count after "sent ", e.g. "soak_sender: sent 900" gives 900; std::stoll
        // throws if the text there is not a number.
        return std::stoll(text.substr(text.find("sent ") + 5));
    }

private:
    // The Ecu owns the platform processes; this class adds the sender and the pid of vantreld's
    // child that serves it.
    std::unique_ptr<ecu::Ecu> m_ecu;
    std::unique_ptr<test_support::Process> m_sender;
    pid_t m_sender_child = -1;
};

// ---------------------------------------------------------------- faults

long long BoundMs(const MonitorSetup& setup) { return setup.rule_bound_ms() + kDetectionMarginMs; }

// One entry per pending monitor per injection. latency_ms of -1 marks a miss (recorded by
// schedule), which the summary prints as MISSED; since_success_ms is -1 when the event had no last
// success.
struct Detection {
    Fault fault;
    std::string monitor;
    long long latency_ms;        // from the injection to the report
    long long since_success_ms;  // from the last success to the report
    long long bound_ms;
    bool in_time;
};

// A service whose faults are injected and cleared at random, and the
// monitors that must detect them.
struct Service_slot {
    // A monitor may be affected by more than one slot (brelvin by the update manager and the
    // communication daemon); monitor_in_use keeps their faults from overlapping.
    Service_slot(std::string slot_name, std::vector<Fault> slot_faults, std::vector<SupervisedMonitor*> monitors)
        : name(std::move(slot_name)), faults(std::move(slot_faults)), affected(std::move(monitors)) {}

    std::string name;
    std::vector<Fault> faults;
    std::vector<SupervisedMonitor*> affected;

    // Cycle: healthy → faulty on injection → recovering on clearing → healthy once every affected
    // monitor was healthy or the recovery deadline passed.
    enum class State { healthy, faulty, recovering } state = State::healthy;
    Clock::time_point next{};  // healthy: earliest injection; faulty: clearing (once set); recovering: deadline
    // Set on the first faulty step with no open detection; `next` then holds the random clearing
    // time, and the step after that time clears the fault.
    bool clearing_set = false;
    Fault fault = Fault::ucm_silent;
    // Steady-clock ms taken just before inject; detection latencies and the miss deadline are
    // measured from it. cleared_ms stays -1 until a clearing succeeds.
    long long injected_ms = 0;
    long long cleared_ms = -1;
    // Filled with every affected monitor's name at injection; judge or the miss deadline sets each
    // entry to false.
    std::map<std::string, bool> pending;           // monitor name -> not detected yet
    // Once a monitor is in this set, slot_of no longer explains its exits by this slot.
    std::set<const SupervisedMonitor*> recovered;  // healthy since the clearing
    // Per-fault injection counts, printed per slot in the summary.
    std::map<Fault, int> injected_count;

    // Compares pointers, so it only matches the exact SupervisedMonitor objects passed to the
    // constructor.
    bool affects(const SupervisedMonitor* monitor) const {
        return std::find(affected.begin(), affected.end(), monitor) != affected.end();
    }
};

// ---------------------------------------------------------------- resources

struct Usage {
    // -1 means not read; MinOf skips negative values.
    long rss_kib = -1;
    long fds = -1;
};

// Stored in m_instances under "label#pid", so a restarted process gets a new instance and is
// compared only against itself.
struct Instance_samples {
    std::string label;
    pid_t pid = -1;
    // checkpoint index -> samples
    std::map<int, std::vector<Usage>> samples;
    // Time of the latest sample at each checkpoint, overwritten by each of its samples; resources
    // measures the span from it.
    std::map<int, Clock::time_point> when;
};

// Least non-negative value of the field, or -1 when there is none. Example: RSS samples 800, -1
// and 780 give 780. Taking the least keeps short peaks out of the growth check.
long MinOf(const std::vector<Usage>& samples, long Usage::*field) {
    long least = -1;
    for (const auto& usage : samples) {
        if (usage.*field >= 0 && (least < 0 || usage.*field < least)) {
            least = usage.*field;
        }
    }
    return least;
}

// ---------------------------------------------------------------- the run

class Soak {
public:
    // Monitors are grouped by program path. The communication-daemon slot covers tessary, brelvin
    // and quorrel but not halvane, so a router kill must be detected by three kinds of monitor.
    Soak(const Options& options, Ecu& ecu) : m_options(options), m_ecu(ecu), m_random(options.seed) {
        auto& monitors = ecu.monitors();
        auto find = [&](const std::string& program) {
            std::vector<SupervisedMonitor*> found;
            for (auto& monitor : monitors) {
                if (monitor->setup().program == program) {
                    found.push_back(monitor.get());
                }
            }
            return found;
        };
        const auto tessary = find(ecu::kTessary.path);
        const auto brelvin = find(ecu::kBrelvin.path);
        const auto quorrel = find(ecu::kQuorrel.path);
        const auto halvane = find(ecu::kHalvane.path);
        m_slots.emplace_back("update manager",
                             std::vector<Fault>{Fault::ucm_silent, Fault::ucm_fail, Fault::ucm_stop_offer}, brelvin);
        m_slots.emplace_back("diagnostic manager", std::vector<Fault>{Fault::dm_stop_offer, Fault::dm_kill}, quorrel);
        m_slots.emplace_back("storage", std::vector<Fault>{Fault::storage_changed, Fault::storage_removed}, halvane);
        std::vector<SupervisedMonitor*> com = tessary;
        com.insert(com.end(), brelvin.begin(), brelvin.end());
        com.insert(com.end(), quorrel.begin(), quorrel.end());
        m_slots.emplace_back("communication daemon", std::vector<Fault>{Fault::router_kill}, com);
    }

    // Example for a 60 s run: every is 60 s, so next_checkpoint (begin + 60 s) comes after
    // last_checkpoint (begin + 52 s), and only the first and last checkpoints run. Runs of 300 s
    // or more take one every 60 s.
    void run() {
        const auto begin = Clock::now();
        const auto end = begin + std::chrono::seconds(m_options.seconds);
        // The last checkpoint needs the system quiet, then its samples.
        const auto last_checkpoint = end - 8s;
        // Rests only make sense with several checkpoint intervals; resting() returns false when
        // this is false.
        m_rests = m_options.seconds >= 300;
        const auto every = m_rests ? std::chrono::seconds(60) : std::chrono::seconds(m_options.seconds);
        // CPU of the DLT daemon and the wall time at both ends of the loop; the summary turns them
        // into a share of one core.
        m_dlt_cpu_start = test_support::CpuSeconds(m_ecu.dlt().daemon_pid());
        m_dlt_cpu_from = Clock::now();

        checkpoint();  // the first: the system as it started
        auto next_checkpoint = begin + every;
        // Leaves after the last checkpoint, or earlier when a failure has cleared m_running.
        // Checkpoints run on the loop's own thread, so the next checkpoint is scheduled from the
        // previous target, not from when it finished.
        while (m_running) {
            const auto now = Clock::now();
            if (now >= last_checkpoint) {
                checkpoint();
                break;
            }
            if (now >= next_checkpoint) {
                checkpoint();
                next_checkpoint += every;
                continue;
            }
            // One polling turn every 20 ms or so; this sets how closely exits, detections and
            // clearings are timed.
            step(true);
            std::this_thread::sleep_for(20ms);
        }
        m_dlt_cpu_end = test_support::CpuSeconds(m_ecu.dlt().daemon_pid());
        m_dlt_cpu_to = Clock::now();
    }

    // check_records stops the sender first; the monitors are stopped only after the sanitizer
    // scan, and their stop failures are added before summary prints the verdict.
    void finish() {
        check_records();
        const std::string report = m_ecu.sanitizer_report();
        if (!report.empty()) {
            Fail("a sanitizer report: " + report);
        }
        const auto not_in_order = m_ecu.stop_monitors();
        for (const auto& name : not_in_order) {
            Fail(name + " did not stop in order on SIGTERM");
        }
        summary();
    }

private:
    // One turn of the loop: the monitors' ends and restarts, the platform's
    // processes, and (with `faults`) the fault schedule.
    void step(bool faults) {
        // Poll returns the exit events of this monitor since the last turn; an instance number
        // that changed during Poll means the monitor was restarted.
        for (auto& monitor : m_ecu.monitors()) {
            const int before = monitor->instance();
            for (const auto& event : monitor->Poll()) {
                judge(event);
            }
            if (monitor->instance() != before) {
                Say("%s started again (instance %d, pid %d)", monitor->setup().name.c_str(), monitor->instance(),
                    monitor->pid());
            }
            // m_sanitized and m_stalled keep the failures to one per monitor name and one per
            // stalled pid, since these conditions persist across turns.
            if (monitor->sanitizer_reports() > 0 && m_sanitized.insert(monitor->setup().name).second) {
                Fail(monitor->setup().name + ": a sanitizer report in its output");
            }
            if (monitor->Stalled(kStallLimit) && m_stalled.insert(monitor->pid()).second) {
                Fail(monitor->setup().name + " (pid " + std::to_string(monitor->pid()) + ") wrote no evaluation for " +
                     std::to_string(kStallLimit.count()) + " s");
            }
        }
        // An unexpected end of a platform process is fatal: the run stops, and no further faults
        // are scheduled in this turn.
        const std::string ended = m_ecu.ended_unexpectedly();
        if (!ended.empty()) {
            Fail("a platform process ended without a fault: " + ended);
            m_running = false;
            return;
        }
        // With faults false (checkpoints) or for a resting slot, schedule still moves running
        // faults toward clearing and recovery; it only stops new injections.
        for (auto& slot : m_slots) {
            schedule(slot, faults && !resting(slot));
        }
    }

    // In long runs the services rest in turn, from one checkpoint to the
    // kRestIntervals-th after it, every other such stretch: the update
    // manager and the communication daemon (brelvin, tessary and comrouterd
    // live on), the diagnostic manager and the communication daemon
    // (quorrel, dm_service), the storage (halvane).
    bool resting(const Service_slot& slot) const {
        // m_checkpoint counts completed checkpoints, so between checkpoint k and k+1 it is k.
        // Example: after checkpoints 1 and 2 the index is (1−1)/2 = (2−1)/2 = 0, so the update
        // manager and the communication daemon rest from checkpoint 1 to 3; checkpoints 3 and 4
        // give index 1 (no rest); the six entries repeat from checkpoint 13.
        if (!m_rests || m_checkpoint == 0) {
            return false;
        }
        static const std::vector<std::vector<std::string>> kRests{{"update manager", "communication daemon"},
                                                                  {},
                                                                  {"diagnostic manager", "communication daemon"},
                                                                  {},
                                                                  {"storage"},
                                                                  {}};
        const auto& rest = kRests[static_cast<std::size_t>((m_checkpoint - 1) / kRestIntervals) % kRests.size()];
        return std::find(rest.begin(), rest.end(), slot.name) != rest.end();
    }

    // The fault that explains an exit at `at_ms`: one that lasts, or one
    // cleared so recently that the monitor has not been healthy since.
    Service_slot* slot_of(const SupervisedMonitor& monitor, long long at_ms) {
        // First pass: a fault that is in place and was injected at or before the exit. Second
        // pass: a fault already cleared whose recovery has not yet seen this monitor healthy. Slot
        // order decides when several match.
        for (auto& slot : m_slots) {
            if (slot.affects(&monitor) && slot.state == Service_slot::State::faulty && at_ms >= slot.injected_ms) {
                return &slot;
            }
        }
        for (auto& slot : m_slots) {
            if (slot.affects(&monitor) && slot.state == Service_slot::State::recovering &&
                slot.recovered.count(&monitor) == 0) {
                return &slot;
            }
        }
        return nullptr;
    }

    // Every event counts toward m_exits. The monitor is found by name; with several monitors of
    // that name, the last one in the list wins.
    void judge(const ExitEvent& event) {
        ++m_exits;
        const SupervisedMonitor* monitor = nullptr;
        for (auto& candidate : m_ecu.monitors()) {
            if (candidate->setup().name == event.monitor) {
                monitor = candidate.get();
            }
        }
        const std::string who =
            event.monitor + " (instance " + std::to_string(event.instance) + ", pid " + std::to_string(event.pid) + ")";
        // A monitor that wrote its exit line but did not end within the grace period was killed;
        // it fails without being matched to a fault.
        if (event.hung) {
            Fail(who + " did not end within " + std::to_string(SupervisedMonitor::kExitGrace.count()) +
                     " s of its exit line; killed",
                 Tail(event.lines));
            return;
        }
        // An orderly exit needs the exit line and status 0; anything else fails regardless of
        // faults.
        if (!event.exit_line || !event.status.exited || event.status.code != 0) {
            Fail(who + " ended with " + test_support::Describe(event.status) +
                     (event.exit_line ? "" : " without its exit line"),
                 Tail(event.lines));
            return;
        }
        // The monitor's own detection time is preferred; the time the harness saw the exit is used
        // only when detected_ms is negative.
        const long long at = event.detected_ms >= 0 ? event.detected_ms : event.seen_ms;
        Service_slot* slot = slot_of(*monitor, at);
        if (slot == nullptr) {
            ++m_false_exits;
            Fail(who + " exited without a fault (a false exit)", Tail(event.lines));
            return;
        }
        auto pending = slot->pending.find(event.monitor);
        // Only the first exit of a still-pending monitor while the fault is in place counts as its
        // detection. Example: injected at 10 000 ms and reported at 13 500 ms gives latency 3 500
        // ms, in time if that is at most rule_bound_ms + 2 000.
        if (slot->state == Service_slot::State::faulty && pending != slot->pending.end() && pending->second) {
            pending->second = false;
            Detection detection{slot->fault,
                                event.monitor,
                                at - slot->injected_ms,
                                event.last_success_ms >= 0 ? at - event.last_success_ms : -1,
                                BoundMs(monitor->setup()),
                                at - slot->injected_ms <= BoundMs(monitor->setup())};
            m_detections.push_back(detection);
            // The printed rule range starts at (2·retry + 1)·interval / 2; with retry 2 and
            // interval 500 that is 5 × 500 / 2 = 1 250 ms.
            Say("%s exited (status 0, exit line) %lld ms after the fault (bound %lld ms), %lld ms after its last "
                "success (rule: %lld..%lld ms)",
                who.c_str(), detection.latency_ms, detection.bound_ms, detection.since_success_ms,
                (2LL * monitor->setup().retry + 1) * monitor->setup().interval_ms / 2,
                monitor->setup().rule_bound_ms());
            if (!detection.in_time) {
                Fail(event.monitor + " detected '" + FaultName(slot->fault) + "' after " +
                         std::to_string(detection.latency_ms) + " ms, beyond its bound of " +
                         std::to_string(detection.bound_ms) + " ms",
                     Tail(event.lines));
            }
            return;
        }
        // Exits that a fault explains but that are not first detections (a restarted instance
        // meeting the same fault, or an exit before recovery) are counted but do not fail.
        ++m_exits_again;
        Say("%s exited again (status 0) while '%s' %s", who.c_str(), FaultName(slot->fault),
            slot->state == Service_slot::State::faulty ? "lasts" : "was just cleared, before it was healthy again");
    }

    // True when another slot that is faulty or recovering affects this monitor; then schedule does
    // not inject, so one exit is never explained by two faults.
    bool monitor_in_use(const SupervisedMonitor* monitor, const Service_slot& except) const {
        for (const auto& slot : m_slots) {
            if (&slot != &except && slot.state != Service_slot::State::healthy && slot.affects(monitor)) {
                return true;
            }
        }
        return false;
    }

    // Both ends are included; draws come from m_random, so a fixed seed gives the same sequence of
    // draws.
    int random_ms(int low, int high) { return std::uniform_int_distribution<int>(low, high)(m_random); }

    void schedule(Service_slot& slot, bool faults) {
        const auto now = Clock::now();
        switch (slot.state) {
            case Service_slot::State::healthy: {
                // A healthy slot injects only when faults are allowed, its pause is over, and each
                // affected monitor is healthy and not taken by another slot's fault; otherwise it
                // retries on the next turn.
                if (!faults || now < slot.next) {
                    return;
                }
                for (const auto* monitor : slot.affected) {
                    if (!monitor->Healthy() || monitor_in_use(monitor, slot)) {
                        return;
                    }
                }
                // Uniform pick among the slot's faults; for the storage slot random_ms(0, 1)
                // chooses between its two faults.
                const Fault fault =
                    slot.faults[static_cast<std::size_t>(random_ms(0, static_cast<int>(slot.faults.size()) - 1))];
                std::string error;
                // Taken before inject, so the time the injection itself takes counts toward the
                // detection latency.
                const long long at = SteadyNowMs();
                // An injection failure fails the run but does not stop it: the slot stays healthy
                // and tries again after kPauseMaxMs.
                if (!m_ecu.inject(fault, error)) {
                    Fail("injecting '" + std::string(FaultName(fault)) + "' failed: " + error);
                    slot.next = now + milliseconds(kPauseMaxMs);
                    return;
                }
                slot.state = Service_slot::State::faulty;
                slot.fault = fault;
                slot.injected_ms = at;
                slot.cleared_ms = -1;
                slot.clearing_set = false;
                // Earlier entries are dropped, so pending holds only this injection's monitors.
                slot.pending.clear();
                std::string names;
                for (const auto* monitor : slot.affected) {
                    slot.pending[monitor->setup().name] = true;
                    names += (names.empty() ? "" : ", ") + monitor->setup().name;
                }
                ++slot.injected_count[fault];
                ++m_injections;
                Say("inject: %s (to be detected by %s)", FaultName(fault), names.c_str());
                return;
            }
            case Service_slot::State::faulty: {
                bool open = false;
                for (auto& [name, pending] : slot.pending) {
                    if (!pending) {
                        continue;
                    }
                    const SupervisedMonitor* monitor = by_name(name);
                    // A monitor is called missed once the bound plus the line slack has passed:
                    // e.g. injected at 10 000 ms with a bound of 5 000 ms, it is missed after 16
                    // 000 ms. The miss is recorded with latency -1.
                    if (SteadyNowMs() > slot.injected_ms + BoundMs(monitor->setup()) + kLineSlackMs) {
                        pending = false;
                        m_detections.push_back({slot.fault, name, -1, -1, BoundMs(monitor->setup()), false});
                        Fail(name + " did not detect '" + FaultName(slot.fault) + "' within " +
                             std::to_string(BoundMs(monitor->setup())) + " ms");
                    } else {
                        open = true;
                    }
                }
                // The fault stays in place while any monitor may still report it.
                if (open) {
                    return;
                }
                if (!slot.clearing_set) {
                    slot.clearing_set = true;
                    // Holds the fault for a random 0..1500 ms more, so that restarted instances
                    // meet it too.
                    slot.next = now + milliseconds(random_ms(0, kExtraHoldMaxMs));
                    return;
                }
                if (now < slot.next) {
                    return;
                }
                std::string error;
                // Unlike an injection failure, a clearing failure ends the run, since the service
                // may be left in its fault.
                if (!m_ecu.clear(slot.fault, error)) {
                    Fail("clearing '" + std::string(FaultName(slot.fault)) + "' failed: " + error);
                    m_running = false;
                    return;
                }
                slot.cleared_ms = SteadyNowMs();
                slot.recovered.clear();
                slot.state = Service_slot::State::recovering;
                // From here `next` is the recovery deadline, kRecoveryBound after the clearing.
                slot.next = now + kRecoveryBound;
                Say("clear: %s", FaultName(slot.fault));
                return;
            }
            case Service_slot::State::recovering: {
                // A monitor joins `recovered` once it is seen healthy and is never removed, even
                // if it exits again later.
                for (const auto* monitor : slot.affected) {
                    if (monitor->Healthy()) {
                        slot.recovered.insert(monitor);
                    }
                }
                // Either way the slot returns to healthy with a random pause. A recovery past the
                // deadline fails the run but does not stop it.
                const bool back = slot.recovered.size() == slot.affected.size();
                if (back) {
                    Say("%s back: its monitors healthy %lld ms after the clearing", slot.name.c_str(),
                        SteadyNowMs() - slot.cleared_ms);
                } else if (now > slot.next) {
                    std::string names;
                    for (const auto* monitor : slot.affected) {
                        if (slot.recovered.count(monitor) == 0) {
                            names += " " + monitor->setup().name;
                        }
                    }
                    Fail("after '" + std::string(FaultName(slot.fault)) + "' was cleared," + names +
                         " not healthy again within " + std::to_string(kRecoveryBound.count()) + " s");
                } else {
                    return;
                }
                slot.state = Service_slot::State::healthy;
                slot.next = now + milliseconds(random_ms(kPauseMinMs, kPauseMaxMs));
                return;
            }
        }
    }

    // Returns nullptr when no monitor has that name; the names in `pending` come from the slot's
    // affected monitors.
    const SupervisedMonitor* by_name(const std::string& name) const {
        for (const auto& monitor : m_ecu.monitors()) {
            if (monitor->setup().name == name) {
                return monitor.get();
            }
        }
        return nullptr;
    }

    // No fault, every monitor healthy, and no more vantreld children than
    // processes that log through it (a child ends after its client).
    bool quiet() {
        // All slots must be healthy, every monitor healthy, and vantreld must have no more
        // children than there are log clients.
        for (const auto& slot : m_slots) {
            if (slot.state != Service_slot::State::healthy) {
                return false;
            }
        }
        for (const auto& monitor : m_ecu.monitors()) {
            if (!monitor->Healthy()) {
                return false;
            }
        }
        return test_support::ChildrenOf(m_ecu.vantreld_pid()).size() <= m_ecu.log_clients().size();
    }

    // Lets the running faults end, waits until the system is quiet and then
    // samples every process of the platform.
    void checkpoint() {
        // Waits with step(false): running faults still move to clearing and recovery, but nothing
        // new is injected. Not being quiet within kSettleBound fails and ends the run.
        const auto deadline = Clock::now() + kSettleBound;
        while (m_running && !quiet()) {
            if (Clock::now() > deadline) {
                Fail("checkpoint " + std::to_string(m_checkpoint + 1) + ": the system was not quiet within " +
                     std::to_string(kSettleBound.count()) +
                     " s (vantreld children: " + std::to_string(test_support::ChildrenOf(m_ecu.vantreld_pid()).size()) +
                     ", processes logging through it: " + std::to_string(m_ecu.log_clients().size()) + ")");
                m_running = false;
                return;
            }
            step(false);
            std::this_thread::sleep_for(20ms);
        }
        if (!m_running) {
            return;
        }
        // Counted only once the system is quiet, so a checkpoint that timed out leaves
        // m_checkpoint unchanged.
        ++m_checkpoint;
        const auto children = test_support::ChildrenOf(m_ecu.vantreld_pid());
        const auto clients = m_ecu.log_clients();
        // The pid sets per checkpoint feed relay_children, which compares the first and last
        // checkpoint.
        m_relay_children[m_checkpoint] = std::set<pid_t>(children.begin(), children.end());
        m_relay_clients[m_checkpoint] = std::set<pid_t>(clients.begin(), clients.end());
        // Each of the 5 samples reads VmRSS and open descriptors of every platform process and
        // monitor; between samples, 500 ms of step(false) keeps exits and restarts handled.
        for (int sample = 0; sample < kSamplesPerCheckpoint; ++sample) {
            std::vector<std::pair<std::string, pid_t>> processes{
                {"dlt-daemon", m_ecu.dlt().daemon_pid()},
                {"vantreld", m_ecu.vantreld_pid()},
                {"vantreld child (sender)", m_ecu.sender_child_pid()},
                {"soak_sender", m_ecu.sender_pid()},
                {"comrouterd", m_ecu.router_pid()},
                {"ucm_service", m_ecu.ucm_pid()},
                {"dm_service", m_ecu.dm_pid()},
            };
            for (const auto& monitor : m_ecu.monitors()) {
                processes.emplace_back(monitor->setup().name, monitor->pid());
            }
            for (const auto& [label, pid] : processes) {
                // A pid that changed between samples (a monitor restarted while sampling) starts a
                // new instance, so its numbers are never mixed with the old ones.
                auto& instance = m_instances[label + "#" + std::to_string(pid)];
                instance.label = label;
                instance.pid = pid;
                instance.samples[m_checkpoint].push_back(
                    {test_support::StatusValue(pid, "VmRSS"), test_support::OpenDescriptors(pid)});
                instance.when[m_checkpoint] = Clock::now();
            }
            const auto until = Clock::now() + kSamplePause;
            while (Clock::now() < until) {
                step(false);
                std::this_thread::sleep_for(20ms);
            }
        }
        // Lists the slots resting in the coming interval, judged with the new m_checkpoint.
        std::string resting_now;
        for (const auto& slot : m_slots) {
            if (resting(slot)) {
                resting_now += (resting_now.empty() ? "; resting until a later checkpoint: " : ", ") + slot.name;
            }
        }
        Say("checkpoint %d: no fault, every monitor healthy, vantreld serving %zu of %zu processes that log; "
            "sampled %d times%s",
            m_checkpoint, children.size(), clients.size(), kSamplesPerCheckpoint, resting_now.c_str());
    }

    // ------------------------------------------------------------ records

    void check_records() {
        // A sender that did not stop cleanly leaves nothing to compare against, so the record
        // check fails and is skipped.
        std::string error;
        const long long sent = m_ecu.stop_sender(error);
        if (sent < 0) {
            Fail(error);
            return;
        }
        m_sent = sent;
        std::vector<test_support::Record> records;
        auto arrived = [&](const std::vector<test_support::Record>& all) {
            // Waits up to 15 s for the record numbered sent − 1 ("seq N " at the start of the
            // first string); with sent == 0 the condition holds at once.
            const std::string last = "seq " + std::to_string(sent - 1) + " ";
            return sent == 0 || std::any_of(all.begin(), all.end(), [&](const test_support::Record& record) {
                       return record.app_id == "SOAK" && record.FirstString().rfind(last, 0) == 0;
                   });
        };
        m_ecu.dlt().WaitFor(arrived, std::chrono::duration_cast<milliseconds>(kRecordsArrival), &records);

        // Steady clock to realtime, for the relay's latency.
        const auto real_now =
            std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
        // Converts the sender's steady-clock send times to realtime to compare them with the
        // daemon's storage times. Example: realtime 1 700 000 000 000 ms and steady 50 000 ms give
        // an offset of 1 699 999 950 000.
        const long long offset = real_now - SteadyNowMs();
        std::vector<char> seen(static_cast<std::size_t>(sent), 0);
        long long previous = -1;
        std::vector<long long> latencies;
        for (const auto& record : records) {
            // Records of other applications are counted per application, and lines of the form
            // "Process ...: exit." are counted as exit lines; records whose arguments are not
            // complete are not counted.
            if (record.app_id != "SOAK") {
                if (record.arguments_complete) {
                    ++m_records_by_app[record.app_id];
                    const std::string text = record.FirstString();
                    if (text.find(": exit.") != std::string::npos && text.rfind("Process ", 0) == 0) {
                        ++m_exit_lines_in_dlt;
                    }
                }
                continue;
            }
            long long number = -1;
            long long sent_ms = -1;
            // A SOAK record is used only if it parses as "seq N T" with 0 ≤ N < sent; anything
            // else is ignored.
            if (std::sscanf(record.FirstString().c_str(), "seq %lld %lld", &number, &sent_ms) != 2 || number < 0 ||
                number >= sent) {
                continue;
            }
            auto& mark = seen[static_cast<std::size_t>(number)];
            // A number seen twice counts as a duplicate, and a number below the one before counts
            // as out of order; both still count as received.
            if (mark != 0) {
                ++m_duplicates;
            }
            mark = 1;
            if (number < previous) {
                ++m_out_of_order;
            }
            previous = number;
            ++m_received;
            // Storage time in ms, e.g. 1 000 s and 250 000 µs give 1 000 250 ms; the latency is
            // that time minus the send time on the realtime scale.
            const long long stored = record.stored_seconds * 1000LL + record.stored_microseconds / 1000;
            latencies.push_back(stored - (sent_ms + offset));
        }
        std::vector<long long> missing;
        for (long long n = 0; n < sent; ++n) {
            if (seen[static_cast<std::size_t>(n)] == 0) {
                missing.push_back(n);
            }
        }
        m_missing = static_cast<long long>(missing.size());
        std::sort(latencies.begin(), latencies.end());
        if (!latencies.empty()) {
            // With an even count this is the upper of the two middle values.
            m_latency_median = latencies[latencies.size() / 2];
            m_latency_max = latencies.back();
        }
        m_overflow = dlt_overflow();
        Say("records: sent %lld, received %lld, missing %lld, duplicated %lld, out of order %lld", sent, m_received,
            m_missing, m_duplicates, m_out_of_order);
        // Missing or duplicated records fail the run only when neither vantreld nor the daemon
        // reported an overflow; otherwise they are reported with the overflow line.
        if (m_missing > 0 || m_duplicates > 0) {
            std::string first;
            for (std::size_t i = 0; i < missing.size() && i < 10; ++i) {
                first += " " + std::to_string(missing[i]);
            }
            const std::string what = "records through vantreld: " + std::to_string(m_missing) + " of " +
                                     std::to_string(sent) + " missing (first:" + first + "), " +
                                     std::to_string(m_duplicates) + " duplicated";
            if (m_overflow.empty()) {
                Fail(what + ", while the DLT daemon kept up");
            } else {
                Say("%s; the DLT side did not keep up: %s", what.c_str(), m_overflow.c_str());
            }
        }
    }

    // What the DLT side reported about records it could not take, or empty:
    // libdlt in a vantreld child ("... messages discarded!", "Buffer full")
    // or the dlt-daemon towards its client.
    std::string dlt_overflow() const {
        // vantreld's lines are searched first, then the daemon output, for each text in turn; the
        // first match is returned.
        for (const auto& line : m_ecu.vantreld_lines()) {
            if (line.find("discarded") != std::string::npos || line.find("Buffer full") != std::string::npos) {
                return "vantreld: " + line;
            }
        }
        const std::string daemon = m_ecu.dlt().DaemonOutput();
        for (const char* text : {"discarded", "Buffer is full", "buffer full"}) {
            const auto at = daemon.find(text);
            if (at != std::string::npos) {
                // Cuts out the whole line around the match. On the first line rfind gives npos, so
                // the start is 0 and end − npos − 1 wraps to `end`, the correct length; without a
                // following newline the length is npos, which runs to the end.
                const auto begin = daemon.rfind('\n', at);
                const auto end = daemon.find('\n', at);
                return "dlt-daemon: " + daemon.substr(begin == std::string::npos ? 0 : begin + 1,
                                                      end == std::string::npos ? std::string::npos : end - begin - 1);
            }
        }
        return "";
    }

    // ------------------------------------------------------------ summary

    void summary() {
        std::printf("\n=== soak summary (seed %u, %d s, %d checkpoints)\n", m_options.seed, m_options.seconds,
                    m_checkpoint);
        std::printf("\ninjections: %d\n", m_injections);
        for (const auto& slot : m_slots) {
            int total = 0;
            std::string kinds;
            // Per slot, the total and the count of each fault kind, from injected_count.
            for (const auto& [fault, count] : slot.injected_count) {
                total += count;
                kinds += std::string(kinds.empty() ? "" : ", ") + FaultName(fault) + " " + std::to_string(count);
            }
            std::printf("  %-22s %3d  (%s)\n", slot.name.c_str(), total, kinds.c_str());
        }

        std::printf(
            "\ndetection latency after the fault, ms (bound = (retry + 2.5) x interval + the check's wait "
            "+ %lld ms margin)\n",
            kDetectionMarginMs);
        std::printf("  %-16s %4s %7s %7s %7s %7s   %s\n", "monitor", "n", "min", "median", "max", "bound",
                    "since last success: min..max");
        // Per monitor: misses (latency -1) are counted apart from the latencies; the median is the
        // upper middle value. A monitor with no detections prints dashes and MISSED if it missed
        // any.
        for (const auto& monitor : m_ecu.monitors()) {
            std::vector<long long> latencies;
            std::vector<long long> since;
            int missed = 0;
            for (const auto& detection : m_detections) {
                if (detection.monitor != monitor->setup().name) {
                    continue;
                }
                if (detection.latency_ms < 0) {
                    ++missed;
                    continue;
                }
                latencies.push_back(detection.latency_ms);
                if (detection.since_success_ms >= 0) {
                    since.push_back(detection.since_success_ms);
                }
            }
            std::sort(latencies.begin(), latencies.end());
            std::sort(since.begin(), since.end());
            if (latencies.empty()) {
                std::printf("  %-16s %4d %7s %7s %7s %7lld%s\n", monitor->setup().name.c_str(), 0, "-", "-", "-",
                            BoundMs(monitor->setup()), missed > 0 ? "   MISSED" : "");
                continue;
            }
            std::printf("  %-16s %4zu %7lld %7lld %7lld %7lld   %lld..%lld%s\n", monitor->setup().name.c_str(),
                        latencies.size(), latencies.front(), latencies[latencies.size() / 2], latencies.back(),
                        BoundMs(monitor->setup()), since.empty() ? -1 : since.front(),
                        since.empty() ? -1 : since.back(),
                        missed > 0 ? ("   " + std::to_string(missed) + " MISSED").c_str() : "");
        }

        std::printf("\nexits: %d (detections %zu, again during or just after a fault %d, false %d)\n", m_exits,
                    m_detections.size(), m_exits_again, m_false_exits);
        std::printf("restarts:");
        for (const auto& monitor : m_ecu.monitors()) {
            std::printf(" %s %d;", monitor->setup().name.c_str(), monitor->restarts());
        }
        // Sum over all monitors of their dropped_notices counts.
        long dropped = 0;
        for (const auto& monitor : m_ecu.monitors()) {
            dropped += monitor->dropped_notices();
        }
        std::printf("\nara::log \"log messages dropped\" notices of the monitors: %ld\n", dropped);

        std::printf(
            "\nrecords of soak_sender (%u/s) through vantreld: sent %lld, received %lld, missing %lld, "
            "duplicated %lld, out of order %lld; relay latency median %lld ms, max %lld ms\n",
            m_options.sender_rate, m_sent, m_received, m_missing, m_duplicates, m_out_of_order, m_latency_median,
            m_latency_max);
        std::printf("DLT side overflow reported: %s\n", m_overflow.empty() ? "none" : m_overflow.c_str());
        std::printf("monitor records in DLT:");
        for (const auto& [app, count] : m_records_by_app) {
            std::printf(" %s %ld;", app.c_str(), count);
        }
        std::printf(" exit lines %ld of %d exits\n", m_exit_lines_in_dlt, m_exits);
        // Example: 3 CPU seconds over a 60 s span print 5.0 %; nothing is printed if either
        // CpuSeconds reading was negative.
        const double span = std::chrono::duration<double>(m_dlt_cpu_to - m_dlt_cpu_from).count();
        if (span > 0 && m_dlt_cpu_start >= 0 && m_dlt_cpu_end >= 0) {
            std::printf("dlt-daemon CPU: %.1f %% of one core\n", 100.0 * (m_dlt_cpu_end - m_dlt_cpu_start) / span);
        }

        resources();

        std::printf("\n");
        // The verdict depends only on g_failures, which also includes the failures from
        // resources() just above.
        if (g_failures.empty()) {
            std::printf("soak: PASSED\n");
        } else {
            std::printf("soak: FAILED (%zu)\n", g_failures.size());
            for (const auto& failure : g_failures) {
                std::printf("  - %s\n", failure.c_str());
            }
        }
    }

    // An instance is compared only if it was seen at two checkpoints at least kMinCompareSpan
    // apart; pids of -1 (processes down when sampled) are skipped. Example: RSS 10 240 → 10 800
    // KiB is +560 > 512, so GREW when RSS is judged.
    void resources() {
        std::printf(
            "\nresources, first vs last checkpoint of each instance (least of %d samples; margins: RSS +%ld "
            "KiB, descriptors +%ld)\n",
            kSamplesPerCheckpoint, kRssMarginKiB, kFdMargin);
        if (!kJudgeRss) {
            std::printf("  (a sanitizer build: RSS is shown, not judged)\n");
        }
        std::printf("  %-24s %7s %6s %9s %9s %6s %5s %5s %6s  %s\n", "process", "pid", "span s", "RSS KiB", "last",
                    "diff", "fds", "last", "diff", "");
        std::map<std::string, int> not_compared;
        for (const auto& [key, instance] : m_instances) {
            if (instance.pid <= 0) {
                continue;
            }
            // samples is ordered by checkpoint index, so begin and rbegin give the instance's
            // first and last checkpoint.
            const int first = instance.samples.begin()->first;
            const int last = instance.samples.rbegin()->first;
            const auto span = instance.when.at(last) - instance.when.at(first);
            if (first == last || span < kMinCompareSpan) {
                ++not_compared[instance.label];
                continue;
            }
            const long rss_first = MinOf(instance.samples.at(first), &Usage::rss_kib);
            const long rss_last = MinOf(instance.samples.at(last), &Usage::rss_kib);
            const long fds_first = MinOf(instance.samples.at(first), &Usage::fds);
            const long fds_last = MinOf(instance.samples.at(last), &Usage::fds);
            const bool grew = (kJudgeRss && rss_last - rss_first > kRssMarginKiB) || fds_last - fds_first > kFdMargin;
            std::printf("  %-24s %7d %6.0f %9ld %9ld %+6ld %5ld %5ld %+6ld  %s\n", instance.label.c_str(), instance.pid,
                        std::chrono::duration<double>(span).count(), rss_first, rss_last, rss_last - rss_first,
                        fds_first, fds_last, fds_last - fds_first, grew ? "GREW" : "ok");
            if (grew) {
                Fail(instance.label + " (pid " + std::to_string(instance.pid) + ") grew: RSS " +
                     std::to_string(rss_first) + " -> " + std::to_string(rss_last) + " KiB, descriptors " +
                     std::to_string(fds_first) + " -> " + std::to_string(fds_last));
            }
        }
        // Labels whose instances were all too short-lived are listed with a count, with no
        // verdict.
        for (const auto& [label, count] : not_compared) {
            std::printf("  %-24s %d instance(s), none seen at two checkpoints %lld s apart (restarted)\n",
                        label.c_str(), count, static_cast<long long>(kMinCompareSpan.count()));
        }
        relay_children();
    }

    // A vantreld child ends once its client has gone: no more children can
    // live from the first checkpoint to the last than clients did.
    void relay_children() {
        // Counts the pids present in both the first and the last set. Example: 8 children and 7
        // clients that lived through both checkpoints means 1 child outlived its client, which
        // fails.
        if (m_relay_children.size() < 2) {
            return;
        }
        auto persisting = [](const std::map<int, std::set<pid_t>>& sets) {
            const auto& first = sets.begin()->second;
            const auto& last = sets.rbegin()->second;
            return std::count_if(first.begin(), first.end(), [&](pid_t pid) { return last.count(pid) != 0; });
        };
        const long children = persisting(m_relay_children);
        const long clients = persisting(m_relay_clients);
        std::printf(
            "  vantreld children that lived from the first checkpoint to the last: %ld; processes logging "
            "through it that did: %ld\n",
            children, clients);
        if (children > clients) {
            Fail("vantreld: " + std::to_string(children - clients) + " children outlived their clients");
        }
    }

    // A reference: the Options passed in must outlive the Soak object, as main's local does.
    const Options& m_options;
    Ecu& m_ecu;
    // Seeded with options.seed, so a given seed gives the same sequence of fault picks and pauses,
    // though how many draws happen depends on timing.
    std::mt19937 m_random;
    std::vector<Service_slot> m_slots;
    // Cleared by a fatal failure; run, checkpoint and the settle loops stop on it.
    bool m_running = true;
    bool m_rests = false;
    // Number of completed checkpoints, also the key of the per-checkpoint maps and the input of
    // resting().
    int m_checkpoint = 0;
    std::map<std::string, Instance_samples> m_instances;
    std::map<int, std::set<pid_t>> m_relay_children;
    std::map<int, std::set<pid_t>> m_relay_clients;
    std::vector<Detection> m_detections;
    std::set<pid_t> m_stalled;
    std::set<std::string> m_sanitized;
    int m_injections = 0;
    int m_exits = 0;
    int m_exits_again = 0;
    int m_false_exits = 0;
    long long m_sent = 0;
    long long m_received = 0;
    long long m_missing = 0;
    long long m_duplicates = 0;
    long long m_out_of_order = 0;
    // Stay -1 in the summary when no SOAK record arrived.
    long long m_latency_median = -1;
    long long m_latency_max = -1;
    std::string m_overflow;
    std::map<std::string, long> m_records_by_app;
    long m_exit_lines_in_dlt = 0;
    double m_dlt_cpu_start = -1;
    double m_dlt_cpu_end = -1;
    Clock::time_point m_dlt_cpu_from{};
    Clock::time_point m_dlt_cpu_to{};
};

// Every monitor gets kRetry and kInterval; tessary's retry is then raised to kTessaryRetry.
std::vector<MonitorSetup> MonitorSetups() {
    auto setups = ecu::EcuMonitors(kRetry, kInterval);
    for (auto& setup : setups) {
        if (setup.program == ecu::kTessary.path) {
            setup.retry = kTessaryRetry;
        }
    }
    return setups;
}

// std::atoi gives 0 for non-numeric text, which the final check (at least 30 s) rejects; a rate of
// 0 and leftover positional arguments are rejected too.
bool ParseOptions(int argc, char* argv[], Options& options) {
    for (int option; (option = getopt(argc, argv, "s:r:m:")) != -1;) {
        switch (option) {
            case 's':
                options.seconds = std::atoi(optarg);
                break;
            case 'r':
                options.seed = static_cast<unsigned>(std::strtoul(optarg, nullptr, 10));
                break;
            case 'm':
                options.sender_rate = static_cast<unsigned>(std::strtoul(optarg, nullptr, 10));
                break;
            default:
                return false;
        }
    }
    return optind == argc && options.seconds >= 30 && options.sender_rate > 0;
}

}  // namespace
}  // namespace soak

int main(int argc, char* argv[]) {
    using namespace soak;
    Options options;
    if (!ParseOptions(argc, argv, options)) {
        std::fprintf(stderr, "usage: soak [-s <seconds, at least 30>] [-r <seed>] [-m <sender records per second>]\n");
        return 2;
    }
    // Line buffering keeps stdout in order with the daemons' output even where printf is used
    // without an explicit flush.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    try {
        // vantreld's fixed paths and semaphores, private to this run; daemon
        // children whose parent is gone become ours, so nothing outlives it.
        test_support::EnterPrivateMounts();
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        // With SIGPIPE ignored, a write to a pipe whose reader is gone fails with EPIPE instead of
        // ending the harness.
        signal(SIGPIPE, SIG_IGN);

        // The load starts before the platform, so the platform starts up and runs with every core
        // busy.
        Load load;
        Say("soak: %d s, seed %u; %zu load processes (one per core, nice 0); monitors retry %u (tessary %u), "
            "interval %u ms; soak_sender %u records/s",
            options.seconds, options.seed, load.size(), kRetry, kTessaryRetry, kInterval, options.sender_rate);
        // Throws if any part of the platform does not come up; the catch below turns that into a
        // failure.
        Ecu ecu(options.sender_rate, MonitorSetups());
        Say("started: dlt-daemon %d, vantreld %d (sender's child %d), comrouterd %d, ucm_service %d, dm_service %d",
            ecu.dlt().daemon_pid(), ecu.vantreld_pid(), ecu.sender_child_pid(), ecu.router_pid(), ecu.ucm_pid(),
            ecu.dm_pid());
        for (const auto& monitor : ecu.monitors()) {
            Say("started: %s %u/%u ms (pid %d)", monitor->setup().name.c_str(), monitor->setup().retry,
                monitor->setup().interval_ms, monitor->pid());
        }
        Soak soak(options, ecu);
        soak.run();
        soak.finish();
    } catch (const std::exception& error) {
        // Any exception, from start-up or from the run itself, counts as one failure, so the exit
        // status is 1.
        Fail(std::string("the soak test could not run: ") + error.what());
        std::printf("soak: FAILED\n");
    }
    return g_failures.empty() ? 0 : 1;
}
