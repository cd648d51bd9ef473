/*
 * Runs a monitor program's life cycle. It creates the optional runtime, starts logging, reads the
 * configuration and registers SIGINT and SIGTERM to set a stop flag. It then starts one reaction
 * handler, polls the flag and stops the handler. Teardown runs in reverse order, and any exception
 * is logged and becomes exit status 1.
 */
#include "framework/monitor_main.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <utility>

#include "framework/logging.h"
#include "framework/thread.h"

namespace framework {

namespace {

constexpr std::int64_t kStopPollMilliseconds = 500;

// Never destroyed: a signal dispatched while the process exits may still
// request a stop.
std::mutex& StopMutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}

// Set through RequestStop by the signal handlers and read by the polling loop, always under
// StopMutex.
bool g_stopRequested = false;

}  // namespace

void RequestStop() {
    std::lock_guard<std::mutex> lock(StopMutex());
    g_stopRequested = true;
}

bool IsStopRequested() {
    std::lock_guard<std::mutex> lock(StopMutex());
    return g_stopRequested;
}

// Polls every 500 ms, so a stop is seen up to half a second after it is requested.
void WaitForStopRequest(const std::function<void(std::int64_t)>& sleepMilliseconds) {
    while (!IsStopRequested()) {
        sleepMilliseconds(kStopPollMilliseconds);
    }
}

void RunMonitoring(const std::shared_ptr<ReactionHandler>& handler, const std::function<void()>& beforeStop) {
    InfoLog() << "Start monitoring...";
    try {
        handler->Start();
    } catch (...) {
        // The timers must not outlive the observables they call.
        handler->Stop();
        throw;
    }
    InfoLog() << "Started monitoring.";
    WaitForStopRequest(SleepMilliseconds);
    InfoLog() << "Stop monitoring...";
    // beforeStop runs while the observables and their timers are still running.
    if (beforeStop) {
        beforeStop();
    }
    handler->Stop();
    InfoLog() << "Stopped monitoring.";
}

StopSignalGuard::StopSignalGuard(std::function<std::shared_ptr<SystemCallAPICommon>()> registry)
    : m_registry(std::move(registry)) {
    std::shared_ptr<SystemCallAPICommon> common = m_registry();
    // A failed registration is only logged; set-up carries on.
    if (!common->RegisterSigIntHandler(RequestStop)) {
        ErrorLog() << "Could not register for SIG_INT";
    }
    if (!common->RegisterSigTermHandler(RequestStop)) {
        ErrorLog() << "Could not register for SIG_TERM";
    }
}

StopSignalGuard::~StopSignalGuard() {
    std::shared_ptr<SystemCallAPICommon> common = m_registry();
    // Unregisters in the reverse order of registration.
    if (!common->UnregisterSigTermHandler(RequestStop)) {
        ErrorLog() << "Could not un-register for SIG_TERM";
    }
    if (!common->UnregisterSigIntHandler(RequestStop)) {
        ErrorLog() << "Could not un-register for SIG_INT";
    }
}

namespace {

void RunConfiguredMonitor(int argc, char** argv, const MonitorProgram& program) {
    // Logging starts first, so the warning from ParseConfiguration already goes to ara::log.
    InitializeLogging(program.applicationId, program.instanceName);
    ::setenv("APP_INSTANCE_ID", program.instanceName.c_str(), 1);
    const ConfigurationData defaults{program.defaultInterval, program.defaultRetry, program.defaultName};
    const ConfigurationData config = ParseConfiguration(argc, argv, defaults);
    // Declared before the handler, so the signal registrations stay in place until after the
    // handler is released below.
    StopSignalGuard guard(GetSystemCallAPICommon);
    // Every process gets the EXIT_PROCESS reaction, so a failed check ends the monitor itself; no
    // socket communication is used.
    std::shared_ptr<ReactionHandlerImpl> handler =
        std::make_shared<ReactionHandlerImpl>(config, EXIT_PROCESS, program.factory, nullptr);
    RunMonitoring(handler, program.endServiceCalls);
    handler.reset();
}

}  // namespace

int RunMonitorProgram(int argc, char** argv, const MonitorProgram& program) {
    std::shared_ptr<void> runtime;
    try {
        if (program.createRuntime) {
            // The runtime is created before anything else and reset only after the monitor has
            // finished.
            runtime = program.createRuntime();
        }
    } catch (const std::exception& error) {
        // Logging is not up yet.
        std::fprintf(stderr, "%s: service-communication runtime failed: %s\n", program.instanceName.c_str(),
                     error.what());
        return 1;
    } catch (...) {
        std::fprintf(stderr, "%s: service-communication runtime failed\n", program.instanceName.c_str());
        return 1;
    }
    int status = 0;
    try {
        RunConfiguredMonitor(argc, argv, program);
    } catch (const std::exception& error) {
        ErrorLog() << "Monitor ended by an unexpected failure: " << error.what();
        status = 1;
    } catch (...) {
        ErrorLog() << "Monitor ended by an unexpected failure: unknown exception";
        status = 1;
    }
    runtime.reset();
    return status;
}

}  // namespace framework
