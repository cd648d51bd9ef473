// halvane: the persistency monitor.
//   halvane [<retry> <interval in ms>]
// It uses no service communication, so it builds no runtime object.
#include "framework/monitor_main.h"
#include "servicechecks/pm_observable.h"

int main(int argc, char** argv) {
    const framework::MonitorProgram program{
        "HLVN", "halvane", 3000U, 1U, framework::kPmContainerName, servicechecks::CreatePMObservable, nullptr, nullptr};
    return framework::RunMonitorProgram(argc, argv, program);
}
