/*
 * Assembles a test ECU out of a logging stack, a set of services and supervised monitors, and
 * reports on all of them. The constructor passes the directory and dm arguments on to Services.
 * StartLogging runs the DLT start-signal program and then launches vantreld on the DLT pipe
 * directory, StartServices brings the services up, and StartMonitors adds each monitor with the
 * services' environment in front of its own. Poll gathers the exit events of every monitor,
 * StopMonitors ends them in two passes, and EndedUnexpectedly, LogClients and SanitizerReport
 * inspect the running processes.
 */
#include "ecu/ecu.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <utility>

#include "test_support/proc_stats.h"

namespace ecu {
namespace {

using namespace std::chrono_literals;

// Only the directory and the dm arguments are copied; every other Services option keeps its
// default.
Services::Options ServicesOptions(const EcuOptions& options) {
    Services::Options services;
    services.directory = options.directory;
    services.dm_args = options.dm_args;
    return services;
}

}  // namespace

// ServicesOptions reads the member m_options, not the moved-from parameter, so m_options must be
// initialised before m_services.
Ecu::Ecu(EcuOptions options) : m_options(std::move(options)), m_services(ServicesOptions(m_options)) {}

// Every monitor is stopped before the members go away, so none is left running or restarted; the
// names of failed monitors are dropped.
Ecu::~Ecu() { StopMonitors(); }

void Ecu::StartLogging() {
    const auto signalled = test_support::RunProgram(
        DLT_START_SIGNAL_PATH, {"-d", m_dlt.dir(), "-t", "20", "/dltsystemdaemonstarted", "/dltdaemonstarted"}, 30s);
    // The output is kept before the exit check, so it stays available even when the throw follows.
    m_start_signal_output = signalled.output;
    if (!signalled.ExitedWith(0)) {
        throw std::runtime_error("dlt_start_signal failed: " + signalled.output);
    }
    test_support::ProcessOptions options;
    options.args = m_options.vantreld_args;
    options.env = {{"DLT_PIPE_DIR", m_dlt.dir()}};
    m_vantreld = std::make_unique<test_support::Process>(VANTRELD_PATH, options);
    // vantreld counts as up only once it prints its ready line within 20 s; otherwise the
    // exception carries its last 20 output lines.
    if (!m_vantreld->WaitForLine("vantreld: ready", 20s)) {
        throw std::runtime_error("vantreld did not start:\n" + Tail(*m_vantreld, 20));
    }
}

void Ecu::StartServices() { m_services.StartAll(); }

void Ecu::StartMonitors(const std::vector<MonitorSetup>& setups) {
    for (const auto& setup : setups) {
        MonitorSetup with_environment = setup;
        const auto& services = m_services.environment();
        // The service variables go in front of the setup's own entries.
        with_environment.env.insert(with_environment.env.begin(), services.begin(), services.end());
        m_monitors.push_back(std::make_unique<SupervisedMonitor>(with_environment, m_options.restart_delay));
        m_monitors.back()->SetJournal(m_options.journal);
        m_monitors.back()->Start();
    }
}

std::vector<ExitEvent> Ecu::Poll() {
    std::vector<ExitEvent> events;
    for (auto& monitor : m_monitors) {
        for (auto& event : monitor->Poll()) {
            events.push_back(std::move(event));
        }
    }
    return events;
}

// All monitors are signalled first and only then awaited one by one, so their stops overlap. A
// monitor fails when it hung, died by a signal or exited non-zero; one without a process adds
// nothing.
std::vector<std::string> Ecu::StopMonitors(std::vector<ExitEvent>* ended) {
    for (auto& monitor : m_monitors) {
        monitor->RequestStop();
    }
    std::vector<std::string> failed;
    for (auto& monitor : m_monitors) {
        auto event = monitor->FinishStop();
        if (!event) {
            continue;
        }
        if (event->hung || !event->status.exited || event->status.code != 0) {
            failed.push_back(monitor->setup().name);
        }
        if (ended != nullptr) {
            ended->push_back(std::move(*event));
        }
    }
    return failed;
}

// Linear search by setup name: the first match wins, and nullptr means no such monitor.
SupervisedMonitor* Ecu::monitor(const std::string& name) {
    for (auto& monitor : m_monitors) {
        if (monitor->setup().name == name) {
            return monitor.get();
        }
    }
    return nullptr;
}

// The checks run in a fixed order and only the first ended process is reported; the empty string
// means none ended. Processes that were never started are skipped.
std::string Ecu::EndedUnexpectedly() {
    if (m_vantreld && !m_vantreld->Running()) {
        return "vantreld ended:\n" + Tail(*m_vantreld, 20);
    }
    if (auto* router = m_services.router(); router != nullptr && !router->Running()) {
        return "comrouterd ended:\n" + Tail(*router, 20);
    }
    if (auto* ucm = m_services.ucm(); ucm != nullptr && !ucm->process().Running()) {
        return "ucm_service ended:\n" + Tail(ucm->process(), 20);
    }
    if (auto* dm = m_services.dm(); dm != nullptr && !dm->process().Running()) {
        return "dm_service ended:\n" + Tail(dm->process(), 20);
    }
    // A negative VmRSS reading counts as ended.
    if (test_support::StatusValue(m_dlt.daemon_pid(), "VmRSS") < 0) {  // gone, or a zombie
        return "dlt-daemon ended:\n" + m_dlt.DaemonOutput();
    }
    return "";
}

std::vector<pid_t> Ecu::LogClients() {
    std::vector<pid_t> clients{m_services.router_pid(), m_services.ucm_pid(), m_services.dm_pid()};
    for (const auto& monitor : m_monitors) {
        clients.push_back(monitor->pid());
    }
    // A pid of -1 marks a service or monitor with no running process and is dropped.
    clients.erase(std::remove(clients.begin(), clients.end(), -1), clients.end());
    return clients;
}

std::string Ecu::SanitizerReport() {
    for (const char* name : {"vantreld", "ucm_service", "dm_service"}) {
        // vantreld's own lines are used once it has been started; otherwise the name goes through
        // Services::Output like the two services. The first matching line is returned.
        const auto lines =
            name == std::string("vantreld") && m_vantreld ? m_vantreld->Lines() : m_services.Output(name);
        for (const auto& line : lines) {
            if (IsSanitizerReport(line)) {
                return std::string(name) + ": " + line;
            }
        }
    }
    return "";
}

}  // namespace ecu
