// The whole supervised ECU on this machine, for the soak test: a private
// dlt-daemon (with dlt_start_signal), vantreld, comrouterd, the update- and
// diagnostic-manager stand-ins, a provisioned key-value storage, tessary on
// the three VMs, brelvin, quorrel and halvane, and a log client that sends
// numbered records through vantreld.  The faults of the services are injected
// and cleared here.
//
// The caller must have entered a private mount namespace
// (test_support::EnterPrivateMounts): vantreld's socket, lock file and
// semaphores are at fixed paths.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "supervised_monitor.h"
#include "test_support/dlt_daemon.h"
#include "test_support/process.h"
#include "test_support/router_fixture.h"
#include "test_support/standin_service.h"
#include "test_support/temp_dir.h"

namespace soak {

enum class Fault {
    ucm_silent,
    ucm_fail,
    ucm_stop_offer,
    dm_stop_offer,
    dm_kill,
    storage_changed,
    storage_removed,
    router_kill,
};

const char* FaultName(Fault fault);

class Ecu {
public:
    // Starts everything in the platform's order and waits until each part
    // is up; throws std::runtime_error when one does not come up.
    Ecu(unsigned sender_rate, const std::vector<Monitor_setup>& monitors);
    ~Ecu();
    Ecu(const Ecu&) = delete;
    Ecu& operator=(const Ecu&) = delete;

    // Injects or clears a fault; false (with the reason in `error`) when the
    // service did not do what it was told.
    bool inject(Fault fault, std::string& error);
    bool clear(Fault fault, std::string& error);

    std::vector<std::unique_ptr<Supervised_monitor>>& monitors() { return m_monitors; }
    const test_support::DltDaemon& dlt() const { return m_dlt; }
    pid_t vantreld_pid() const { return m_vantreld->pid(); }
    // The vantreld child that serves the sender.
    pid_t sender_child_pid() const { return m_sender_child; }
    pid_t sender_pid() const { return m_sender->pid(); }
    pid_t router_pid() { return m_router_up ? m_router->router().pid() : -1; }
    pid_t ucm_pid() { return m_ucm->process().pid(); }
    pid_t dm_pid() { return m_dm ? m_dm->process().pid() : -1; }

    // A platform process that ended although no fault ended it, or empty.
    std::string ended_unexpectedly();
    // Every process of the platform that logs through vantreld.
    std::vector<pid_t> log_clients();
    // The first sanitizer report of a platform process (in a sanitizer
    // build), or empty.
    std::string sanitizer_report();
    // vantreld's lines (its children share its standard error).
    std::vector<std::string> vantreld_lines() const { return m_vantreld->Lines(); }

    // Stops the sender; the number of records it sent, or -1 when it did not
    // report it (with its output in `error`).
    long long stop_sender(std::string& error);
    // Stops every monitor in order; the names of those that did not stop
    // with status 0.
    std::vector<std::string> stop_monitors();

private:
    std::unique_ptr<test_support::Service> start_dm();
    bool provision(const std::vector<std::string>& command, std::string& error, std::string* output = nullptr);

    test_support::DltDaemon m_dlt;
    std::unique_ptr<test_support::Process> m_vantreld;
    std::unique_ptr<test_support::Process> m_sender;
    pid_t m_sender_child = -1;
    // Started after vantreld, so that its logging connects at once.
    std::unique_ptr<test_support::RouterFixture> m_router;
    bool m_router_up = true;
    std::string m_ucm_fifo;
    std::string m_dm_fifo;
    std::unique_ptr<test_support::Service> m_ucm;
    std::unique_ptr<test_support::Service> m_dm;
    test_support::TempDir m_storage{"soak-per"};
    std::string m_changed_value;
    std::vector<std::unique_ptr<Supervised_monitor>> m_monitors;
};

}  // namespace soak
