// tessary: the communication-path monitor of the VMs.
//   tessary [<retry> <interval in ms>]
#include <memory>

#include "framework/monitor_main.h"
#include "linkcheck/tessary.h"
#include "zn/com/runtime.h"

int main(int argc, char** argv) {
    const framework::MonitorProgram program{
        "TSRY", "tessary", 1000U, 3U, framework::kComDaemonContainerName, linkcheck::CreateCOMObservable,
        [] { return std::make_shared<zn::com::runtime::Component_singleton>(false, ""); },
        // tessary makes no method calls.
        nullptr};
    return framework::RunMonitorProgram(argc, argv, program);
}
