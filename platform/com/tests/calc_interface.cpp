/*
 * Installs the handlers of the test provider. Add adds two 32-bit values, Pid answers with this
 * process's id, and Fail picks its behaviour by its argument: an application error, other
 * exceptions, or an answer delayed by 300 ms or by 5 s.
 */
#include "calc_interface.h"

#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace test_support {

CalcSkeleton::CalcSkeleton(qv::com::runtime::Instance_id instance, zn::com::Method_call_processing_mode mode)
    : Skeleton(Calc::service_id, std::move(instance), mode) {
    // Unsigned arithmetic wraps around: 0xFFFFFFFF + 2 gives 1, which the tests expect.
    Add.set_handler([](std::uint32_t a, std::uint32_t b) { return a + b; });
    Fail.set_handler([](std::uint32_t failure) -> std::uint32_t {
        switch (failure) {
            case 1:
                throw zn::com::Application_error(7, "calculation failed");
            case 2:
                throw zn::com::Service_not_available_exception();
            case 3:
                throw std::runtime_error("broken");
            case 4:
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                return 42;
            // Any argument outside 1 to 4 sleeps 5 s. The tests use this to keep a call pending.
            default:
                std::this_thread::sleep_for(std::chrono::seconds(5));
                return 0;
        }
    });
    Pid.set_handler([] { return static_cast<std::uint32_t>(::getpid()); });
}

}  // namespace test_support
