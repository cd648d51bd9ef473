// The platform services that the monitors watch, started privately: the
// communication daemon, the update-manager and diagnostic-manager stand-ins
// and the provisioned key-value storage, with their files in one directory;
// and the faults of those services, injected and cleared.
//
// Nothing here uses a fixed path or this process's environment, so several
// of these run side by side in one process.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ecu/monitor.h"
#include "test_support/process.h"
#include "test_support/standin_service.h"
#include "test_support/temp_dir.h"

namespace ecu {

enum class Fault {
    ucm_silent,       // the update manager stops answering
    ucm_fail,         // it answers with its application error
    ucm_stop_offer,   // it stops offering
    dm_stop_offer,    // the diagnostic manager stops offering
    dm_silent,        // it stops answering
    dm_kill,          // it is killed
    storage_changed,  // the monitored entry holds another value
    storage_removed,  // the storage is gone
    router_kill,      // comrouterd is killed
};

const char* FaultName(Fault fault);

class Services {
public:
    struct Options {
        // Where the socket, the FIFOs and the storage go; it must exist and
        // is left as it is.  Empty: a temporary directory that goes with
        // this object.
        std::string directory;
        // More settings for every process started here.
        Environment env;
        // dm_service's arguments after its FIFO.
        std::vector<std::string> dm_args;
    };

    explicit Services(Options options);
    Services();
    ~Services();
    Services(const Services&) = delete;
    Services& operator=(const Services&) = delete;

    // comrouterd, ucm_service, dm_service, and the storage provisioned.
    void StartAll();
    // comrouterd on the directory's socket; a running one is killed first.
    // Throws std::runtime_error when it does not come up.
    void StartRouter();
    void KillRouter();  // SIGKILL, and reaped
    // The stand-ins, started at the first call (their clusters: nav 1.2.0
    // and maps 3.1).  Throw when one does not come up.
    test_support::Service& Ucm();
    test_support::Service& Dm();
    // Runs kvs-provision on the storage directory; its output.  Throws
    // std::runtime_error when it fails.
    std::string Provision(const std::vector<std::string>& command);
    // The monitored entry with the reference value (kvs-provision default).
    void ProvisionStorage() { Provision({"default"}); }

    // The monitored entry's value as kvs-provision reads it.
    std::string StoredValue();

    // False (with the reason in `error`) when the service did not do what it
    // was told.  Clearing brings the service back as it was.  `action`, when
    // given, tells what was done, as an operator would have done it.
    bool Inject(Fault fault, std::string& error, std::string* action = nullptr);
    bool Clear(Fault fault, std::string& error, std::string* action = nullptr);

    // Starts a monitor (or any program) with the services' environment, in
    // a UTS namespace under `host_name` unless that is empty.
    std::unique_ptr<test_support::Process> StartMonitor(const std::string& program, const std::string& host_name,
                                                        std::vector<std::string> args = {}) const;

    // What every monitor and service needs: the daemon's socket and the
    // storage directory, plus the extra settings.
    const Environment& environment() const { return m_environment; }
    const std::string& directory() const { return m_directory; }
    std::string socket_path() const { return m_directory + "/comrouter.sock"; }
    std::string ucm_fifo() const { return m_directory + "/ucm.fifo"; }
    std::string dm_fifo() const { return m_directory + "/dm.fifo"; }
    std::string StorageDirectory() const { return m_directory + "/per"; }
    std::string StorageFile() const;
    // The value that Fault::storage_changed stores.
    static std::string changed_value();
    static std::string storage_name();
    static std::string storage_key();

    // The running processes, or null (-1).
    test_support::Process* router() { return m_router ? &*m_router : nullptr; }
    test_support::Service* ucm() { return m_ucm.get(); }
    test_support::Service* dm() { return m_dm.get(); }
    pid_t router_pid() const { return m_router ? m_router->pid() : -1; }
    pid_t ucm_pid() const { return m_ucm ? m_ucm->process().pid() : -1; }
    pid_t dm_pid() const { return m_dm ? m_dm->process().pid() : -1; }

    // Every line that "comrouterd", "ucm_service" or "dm_service" wrote, over
    // all of its instances.
    std::vector<std::string> Output(const std::string& name) const;

private:
    bool Steer(test_support::Service& service, const std::string& command, const std::string& ack,
               const std::string& fifo, std::string& error, std::string* action);
    void KillDm();
    void Keep(const std::string& name, const test_support::Process& process);

    std::optional<test_support::TempDir> m_temporary;
    std::string m_directory;
    Environment m_environment;
    std::vector<std::string> m_dm_args;
    std::optional<test_support::Process> m_router;
    std::unique_ptr<test_support::Service> m_ucm;
    std::unique_ptr<test_support::Service> m_dm;
    std::map<std::string, std::vector<std::string>> m_ended_output;
};

}  // namespace ecu
