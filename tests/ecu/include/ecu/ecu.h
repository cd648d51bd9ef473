// The whole supervised ECU on this machine: a private dlt-daemon (with
// dlt_start_signal), vantreld, the platform services (ecu/services.h), and
// the monitors, each restarted by the platform when it ends
// (ecu/monitor.h).  The soak test, the benchmarks and the show build on it.
//
// The caller must have entered a private mount namespace
// (test_support::EnterPrivateMounts, or the show's own): vantreld's socket,
// lock file and semaphores are at fixed paths.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ecu/monitor.h"
#include "ecu/services.h"
#include "test_support/dlt_daemon.h"
#include "test_support/process.h"

namespace ecu {

struct EcuOptions {
    // The services' files (socket, FIFOs, storage); empty: a temporary
    // directory.
    std::string directory;
    // vantreld's arguments, e.g. "-c" and a configuration file.
    std::vector<std::string> vantreld_args;
    std::vector<std::string> dm_args;
    // The platform's pause before it starts an ended monitor again.
    std::chrono::milliseconds restart_delay{100};
    // Receives the platform's lines about the monitors ("<name>: started,
    // pid <n>", "<name>: main process <n> exited, status=<n>", "<name>:
    // scheduled restart (Restart=always)").
    std::function<void(const std::string&)> journal;
};

class Ecu {
public:
    // Starts the DLT daemon and its reader; throws std::runtime_error when
    // it does not come up.  The rest starts in the platform's order with the
    // calls below, each of which waits until its part is up and throws
    // std::runtime_error when one does not come.
    explicit Ecu(EcuOptions options);
    ~Ecu();
    Ecu(const Ecu&) = delete;
    Ecu& operator=(const Ecu&) = delete;

    // dlt_start_signal, then vantreld: its handshake passes at once.
    void StartLogging();
    // comrouterd (after vantreld, so that its logging connects at once),
    // the stand-ins and the provisioned storage.
    void StartServices();
    // The monitors, with the services' environment added.
    void StartMonitors(const std::vector<MonitorSetup>& setups);

    // Polls every monitor (SupervisedMonitor::Poll); the ends seen.
    std::vector<ExitEvent> Poll();
    // Stops every monitor in order, all at once; the names of those that
    // did not stop with status 0.  How each ended goes to `ended` when given.
    std::vector<std::string> StopMonitors(std::vector<ExitEvent>* ended = nullptr);

    bool Inject(Fault fault, std::string& error, std::string* action = nullptr) {
        return m_services.Inject(fault, error, action);
    }
    bool Clear(Fault fault, std::string& error, std::string* action = nullptr) {
        return m_services.Clear(fault, error, action);
    }

    const test_support::DltDaemon& dlt() const { return m_dlt; }
    Services& services() { return m_services; }
    std::vector<std::unique_ptr<SupervisedMonitor>>& monitors() { return m_monitors; }
    // The monitor of that name, or null.
    SupervisedMonitor* monitor(const std::string& name);
    test_support::Process& vantreld() { return *m_vantreld; }
    pid_t vantreld_pid() const { return m_vantreld ? m_vantreld->pid() : -1; }
    // What dlt_start_signal wrote.
    const std::string& start_signal_output() const { return m_start_signal_output; }

    // A platform process that ended although no fault ended it, or empty.
    std::string EndedUnexpectedly();
    // Every process of the platform that logs through vantreld.
    std::vector<pid_t> LogClients();
    // The first sanitizer report of a platform process (in a sanitizer
    // build), or empty.
    std::string SanitizerReport();

private:
    EcuOptions m_options;
    test_support::DltDaemon m_dlt;
    std::string m_start_signal_output;
    std::unique_ptr<test_support::Process> m_vantreld;
    Services m_services;
    std::vector<std::unique_ptr<SupervisedMonitor>> m_monitors;
};

}  // namespace ecu
