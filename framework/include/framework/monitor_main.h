// Start-up and run loop shared by every monitor program.
//
// A monitor's main is one call:
//
//     int main(int argc, char** argv) {
//         return framework::RunMonitorProgram(argc, argv, program);
//     }
//
// where `program` names the program's constants (see MonitorProgram).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "framework/configuration.h"
#include "framework/observable.h"
#include "framework/reaction_handler.h"
#include "framework/system_call_common.h"

namespace framework {

// Default container names of the monitor programs.
inline constexpr const char kComDaemonContainerName[] = "com-daemon-1-container";
inline constexpr const char kUcmContainerName[] = "ucm-container";
inline constexpr const char kDmDaemonContainerName[] = "dm-daemon-container";
inline constexpr const char kPmContainerName[] = "pm-container";

// The constants by which the monitor programs differ.
struct MonitorProgram {
    // Application id registered with ara::log (four characters).
    std::string applicationId;
    // Description registered with ara::log and the value of APP_INSTANCE_ID.
    std::string instanceName;
    std::uint32_t defaultInterval = 1000U;
    std::uint32_t defaultRetry = 3U;
    std::string defaultName;
    // Makes the program's observable.
    ObservableFactory factory;
    // Builds the service-communication runtime object; empty when the
    // program does not use the service communication.  The object is made
    // before anything else and released after everything else.
    std::function<std::shared_ptr<void>()> createRuntime;
    // Called once a stop has been requested, before the observable stops:
    // fails the service calls that the checks still wait for, so that a
    // service that does not answer cannot hold the stop.  Empty when the
    // program makes no service calls.
    std::function<void()> endServiceCalls;
};

// The whole life of a monitor program:
//   1. the runtime object (when the program has one),
//   2. InitializeLogging(application id, instance name),
//   3. APP_INSTANCE_ID=<instance name> in the environment,
//   4. default configuration, 5. ParseConfiguration,
//   6. StopSignalGuard, 7. the reaction handler with EXIT_PROCESS,
//   8. RunMonitoring until SIGINT or SIGTERM (the pending service calls are
//      ended before the handler stops), 9. teardown in reverse order.
// Returns 0 after an orderly stop.  An exception during start-up or
// monitoring is logged ("Monitor ended by an unexpected failure: <what>")
// and gives 1.  A failed observable ends the process from the reaction with
// status 0 instead; that end does not come back here.
int RunMonitorProgram(int argc, char** argv, const MonitorProgram& program);

// Starts the handler, waits for a stop request and stops the handler;
// `beforeStop`, when given, runs between "Stop monitoring..." and the
// handler's stop.
void RunMonitoring(const std::shared_ptr<ReactionHandler>& handler, const std::function<void()>& beforeStop = {});

// Returns once a stop has been requested; tests the flag first, then sleeps
// 500 ms between tests.
void WaitForStopRequest(const std::function<void(std::int64_t)>& sleepMilliseconds);

// The process-wide stop flag: set once, never cleared.
void RequestStop();
bool IsStopRequested();

// Registers RequestStop for SIGINT and SIGTERM while it lives.
class StopSignalGuard {
public:
    explicit StopSignalGuard(std::function<std::shared_ptr<SystemCallAPICommon>()> registry);
    ~StopSignalGuard();

    StopSignalGuard(const StopSignalGuard&) = delete;
    StopSignalGuard& operator=(const StopSignalGuard&) = delete;

private:
    std::function<std::shared_ptr<SystemCallAPICommon>()> m_registry;
};

}  // namespace framework
