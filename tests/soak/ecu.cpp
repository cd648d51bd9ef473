/*
 * Starts and drives a supervised ECU for the soak test, then reports on its processes. The
 * constructor brings the parts up one at a time and throws at the first that does not come up: the
 * DLT start signal, vantreld, the sender and the vantreld child that serves it, the router, the
 * update- and diagnostic-manager services, the provisioned storage and then the monitors. inject
 * and clear turn each Fault into one action: a steering command to a service, a kill and restart,
 * or a kvs-provision call. A null m_dm and a false m_router_up mark processes that a fault has
 * ended; the pid accessors, ended_unexpectedly, log_clients and sanitizer_report all check these
 * two marks. clear for a fault is meant to follow inject for that same fault.
 */
#include "ecu.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "test_support/proc_stats.h"
#include "test_support/wait.h"

namespace soak {
namespace {

using namespace std::chrono_literals;

// Storage and key names come from build definitions; provisioning reads the key, overwrites it and
// deletes the storage through these two names.
constexpr const char* kStorage = PERSISTENCY_STORAGE_NAME;
constexpr const char* kKey = PERSISTENCY_KEY;

// Wraps the arguments and the optional environment into ProcessOptions and returns a Process the
// caller owns; env is empty unless given, as for the sender and vantreld here.
std::unique_ptr<test_support::Process> StartProgram(const std::string& path, std::vector<std::string> args,
                                                    std::vector<std::pair<std::string, std::string>> env = {}) {
    test_support::ProcessOptions options;
    options.args = std::move(args);
    options.env = std::move(env);
    return std::make_unique<test_support::Process>(path, options);
}

}  // namespace

// Text used in log and failure messages; each enumerator has its own case, and "?" is returned
// only for a value outside them.
const char* FaultName(Fault fault) {
    switch (fault) {
        case Fault::ucm_silent:
            return "update manager silent";
        case Fault::ucm_fail:
            return "update manager fails";
        case Fault::ucm_stop_offer:
            return "update manager stops offering";
        case Fault::dm_stop_offer:
            return "diagnostic manager stops offering";
        case Fault::dm_kill:
            return "diagnostic manager killed";
        case Fault::storage_changed:
            return "stored value changed";
        case Fault::storage_removed:
            return "storage removed";
        case Fault::router_kill:
            return "comrouterd killed";
    }
    return "?";
}

// If any step throws, ~Ecu does not run, so stop_monitors is not called; only the members built so
// far are destroyed, in reverse order of declaration.
Ecu::Ecu(unsigned sender_rate, const std::vector<Monitor_setup>& monitors) {
    // The DLT daemons' start signal, then the log relay.
    const auto signalled = test_support::RunProgram(
        DLT_START_SIGNAL_PATH, {"-d", m_dlt.dir(), "-t", "20", "/dltsystemdaemonstarted", "/dltdaemonstarted"},
        std::chrono::seconds(30));
    // The start-signal program must exit with 0 within 30 s; anything else, timeout included,
    // aborts with its output in the exception text.
    if (!signalled.ExitedWith(0)) {
        throw std::runtime_error("dlt_start_signal failed: " + signalled.output);
    }
    // vantreld is pointed at the private DLT daemon's directory through DLT_PIPE_DIR; construction
    // waits up to 20 s for its ready line.
    m_vantreld = StartProgram(VANTRELD_PATH, {}, {{"DLT_PIPE_DIR", m_dlt.dir()}});
    if (!m_vantreld->WaitForLine("vantreld: ready", 20s)) {
        throw std::runtime_error("vantreld did not start:\n" + Tail(*m_vantreld, 20));
    }

    // The sender first, so that vantreld's one child is the sender's.
    m_sender = StartProgram(SOAK_SENDER_PATH, {std::to_string(sender_rate)});
    // Both waits must succeed: the sender's registration line and exactly one vantreld child.
    // Nothing else logs through vantreld yet, so that one child belongs to the sender.
    if (!m_sender->WaitForLine("soak_sender: registered", 20s) ||
        !test_support::WaitUntil([&] { return test_support::ChildrenOf(m_vantreld->pid()).size() == 1; }, 20s)) {
        throw std::runtime_error("soak_sender did not connect:\n" + Tail(*m_sender, 20));
    }
    // The single child found by the wait above; the sampling code tracks this pid for the rest of
    // the run.
    m_sender_child = test_support::ChildrenOf(m_vantreld->pid()).front();

    // The services.
    m_router = std::make_unique<test_support::RouterFixture>();
    // Each service gets the FIFO path from its own FifoPath call; start_dm reuses m_dm_fifo, so a
    // restarted diagnostic manager gets the same path.
    m_ucm_fifo = m_router->FifoPath();
    m_dm_fifo = m_router->FifoPath();
    m_ucm = std::make_unique<test_support::Service>("ucm_service", UCM_SERVICE_PATH, m_ucm_fifo,
                                                    std::vector<std::string>{"nav:1.2.0", "maps:3.1"});
    // start_dm is also used by clear(dm_kill), so a restarted diagnostic manager gets the same
    // arguments and FIFO.
    m_dm = start_dm();
    std::string error;
    std::string reference;
    // Short-circuit order: "get" runs only after "default" succeeded, and `error` names whichever
    // step failed. The value read back is the reference for the changed-value fault.
    if (!provision({"default"}, error) || !provision({"get", kStorage, kKey}, error, &reference)) {
        throw std::runtime_error("kvs-provision failed: " + error);
    }
    // Flipping the lowest bit gives a value that always differs from the provisioned one, e.g. "7"
    // becomes "6". std::stoul throws std::invalid_argument when the output does not begin with a
    // number.
    m_changed_value = std::to_string(std::stoul(reference) ^ 1UL);

    // Each monitor gets a copy of its setup with ARA_PER_DIR set to the provisioned storage
    // directory; monitors start in the order of the given vector.
    for (const auto& setup : monitors) {
        Monitor_setup with_environment = setup;
        with_environment.env.emplace_back("ARA_PER_DIR", m_storage.path());
        m_monitors.push_back(std::make_unique<Supervised_monitor>(with_environment));
        m_monitors.back()->start();
    }
}

// Failures are dropped here; callers that need the names call stop_monitors themselves first.
// m_monitors is declared last, so the monitors are destroyed before the services and daemons.
Ecu::~Ecu() { stop_monitors(); }

// Uses m_dm_fifo, which the constructor must set before the first call.
std::unique_ptr<test_support::Service> Ecu::start_dm() {
    return std::make_unique<test_support::Service>("dm_service", DM_SERVICE_PATH, m_dm_fifo,
                                                   std::vector<std::string>{"3"});
}

// Runs kvs-provision as "-d <storage dir> <command...>" with a 20 s limit. `command` must not be
// empty, since the error text reads command.front(). `output` is written only on success.
bool Ecu::provision(const std::vector<std::string>& command, std::string& error, std::string* output) {
    std::vector<std::string> args{"-d", m_storage.path()};
    args.insert(args.end(), command.begin(), command.end());
    const auto result = test_support::RunProgram(KVS_PROVISION_PATH, args, std::chrono::seconds(20));
    if (!result.ExitedWith(0)) {
        error =
            "kvs-provision " + command.front() + ": " + test_support::Describe(result.status) + ": " + result.output;
        return false;
    }
    if (output != nullptr) {
        *output = result.output;
    }
    return true;
}

// For steered faults, Steer sends a command and waits for the service's acknowledgement text; the
// lambda turns a missing acknowledgement into the error text.
bool Ecu::inject(Fault fault, std::string& error) {
    auto steer = [&](test_support::Service& service, const std::string& command, const std::string& ack) {
        if (service.Steer(command, ack)) {
            return true;
        }
        error = service.name() + " did not acknowledge '" + command + "'";
        return false;
    };
    switch (fault) {
        case Fault::ucm_silent:
            return steer(*m_ucm, "silent", "silent");
        case Fault::ucm_fail:
            return steer(*m_ucm, "fail soak fault", "failing with 'soak fault'");
        case Fault::ucm_stop_offer:
            return steer(*m_ucm, "stop-offer", "offer stopped");
        case Fault::dm_stop_offer:
            return steer(*m_dm, "stop-offer", "offer stopped");
        case Fault::dm_kill:
            // SIGKILL, then up to 5 s for the exit. m_dm is reset whatever the wait returned, so
            // dm_pid gives -1 and the checks that use m_dm skip it until clear restarts it.
            m_dm->process().Signal(SIGKILL);
            m_dm->process().WaitForExit(5s);
            m_dm.reset();
            return true;
        case Fault::storage_changed:
            // Writes the bit-flipped reference value as a uint32 under the same storage and key.
            return provision({"set", kStorage, kKey, "uint32", m_changed_value}, error);
        case Fault::storage_removed:
            return provision({"delete", kStorage}, error);
        case Fault::router_kill:
            // Clearing m_router_up makes router_pid return -1 and stops ended_unexpectedly from
            // counting this kill as an unexpected end.
            m_router->KillRouter();
            m_router_up = false;
            return true;
    }
    // Reached only for a value outside the enumerators.
    return false;
}

// `x || (error = ..., false)` yields true when Steer succeeds; otherwise the comma expression
// stores the message and yields false. Exceptions from a restart or a steering call become the
// error text, and the result is false. The dm_stop_offer case dereferences m_dm, so m_dm must not
// be null when it runs.
bool Ecu::clear(Fault fault, std::string& error) {
    try {
        switch (fault) {
            case Fault::ucm_silent:
            case Fault::ucm_fail:
                return m_ucm->Steer("answer", "answering") || (error = "ucm_service did not answer again", false);
            case Fault::ucm_stop_offer:
                return m_ucm->Steer("offer", "offered") || (error = "ucm_service did not offer again", false);
            case Fault::dm_stop_offer:
                return m_dm->Steer("offer", "offered") || (error = "dm_service did not offer again", false);
            case Fault::dm_kill:
                m_dm = start_dm();
                return true;
            case Fault::storage_changed:
            case Fault::storage_removed:
                // Both storage faults are undone the same way: the storage is provisioned again
                // with its defaults.
                return provision({"default"}, error);
            case Fault::router_kill:
                m_router->StartRouter();
                m_router_up = true;
                return true;
        }
    } catch (const std::exception& failure) {
        error = failure.what();
    }
    return false;
}

// Checks run in a fixed order and only the first process found ended is reported. The router is
// checked only while it should be up, and the diagnostic manager only while m_dm exists.
// WaitForExit(0ms) polls without waiting.
std::string Ecu::ended_unexpectedly() {
    if (!m_vantreld->Running()) {
        return "vantreld ended:\n" + Tail(*m_vantreld, 20);
    }
    if (!m_sender->Running()) {
        return "soak_sender ended:\n" + Tail(*m_sender, 20);
    }
    if (m_router_up && m_router->router().WaitForExit(0ms)) {
        return "comrouterd ended";
    }
    if (!m_ucm->process().Running()) {
        return "ucm_service ended:\n" + Tail(m_ucm->process(), 20);
    }
    if (m_dm && !m_dm->process().Running()) {
        return "dm_service ended:\n" + Tail(m_dm->process(), 20);
    }
    if (test_support::StatusValue(m_dlt.daemon_pid(), "VmRSS") < 0) {  // gone, or a zombie
        return "dlt-daemon ended:\n" + m_dlt.DaemonOutput();
    }
    return "";
}

// Candidates are the sender, router, update manager, diagnostic manager and each monitor. Any -1
// pid is removed, such as a killed router or diagnostic manager. Example: with three monitors
// after dm_kill, 7 candidates give 6 pids.
std::vector<pid_t> Ecu::log_clients() {
    std::vector<pid_t> clients{m_sender->pid(), router_pid(), ucm_pid(), dm_pid()};
    for (const auto& monitor : m_monitors) {
        clients.push_back(monitor->pid());
    }
    clients.erase(std::remove(clients.begin(), clients.end(), -1), clients.end());
    return clients;
}

// Scans vantreld, the sender, the update manager and, when present, the diagnostic manager, in
// that order; the first matching line of the first process wins. The router and the monitors are
// not scanned here.
std::string Ecu::sanitizer_report() {
    std::vector<std::pair<std::string, test_support::Process*>> processes{
        {"vantreld", m_vantreld.get()}, {"soak_sender", m_sender.get()}, {"ucm_service", &m_ucm->process()}};
    if (m_dm) {
        processes.emplace_back("dm_service", &m_dm->process());
    }
    for (const auto& [name, process] : processes) {
        for (const auto& line : process->Lines()) {
            if (IsSanitizerReport(line)) {
                return name + ": " + line;
            }
        }
    }
    return "";
}

// Requires a clean exit (exited, code 0) within 10 s and a line starting "soak_sender: sent ". The
// count is parsed from the text after "sent ", e.g. "soak_sender: sent 1234" gives 1234;
// std::stoll throws if no number follows.
long long Ecu::stop_sender(std::string& error) {
    m_sender->Signal(SIGTERM);
    const auto status = m_sender->WaitForExit(10s);
    const auto line = m_sender->FindLine("soak_sender: sent ");
    if (!status || !status->exited || status->code != 0 || !line) {
        error = "soak_sender did not stop in order:\n" + Tail(*m_sender, 20);
        return -1;
    }
    const std::string text = m_sender->Lines().at(*line);
    return std::stoll(text.substr(text.find("sent ") + 5));
}

// Calls stop() on each monitor in vector order, continuing past failures, and returns the names of
// the monitors whose stop() returned false.
std::vector<std::string> Ecu::stop_monitors() {
    std::vector<std::string> failed;
    for (auto& monitor : m_monitors) {
        if (!monitor->stop()) {
            failed.push_back(monitor->setup().name);
        }
    }
    return failed;
}

}  // namespace soak
