/*
 * Starts and steers the services that the monitors check: a communication router, an
 * update-manager service, a diagnostic-manager service and a provisioned key-value storage, all
 * sharing one directory and one environment. The constructor picks either the given directory or a
 * temporary one, and builds the environment that every started process and each monitor receives.
 * StartAll starts the router, creates both services lazily through Ucm and Dm, and provisions the
 * storage. Inject and Clear map each Fault to a fifo command, a kill or a kvs-provision call; they
 * report failure through error and can describe the step taken in action. Output of killed
 * processes is kept, so Output still returns it.
 */
#include "ecu/services.h"

#include <signal.h>

#include <stdexcept>
#include <utility>

#include "test_support/forked_child.h"

namespace ecu {
namespace {

constexpr const char* kStorage = PERSISTENCY_STORAGE_NAME;
constexpr const char* kKey = PERSISTENCY_KEY;
constexpr auto kProvisionBound = std::chrono::seconds(20);
constexpr auto kEndBound = std::chrono::seconds(5);

}  // namespace

// "?" is returned only for a value outside the listed enumerators.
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
        case Fault::dm_silent:
            return "diagnostic manager silent";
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

Services::Services(Options options) : m_dm_args(std::move(options.dm_args)) {
    // An empty directory means a fresh temporary one, held in m_temporary for the object's
    // lifetime, whose path is then used.
    if (options.directory.empty()) {
        m_temporary.emplace("ecu-services");
        m_directory = m_temporary->path();
    } else {
        m_directory = std::move(options.directory);
    }
    // The socket and storage variables come first, followed by the caller's extra variables in the
    // order given.
    m_environment = {{"ZN_COM_SOCKET", socket_path()}, {"ARA_PER_DIR", StorageDirectory()}};
    m_environment.insert(m_environment.end(), options.env.begin(), options.env.end());
}

Services::Services() : Services(Options{}) {}

Services::~Services() = default;

// The router is started and awaited before either service is created, and storage is provisioned
// last.
void Services::StartAll() {
    StartRouter();
    Ucm();
    Dm();
    ProvisionStorage();
}

void Services::StartRouter() {
    // Any router still held is killed first, so this also restarts it, as Clear does after
    // router_kill.
    KillRouter();
    test_support::ProcessOptions options;
    options.args = {"-s", socket_path()};
    options.env = m_environment;
    m_router.emplace(COMROUTERD_PATH, options);
    if (!m_router->WaitForLine("comrouterd ready", test_support::kStartUp)) {
        throw std::runtime_error("comrouterd did not start:\n" + m_router->Output());
    }
}

void Services::KillRouter() {
    if (m_router) {
        m_router->Signal(SIGKILL);
        m_router->WaitForExit(kEndBound);
        // The ended router's output is kept under its name before the object is dropped, so Output
        // still returns it.
        Keep("comrouterd", *m_router);
        m_router.reset();
    }
}

// Created on first use with two fixed package arguments and the shared environment; later calls
// return the same instance.
test_support::Service& Services::Ucm() {
    if (!m_ucm) {
        m_ucm =
            std::make_unique<test_support::Service>("ucm_service", UCM_SERVICE_PATH, ucm_fifo(),
                                                    std::vector<std::string>{"nav:1.2.0", "maps:3.1"}, m_environment);
    }
    return *m_ucm;
}

// After KillDm has reset m_dm, the next call starts a fresh dm_service, which is how Clear brings
// it back.
test_support::Service& Services::Dm() {
    if (!m_dm) {
        m_dm =
            std::make_unique<test_support::Service>("dm_service", DM_SERVICE_PATH, dm_fifo(), m_dm_args, m_environment);
    }
    return *m_dm;
}

void Services::KillDm() {
    if (m_dm) {
        m_dm->process().Signal(SIGKILL);
        m_dm->process().WaitForExit(kEndBound);
        Keep("dm_service", m_dm->process());
        m_dm.reset();
    }
}

// Lines are appended rather than replaced, so the output of several killed instances accumulates
// under one name.
void Services::Keep(const std::string& name, const test_support::Process& process) {
    auto lines = process.Lines();
    auto& kept = m_ended_output[name];
    kept.insert(kept.end(), lines.begin(), lines.end());
}

// Kept output of ended instances comes first, then the lines of the running instance; a name with
// no running process yields only kept lines, or none.
std::vector<std::string> Services::Output(const std::string& name) const {
    std::vector<std::string> lines;
    if (const auto kept = m_ended_output.find(name); kept != m_ended_output.end()) {
        lines = kept->second;
    }
    const test_support::Process* running = nullptr;
    if (name == "comrouterd" && m_router) {
        running = &*m_router;
    } else if (name == "ucm_service" && m_ucm) {
        running = &m_ucm->process();
    } else if (name == "dm_service" && m_dm) {
        running = &m_dm->process();
    }
    if (running != nullptr) {
        const auto now = running->Lines();
        lines.insert(lines.end(), now.begin(), now.end());
    }
    return lines;
}

// Every command runs against the storage directory with a 20 s bound, and any exit other than 0
// throws with the status and the output. command must not be empty, since its first word names the
// failure.
std::string Services::Provision(const std::vector<std::string>& command) {
    std::vector<std::string> args{"-d", StorageDirectory()};
    args.insert(args.end(), command.begin(), command.end());
    const auto result = test_support::RunProgram(KVS_PROVISION_PATH, args, kProvisionBound);
    if (!result.ExitedWith(0)) {
        throw std::runtime_error("kvs-provision " + command.front() + ": " + test_support::Describe(result.status) +
                                 ": " + result.output);
    }
    return result.output;
}

std::string Services::StoredValue() {
    std::string value = Provision({"get", kStorage, kKey});
    // Trailing newlines and spaces are trimmed, so the value compares equal to a plain number
    // string.
    while (!value.empty() && (value.back() == '\n' || value.back() == ' ')) {
        value.pop_back();
    }
    return value;
}

std::string Services::StorageFile() const { return StorageDirectory() + "/" + kStorage + ".json"; }

std::string Services::changed_value() {
    // Another value than the reference: the show's well-known one, unless
    // the build chose that as its reference.
    const std::string reference = std::to_string(PERSISTENCY_REFERENCE_VALUE);
    return reference == "4711" ? "4710" : "4711";
}

std::string Services::storage_name() { return kStorage; }
std::string Services::storage_key() { return kKey; }

// A missing acknowledgement fills in error and returns false. The action shows the fifo by its
// file name only; a path without '/' is shown whole, because npos plus one is zero.
bool Services::Steer(test_support::Service& service, const std::string& command, const std::string& ack,
                     const std::string& fifo, std::string& error, std::string* action) {
    if (!service.Steer(command, ack)) {
        error = service.name() + " did not acknowledge '" + command + "'";
        return false;
    }
    if (action != nullptr) {
        *action = "echo " + command + " > " + fifo.substr(fifo.rfind('/') + 1) + "  ->  " + service.name() + ": " + ack;
    }
    return true;
}

bool Services::Inject(Fault fault, std::string& error, std::string* action) {
    auto steer = [&](test_support::Service& service, const std::string& command, const std::string& ack,
                     const std::string& fifo) { return Steer(service, command, ack, fifo, error, action); };
    // Exceptions from starting, steering or provisioning become false, with their message in
    // error.
    try {
        switch (fault) {
            case Fault::ucm_silent:
                return steer(Ucm(), "silent", "silent", ucm_fifo());
            case Fault::ucm_fail:
                return steer(Ucm(), "fail injected fault", "failing with 'injected fault'", ucm_fifo());
            case Fault::ucm_stop_offer:
                return steer(Ucm(), "stop-offer", "offer stopped", ucm_fifo());
            case Fault::dm_stop_offer:
                return steer(Dm(), "stop-offer", "offer stopped", dm_fifo());
            case Fault::dm_silent:
                return steer(Dm(), "silent", "silent", dm_fifo());
            case Fault::dm_kill:
                // The pid is read before KillDm, which drops the service object.
                if (action != nullptr) {
                    *action = "kill -KILL dm_service (pid " + std::to_string(dm_pid()) + ")";
                }
                KillDm();
                return true;
            case Fault::storage_changed: {
                const std::vector<std::string> command{"set", kStorage, kKey, "uint32", changed_value()};
                Provision(command);
                if (action != nullptr) {
                    *action = "kvs-provision";
                    for (const auto& word : command) {
                        *action += " " + word;
                    }
                }
                return true;
            }
            case Fault::storage_removed:
                Provision({"delete", kStorage});
                if (action != nullptr) {
                    *action = std::string("kvs-provision delete ") + kStorage;
                }
                return true;
            case Fault::router_kill:
                // The pid is read before KillRouter resets m_router.
                if (action != nullptr) {
                    *action = "kill -KILL comrouterd (pid " + std::to_string(router_pid()) + ")";
                }
                KillRouter();
                return true;
        }
    } catch (const std::exception& failure) {
        error = failure.what();
    }
    return false;
}

// Undoes a fault: both silent and fail are cleared with "answer", killed processes are started
// again, and storage is provisioned anew. Failures are handled as in Inject.
bool Services::Clear(Fault fault, std::string& error, std::string* action) {
    auto steer = [&](test_support::Service& service, const std::string& command, const std::string& ack,
                     const std::string& fifo) { return Steer(service, command, ack, fifo, error, action); };
    try {
        switch (fault) {
            case Fault::ucm_silent:
            case Fault::ucm_fail:
                return steer(Ucm(), "answer", "answering", ucm_fifo());
            case Fault::ucm_stop_offer:
                return steer(Ucm(), "offer", "offered", ucm_fifo());
            case Fault::dm_stop_offer:
                return steer(Dm(), "offer", "offered", dm_fifo());
            case Fault::dm_silent:
                return steer(Dm(), "answer", "answering", dm_fifo());
            case Fault::dm_kill:
                // Dm() creates a new dm_service only when none is held, as is the case after
                // KillDm.
                Dm();
                if (action != nullptr) {
                    *action = "dm_service started again (pid " + std::to_string(dm_pid()) + ")";
                }
                return true;
            case Fault::storage_changed:
            case Fault::storage_removed:
                ProvisionStorage();
                // The action reports the value read back after provisioning, so a wrong default
                // shows up in the text.
                if (action != nullptr) {
                    *action = "kvs-provision default  ->  " + StoredValue();
                }
                return true;
            case Fault::router_kill:
                StartRouter();
                if (action != nullptr) {
                    *action = "comrouterd restarted (pid " + std::to_string(router_pid()) + ")";
                }
                return true;
        }
    } catch (const std::exception& failure) {
        error = failure.what();
    }
    return false;
}

// Starts a monitor program directly with the shared environment and the given host name; the
// caller owns the returned process.
std::unique_ptr<test_support::Process> Services::StartMonitor(const std::string& program, const std::string& host_name,
                                                              std::vector<std::string> args) const {
    test_support::ProcessOptions options;
    options.args = std::move(args);
    options.env = m_environment;
    options.hostname = host_name;
    return std::make_unique<test_support::Process>(program, options);
}

}  // namespace ecu
