// The show: the supervised ECU on one machine at work, step by step, each
// step checked against its evidence and bounded by a time-out.
//
//   demo <run directory>
//
// scripts/demo.sh runs it inside namespaces of its own (private /tmp,
// /var/run and /dev/shm, network, PID), with vantreld's configuration in
// <run directory>/vantrel.json.  The run's files (the DLT view, the
// platform's lines, every program's output) are written to that directory
// at the end.  Status 0 when every step happened, 1 when one did not, 130 or
// 143 when SIGINT or SIGTERM ended it.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ecu/ecu.h"
#include "ecu/monitor.h"
#include "ecu/services.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Written only by OnSignal and read by Run and CheckSignal; 0 means no signal has arrived,
// otherwise it holds the number of the last one.
volatile sig_atomic_t g_signal = 0;

// The handler only stores the number; the show reacts to it at the next CheckSignal, that is, at a
// step's start or at each round of Await.
void OnSignal(int signal_number) { g_signal = signal_number; }

// Thrown by Fail with the text for the "DEMO FAILED" line; Interrupted carries nothing, because
// g_signal already says what happened.
struct Failure {
    std::string what;
};
struct Interrupted {};

constexpr const char* kVantrelSocket = "/var/run/adaptive/ara_DLT/vantrel.sock";
// '|'-separated alternatives for HoldsAny, used by ViewShow to pick the lines that show a monitor
// started and checking.
constexpr const char* kHealthyLines = "Start monitoring|connected to|API Check succeeded|alive: true";

// A monitor's settings in the show: <retry> <interval in ms>.
constexpr unsigned kRetry = 2;
// Replaces kRetry in halvane's setup only; every other monitor keeps kRetry.
constexpr unsigned kHalvaneRetry = 1;
constexpr unsigned kInterval = 500;
// RestartSec= of the monitors' units.
constexpr auto kRestartDelay = 1s;

// Levels 1 to 6 map to names, and anything else prints as "level<n>": 5 gives "debug", and 0 or 9
// give "level0" or "level9".
std::string LevelName(int level) {
    static const char* const kNames[] = {"", "fatal", "error", "warn", "info", "debug", "verbose"};
    return level >= 1 && level <= 6 ? kNames[level] : "level" + std::to_string(level);
}

// Arguments are joined with single spaces. Booleans are printed through their uint field, so true
// prints as 1. Other kinds are skipped by continue, so they add no separator.
std::string Text(const test_support::Record& record) {
    std::string text;
    for (const auto& argument : record.arguments) {
        std::string part;
        switch (argument.kind) {
            case test_support::Argument::Kind::string:
                part = argument.text;
                break;
            case test_support::Argument::Kind::sint:
                part = std::to_string(argument.sint);
                break;
            case test_support::Argument::Kind::uint:
            case test_support::Argument::Kind::boolean:
                part = std::to_string(argument.uint);
                break;
            case test_support::Argument::Kind::floating:
                part = std::to_string(argument.floating);
                break;
            default:
                continue;
        }
        text += (text.empty() ? "" : " ") + part;
    }
    return text;
}

// One line of the DLT view: time, ECU, application, context, level, text.
std::string ViewLine(const test_support::Record& record) {
    // Local time of the stored seconds, plus milliseconds from the microseconds: 123456 µs gives
    // ".123".
    const std::time_t seconds = record.stored_seconds;
    std::tm local{};
    localtime_r(&seconds, &local);
    char time[32];
    std::snprintf(time, sizeof time, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                  record.stored_microseconds / 1000);
    // The same line goes to the screen, cut to 150 characters by PrintView, and in full to
    // dlt-view.txt.
    return std::string(time) + " " + record.ecu + " " + record.app_id + " " + record.context_id + " " +
           LevelName(record.message_info) + " " + Text(record);
}

// Whether the text holds one of the '|'-separated alternatives.
bool HoldsAny(const std::string& text, const std::string& alternatives) {
    // Each piece between '|' is searched for in turn. With "a|b" and text "xb", "a" misses, from
    // moves past the '|', and "b" matches. An empty piece, for example after a trailing '|',
    // matches any text.
    std::size_t from = 0;
    for (;;) {
        const auto end = alternatives.find('|', from);
        if (text.find(alternatives.substr(from, end == std::string::npos ? std::string::npos : end - from)) !=
            std::string::npos) {
            return true;
        }
        if (end == std::string::npos) {
            return false;
        }
        from = end + 1;
    }
}

// Used as the key that removes duplicates in ViewShow, so "retry 1" and "retry 2" count as one
// text.
std::string WithoutDigits(std::string text) {
    text.erase(std::remove_if(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c) != 0; }),
               text.end());
    return text;
}

class Show {
public:
    // m_start is time zero for ClockText, so step times count from the show's construction.
    explicit Show(std::string directory) : m_directory(std::move(directory)), m_start(Clock::now()) {}

    // A signal wins over a failure: with a signal, no report is printed and the status is 128 plus
    // the signal number (SIGINT 2 gives 130, SIGTERM 15 gives 143). With a failure, the status is
    // 1; otherwise it stays 0.
    int Run() {
        int status = 0;
        // Ctrl-C reaches every process of the group, so a step may fail
        // because of the signal: then the signal is what ended the show.
        std::string failed;
        try {
            Steps();
        } catch (const Failure& failure) {
            failed = failure.what;
        } catch (const Interrupted&) {
        } catch (const std::exception& error) {
            failed = error.what();
        }
        if (g_signal != 0) {
            std::printf("\ndemo: interrupted\n");
            status = 128 + g_signal;
        } else if (!failed.empty()) {
            // One line; the details are in the logs that follow.
            failed = failed.substr(0, failed.find('\n'));
            // A trailing colon is dropped: "x failed:\ndetails" becomes "x failed".
            if (failed.back() == ':') {
                failed.pop_back();
            }
            Report(failed);
            status = 1;
        }
        // The report and status lines are out before stopping the monitors, which can take a
        // while.
        std::fflush(stdout);
        if (m_ecu) {
            std::vector<ecu::ExitEvent> stopped;
            // The last exit events go through Ended, so the stopped instances' final lines reach
            // the logs written next.
            m_ecu->StopMonitors(&stopped);
            for (auto& event : stopped) {
                Ended(std::move(event));
            }
        }
        // The files are written on every outcome: passed, failed or interrupted.
        WriteFiles();
        return status;
    }

private:
    // ------------------------------------------------------------ output

    std::string ClockText() const {
        // 12345 ms gives "12.3 s"; the tenths are truncated, not rounded.
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - m_start).count();
        char text[32];
        std::snprintf(text, sizeof text, "%2lld.%lld s", static_cast<long long>(ms / 1000),
                      static_cast<long long>(ms % 1000 / 100));
        return text;
    }
    void Step(const std::string& title) {
        // Checked before counting, so no new step starts after a signal, and m_step stays the
        // number of the step that was running.
        CheckSignal();
        ++m_step;
        std::printf("\n=== [%s] %d. %s\n", ClockText().c_str(), m_step, title.c_str());
        std::fflush(stdout);
    }
    static void Note(const std::string& text) {
        std::printf("  %s\n", text.c_str());
        std::fflush(stdout);
    }
    static void Ok(const std::string& text) { Note("ok: " + text); }
    static void Quote(const std::vector<std::string>& lines) {
        for (const auto& line : lines) {
            Note("| " + line);
        }
    }
    // Never returns; the Failure unwinds to Run, which prints it with the current step number.
    [[noreturn]] static void Fail(const std::string& what) { throw Failure{what}; }

    static void CheckSignal() {
        if (g_signal != 0) {
            throw Interrupted{};
        }
    }

    // Each line is cut to 150 characters to keep the screen readable; the file keeps the full
    // lines.
    static void PrintView(const std::vector<test_support::Record>& records) {
        for (const auto& record : records) {
            Note("dlt      | " + ViewLine(record).substr(0, 150));
        }
    }

    // Prints the last 15 view records, the last 10 platform lines, and the last 5 lines of each
    // non-empty log, in that order.
    void Report(const std::string& what) {
        std::printf("\nDEMO FAILED in step %d: %s\n", m_step, what.c_str());
        std::printf("--- last lines of the DLT view:\n");
        const auto view = View();
        // With 15 records or fewer, all of them are shown.
        PrintView(std::vector<test_support::Record>(view.size() > 15 ? view.end() - 15 : view.begin(), view.end()));
        std::printf("--- platform (supervisor):\n");
        for (std::size_t i = m_journal.size() > 10 ? m_journal.size() - 10 : 0; i < m_journal.size(); ++i) {
            std::printf("  platform | %s\n", m_journal[i].c_str());
        }
        for (const auto& [name, lines] : Logs()) {
            if (lines.empty()) {
                continue;
            }
            std::printf("--- %s.log:\n", name.c_str());
            for (std::size_t i = lines.size() > 5 ? lines.size() - 5 : 0; i < lines.size(); ++i) {
                std::printf("  | %s\n", lines[i].c_str());
            }
        }
    }

    // Every program's output so far, by name: the services, vantreld, and
    // each monitor's instances one after the other.
    std::map<std::string, std::vector<std::string>> Logs() {
        // Empty until StartDlt has built the Ecu, so a failure before that reports no logs.
        std::map<std::string, std::vector<std::string>> logs;
        if (!m_ecu) {
            return logs;
        }
        logs["dlt_start_signal"] = Split(m_ecu->start_signal_output());
        // vantreld's output appears only once it has a pid.
        if (m_ecu->vantreld_pid() > 0) {
            logs["vantreld"] = m_ecu->vantreld().Lines();
        }
        for (const char* name : {"comrouterd", "ucm_service", "dm_service"}) {
            logs[name] = m_ecu->services().Output(name);
        }
        for (const auto& monitor : m_ecu->monitors()) {
            // A copy, not a reference: the current instance's lines are appended after the lines
            // of ended instances without changing m_ended_lines.
            auto lines = m_ended_lines[monitor->setup().name];
            if (const auto* process = monitor->process()) {
                const auto now = process->Lines();
                lines.insert(lines.end(), now.begin(), now.end());
            }
            logs[monitor->setup().name] = lines;
        }
        return logs;
    }

    // Empty text gives no lines. "a\n\nb" gives "a", "", "b"; a trailing newline adds no empty
    // last line, and trailing text without one is kept.
    static std::vector<std::string> Split(const std::string& text) {
        std::vector<std::string> lines;
        std::size_t from = 0;
        while (from < text.size()) {
            const auto end = text.find('\n', from);
            lines.push_back(text.substr(from, end == std::string::npos ? std::string::npos : end - from));
            from = end == std::string::npos ? text.size() : end + 1;
        }
        return lines;
    }

    void WriteFiles() {
        ::mkdir((m_directory + "/logs").c_str(), 0755);
        std::ofstream view(m_directory + "/dlt-view.txt");
        for (const auto& record : View()) {
            view << ViewLine(record) << "\n";
        }
        std::ofstream platform(m_directory + "/platform.log");
        for (const auto& line : m_journal) {
            platform << line << "\n";
        }
        for (const auto& [name, lines] : Logs()) {
            std::ofstream log(m_directory + "/logs/" + name + ".log");
            for (const auto& line : lines) {
                log << line << "\n";
            }
        }
    }

    // ------------------------------------------------------------ evidence

    // The log records of the DLT view, as the DLT daemon received them.
    std::vector<test_support::Record> View() const {
        // Only records whose message_type is 0 are kept. Marks are indices into this filtered
        // list, which is rebuilt from the records on each call.
        std::vector<test_support::Record> records;
        if (m_ecu) {
            for (auto& record : m_ecu->dlt().Records()) {
                if (record.message_type == 0) {
                    records.push_back(std::move(record));
                }
            }
        }
        return records;
    }
    // The mark is the view's length now, so ViewSince(mark, ...) sees only records that arrive
    // later.
    std::size_t ViewMark() const { return View().size(); }
    // Records of one application after `mark` whose text holds `text`.
    std::vector<test_support::Record> ViewSince(std::size_t mark, const std::string& app,
                                                const std::string& text = "") const {
        // The default empty text matches every record of the application.
        const auto view = View();
        std::vector<test_support::Record> found;
        for (std::size_t i = mark; i < view.size(); ++i) {
            if (view[i].app_id == app && Text(view[i]).find(text) != std::string::npos) {
                found.push_back(view[i]);
            }
        }
        return found;
    }
    bool ViewHas(std::size_t mark, const std::string& app, const std::string& text) const {
        return !ViewSince(mark, app, text).empty();
    }
    // Shows the records of one application after `mark` that hold one of
    // the alternatives, each text once whatever its numbers (the three
    // tessary instances log the same lines, retries differ in their count):
    // the last `lines`, or the first with `head`.
    void ViewShow(std::size_t mark, const std::string& app, const std::string& alternatives, std::size_t lines,
                  bool head = false) const {
        std::set<std::string> seen;
        std::vector<test_support::Record> shown;
        for (const auto& record : ViewSince(mark, app)) {
            const std::string text = Text(record);
            if (HoldsAny(ViewLine(record), alternatives) && seen.insert(WithoutDigits(text)).second) {
                shown.push_back(record);
            }
        }
        if (shown.size() > lines) {
            shown = head ? std::vector<test_support::Record>(shown.begin(), shown.begin() + static_cast<long>(lines))
                         : std::vector<test_support::Record>(shown.end() - static_cast<long>(lines), shown.end());
        }
        PrintView(shown);
    }
    // Lists the platform lines from mark onward that hold one of the alternatives.
    void PlatformShow(std::size_t mark, const std::string& alternatives) const {
        for (std::size_t i = mark; i < m_journal.size(); ++i) {
            if (HoldsAny(m_journal[i], alternatives)) {
                Note("platform | " + m_journal[i]);
            }
        }
    }

    // Collects the exit events of monitors that ended since the last poll.
    void Poll() {
        for (auto& event : m_ecu->Poll()) {
            Ended(std::move(event));
        }
    }
    // The lines go to the monitor's store for its log, and the event is kept for ExitOf.
    void Ended(ecu::ExitEvent event) {
        auto& kept = m_ended_lines[event.monitor];
        kept.insert(kept.end(), event.lines.begin(), event.lines.end());
        m_exits.push_back(std::move(event));
    }

    // Waits up to `seconds` for the condition, keeping the platform's
    // restarts going; fails the show otherwise.
    void Await(int seconds, const std::string& what, const std::function<bool()>& condition) {
        // Each round checks for a signal, polls the Ecu, and tests the condition before the clock,
        // so a condition met at the limit still passes. Rounds come every 100 ms, so 5 s is about
        // 50 rounds.
        const auto limit = Clock::now() + std::chrono::seconds(seconds);
        for (;;) {
            CheckSignal();
            if (m_ecu) {
                Poll();
            }
            if (condition()) {
                return;
            }
            if (Clock::now() >= limit) {
                Fail(what + ": not seen within " + std::to_string(seconds) + " s");
            }
            std::this_thread::sleep_for(100ms);
        }
    }

    // The logic_error reaches Run's std::exception branch, and its text becomes the failure line.
    ecu::SupervisedMonitor& Unit(const std::string& name) {
        auto* monitor = m_ecu->monitor(name);
        if (monitor == nullptr) {
            throw std::logic_error("no monitor " + name);
        }
        return *monitor;
    }
    // The unit's current instance has a successful check, and its
    // application's checks arrive in the DLT view after `mark`.
    bool Healthy(const std::string& name, std::size_t mark) {
        // Both parts are needed: a success of the current instance and its check line in the view
        // after mark.
        auto& unit = Unit(name);
        return unit.successes() > 0 &&
               ViewHas(mark, unit.setup().app_id, "API Check succeeded for " + unit.setup().container);
    }
    // Matching the pid as well keeps an exit of an earlier instance from counting for the one
    // being watched.
    const ecu::ExitEvent* ExitOf(const std::string& name, pid_t pid) const {
        for (const auto& event : m_exits) {
            if (event.monitor == name && event.pid == pid) {
                return &event;
            }
        }
        return nullptr;
    }

    // ------------------------------------------------------------ steps

    void Steps() {
        // The order matters: services need DLT running, and monitors need the services. Fault 4
        // uses the tessary units collected in StartMonitors.
        std::printf("The supervised ECU on one machine (private mount, network and PID namespaces; files in %s)\n",
                    m_directory.c_str());
        StartDlt();
        StartServices();
        StartMonitors();
        LevelChange();
        Step("Fault 1: the update manager stops answering");
        Fault(ecu::Fault::ucm_silent, {"brelvin"});
        Step("Fault 2: the diagnostic manager stops offering");
        Fault(ecu::Fault::dm_stop_offer, {"quorrel"});
        Step("Fault 3: the stored value changes");
        Fault(ecu::Fault::storage_changed, {"halvane"});
        Step("Fault 4: the communication daemon is killed");
        Fault(ecu::Fault::router_kill, m_tessary_units);
        Finish();
    }

    // m_ecu comes into being here; before this, View and Logs are empty and Run stops no monitors.
    void StartDlt() {
        Step("DLT: a private dlt-daemon, its start signal, vantreld");
        ecu::EcuOptions options;
        options.directory = m_directory;
        options.vantreld_args = {"-c", m_directory + "/vantrel.json"};
        options.dm_args = {"1"};
        options.restart_delay = kRestartDelay;
        // Every platform line reaches m_journal through this callback; the journal marks used in
        // Fault and Finish are indices into it.
        options.journal = [this](const std::string& line) { m_journal.push_back(line); };
        m_ecu.emplace(options);
        const auto started = Clock::now();
        m_ecu->StartLogging();
        // Only StartLogging is timed, before any waiting for the semaphore.
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
        struct stat info {};
        // vantreld reports its readiness first, then posts its semaphore.
        Await(5, "vantreld posting /vantreldaemonstarted",
              [&] { return ::stat("/dev/shm/sem.vantreldaemonstarted", &info) == 0; });
        // The path must exist and be a socket; anything else there fails the step.
        if (::stat(kVantrelSocket, &info) != 0 || !S_ISSOCK(info.st_mode)) {
            Fail(std::string("no socket at ") + kVantrelSocket);
        }
        Quote(Split(m_ecu->start_signal_output()));
        Quote(m_ecu->vantreld().Lines());
        Ok("handshake passed in " + std::to_string(took) + " ms; vantreld serves " + kVantrelSocket +
           ", posted /vantreldaemonstarted");
    }

    void StartServices() {
        Step("Platform services: comrouterd, ucm_service, dm_service, the provisioned key-value storage");
        auto& services = m_ecu->services();
        m_ecu->StartServices();
        // The value is compared as text against the decimal form of PERSISTENCY_REFERENCE_VALUE.
        const std::string stored = services.StoredValue();
        const std::string reference = std::to_string(PERSISTENCY_REFERENCE_VALUE);
        if (stored != reference) {
            Fail("the provisioned value is '" + stored + "', not " + reference);
        }
        for (const char* name : {"comrouterd", "ucm_service", "dm_service"}) {
            Quote(services.Output(name));
        }
        Note("| kvs-provision default -> " + ecu::Services::storage_name() + " " + ecu::Services::storage_key() +
             " = " + stored + " (uint32) in " + services.StorageDirectory());
    }

    void StartMonitors() {
        Step(
            "Monitors, each restarted by the platform when it ends: tessary on the three VMs, brelvin, quorrel, "
            "halvane");
        // The mark comes before the start, so only check lines of these instances make a monitor
        // healthy.
        const std::size_t mark = ViewMark();
        auto setups = ecu::EcuMonitors(kRetry, kInterval);
        for (auto& setup : setups) {
            if (setup.program == ecu::kHalvane.path) {
                setup.retry = kHalvaneRetry;
            }
            // Setups with a host are the tessary units; Fault 4 is injected for all of them.
            if (!setup.host.empty()) {
                m_tessary_units.push_back(setup.name);
            }
        }
        m_ecu->StartMonitors(setups);
        for (const auto& setup : setups) {
            // Each unit is waited for in turn, with up to 20 s each.
            Await(20, setup.name + " healthy", [&] { return Healthy(setup.name, mark); });
        }
        // Mark 0 shows every "started" line of the platform so far.
        PlatformShow(0, "started");
        for (const char* app : {"TSRY", "BRVN", "QRRL", "HLVN"}) {
            ViewShow(mark, app, kHealthyLines, 2);
        }
        for (const auto& name : m_tessary_units) {
            std::string subscribed;
            const std::string key = "Subscribe Event with instance id ";
            // A tessary that is waiting for its restart has no process.
            const auto* process = Unit(name).process();
            // Collects the text after the key from each line, space-separated; a unit without a
            // process gives an empty list.
            for (const auto& line : process != nullptr ? process->Lines() : std::vector<std::string>{}) {
                if (const auto at = line.find(key); at != std::string::npos) {
                    subscribed += (subscribed.empty() ? "" : " ") + line.substr(at + key.size());
                }
            }
            char text[512];
            // snprintf cuts the line to 511 characters.
            std::snprintf(text, sizeof text, "%-19s| subscribed to: %s", name.c_str(), subscribed.c_str());
            Note(text);
        }
        Ok("every monitor is alive and logs into DLT through vantreld under its application id (TSRY, BRVN, QRRL, "
           "HLVN)");
    }

    void LevelChange() {
        Step("A level change from DLT: dlt-control switches brelvin's debug lines on");
        // Precondition of the step: no debug lines from brelvin anywhere in the view before
        // dlt-control runs.
        if (ViewHas(0, "BRVN", "Cluster name:")) {
            Fail("brelvin logged debug lines before the level change");
        }
        const std::size_t mark = ViewMark();
        // An absent status means dlt-control did not end; a non-zero exit also fails the step.
        const auto status = m_ecu->dlt().RunControl({"-l", "5", "-a", "BRVN", "-c", "DFLT"});
        if (!status || !status->exited || status->code != 0) {
            Fail("dlt-control failed: " + (status ? test_support::Describe(*status) : std::string("did not end")));
        }
        Note("ctl      | dlt-control -l 5 -a BRVN -c DFLT ::1");
        Await(10, "brelvin's debug lines in the DLT view", [&] { return ViewHas(mark, "BRVN", "Cluster name: nav"); });
        Await(5, "brelvin's debug lines on its standard error", [&] {
            const auto* process = Unit("brelvin").process();
            return process != nullptr && process->FindLine("BRVN debug Cluster name").has_value();
        });
        std::vector<test_support::Record> debug;
        for (const auto& record : ViewSince(mark, "BRVN")) {
            // Level 5 is shown as "debug" by LevelName; at most the first two such records are
            // printed.
            if (record.message_info == 5 && debug.size() < 2) {
                debug.push_back(record);
            }
        }
        PrintView(debug);
        Ok("brelvin's debug lines arrive in DLT (and on its standard error) from the next check on");
    }

    // One fault: inject, see the exit line and status 0 of each watching
    // unit, restore the service, see the restart and the monitor alive again.
    void Fault(ecu::Fault fault, const std::vector<std::string>& units) {
        // The application and container come from the first unit, and the exit lines are counted
        // under that application for all units.
        const std::string app = Unit(units.front()).setup().app_id;
        const std::string container = Unit(units.front()).setup().container;
        const std::string exit_line = "Process " + container + ": exit.";
        std::map<std::string, pid_t> pid_before;
        for (const auto& unit : units) {
            // The pids are taken before injecting, so ExitOf and the restart check can tell the
            // old instance from the new.
            pid_before[unit] = Unit(unit).pid();
        }
        const std::size_t fault_mark = ViewMark();
        const std::size_t platform_mark = m_journal.size();
        // Kept for Finish, which therefore looks at the platform lines from the last fault onward.
        m_fault_platform_mark = platform_mark;
        const auto injected = Clock::now();
        std::string error;
        std::string action;
        if (!m_ecu->Inject(fault, error, &action)) {
            Fail(error);
        }
        Note("ctl      | " + action);
        for (const auto& unit : units) {
            Await(20, unit + " exiting after the fault", [&] { return ExitOf(unit, pid_before[unit]) != nullptr; });
        }
        // Measured after every unit's exit was seen, so it includes the waiting and the 100 ms
        // poll steps.
        const auto detected = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - injected).count();
        for (const auto& unit : units) {
            const auto* event = ExitOf(unit, pid_before[unit]);
            // The event is not null here, because the Await above saw it.
            if (!event->status.exited || event->status.code != 0) {
                Fail(unit + " ended with another status: " + test_support::Describe(event->status));
            }
            if (!event->exit_line) {
                Fail(unit + " ended without \"" + exit_line + "\"");
            }
        }
        Await(5, "\"" + exit_line + "\" in the DLT view (" + std::to_string(units.size()) + " times)",
              [&] { return ViewSince(fault_mark, app, exit_line).size() >= units.size(); });
        ViewShow(fault_mark, app, "failed|not available|exception|Transport|not equal|COM: |Did not receive|exit.", 4);
        PlatformShow(platform_mark, "exited");
        // The mark comes before Clear, so health is judged only on lines logged after the service
        // is back.
        const std::size_t restore_mark = ViewMark();
        Note("--- the service is restored:");
        if (!m_ecu->Clear(fault, error, &action)) {
            Fail(error);
        }
        Note("ctl      | " + action);
        for (const auto& unit : units) {
            Await(20, unit + " restarted by the platform", [&] {
                const pid_t pid = Unit(unit).pid();
                // A restart means a running process with a pid other than the one that exited.
                return pid > 0 && pid != pid_before[unit];
            });
        }
        for (const auto& unit : units) {
            Await(20, unit + " alive again", [&] { return Healthy(unit, restore_mark); });
        }
        PlatformShow(platform_mark, "scheduled restart|started");
        ViewShow(restore_mark, app, kHealthyLines, 3, true);
        std::string names;
        for (const auto& unit : units) {
            names += (names.empty() ? "" : " ") + unit;
        }
        Ok(names + ": exit line and status 0 " + std::to_string(detected) +
           " ms after the fault, restarted, alive again");
    }

    // A fresh mark, so each monitor must check successfully again at the end.
    void Finish() {
        Step("Every monitor healthy at the end");
        const std::size_t mark = ViewMark();
        for (const auto& monitor : m_ecu->monitors()) {
            const std::string name = monitor->setup().name;
            Await(20, name + " healthy", [&] { return Healthy(name, mark); });
        }
        // From the last fault, the comrouterd kill, onward: brelvin and quorrel lines there are
        // shown too.
        if (std::any_of(m_journal.begin() + static_cast<long>(m_fault_platform_mark), m_journal.end(),
                        [](const std::string& line) { return HoldsAny(line, "brelvin: main|quorrel: main"); })) {
            Note("brelvin and quorrel reach their services through comrouterd too; since it was killed:");
            PlatformShow(m_fault_platform_mark, "brelvin: |quorrel: ");
        }
        // Counted over the whole journal, covering every fault.
        const auto restarts = std::count_if(m_journal.begin(), m_journal.end(), [](const std::string& line) {
            return line.find("scheduled restart") != std::string::npos;
        });
        for (const auto& monitor : m_ecu->monitors()) {
            char text[256];
            std::snprintf(text, sizeof text, "%-20s run %d, pid %d, healthy", monitor->setup().name.c_str(),
                          monitor->instance(), monitor->pid());
            Note(text);
        }
        std::printf(
            "\nDEMO PASSED in %s: every step happened (%ld restarts by the platform; %zu lines in the DLT "
            "view)\n",
            ClockText().c_str(), static_cast<long>(restarts), View().size());
    }

    std::string m_directory;
    Clock::time_point m_start;
    // Incremented by Step; Report names it in "DEMO FAILED in step <n>".
    int m_step = 0;
    // Empty until StartDlt; Run, Logs and View check it before use.
    std::optional<ecu::Ecu> m_ecu;
    std::vector<std::string> m_journal;
    std::vector<ecu::ExitEvent> m_exits;
    // Lines of ended instances per monitor name, kept so the logs still hold them after a restart.
    std::map<std::string, std::vector<std::string>> m_ended_lines;
    std::vector<std::string> m_tessary_units;
    // Platform journal index at the last fault's injection; 0 until the first Fault.
    std::size_t m_fault_platform_mark = 0;
};

}  // namespace

int main(int argc, char* argv[]) {
    // A wrong argument count ends with status 2, before any signal handler is installed.
    if (argc != 2) {
        std::fprintf(stderr, "usage: demo <run directory>\n");
        return 2;
    }
    // Caught, not ignored: started as a background job, SIGINT comes ignored,
    // and what this starts must get the default actions.
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // A write to a closed pipe returns an error instead of killing the show with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    // Line buffering sends each line at once when stdout is a pipe; a reader waiting for a step's
    // line sees it without a delay.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    Show show(argv[1]);
    return show.Run();
}
