// brelvin: the update-manager monitor.
//   brelvin [<retry> <interval in ms>]
#include <memory>

#include "framework/monitor_main.h"
#include "servicechecks/ucm_observable.h"
#include "zn/com/runtime.h"

int main(int argc, char** argv) {
    // The update-manager monitor's settings for the shared framework main: CreateUCMObservable as
    // the observable factory, a runtime singleton built from false and an empty string, and
    // zn::com::runtime::end_method_calls.
    const framework::MonitorProgram program{
        "BRVN",
        "brelvin",
        1000U,
        3U,
        framework::kUcmContainerName,
        servicechecks::CreateUCMObservable,
        [] { return std::make_shared<zn::com::runtime::Component_singleton>(false, ""); },
        zn::com::runtime::end_method_calls};
    // The arguments and the whole run go to the framework, whose result is the exit status.
    return framework::RunMonitorProgram(argc, argv, program);
}
