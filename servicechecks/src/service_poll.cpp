#include "servicechecks/service_poll.h"

#include <cerrno>
#include <cstring>

#include "framework/logging.h"
#include "framework/monitor_main.h"
#include "framework/thread.h"

namespace servicechecks {

ServicePoll ServicePoll::System() { return ServicePoll{framework::SleepMilliseconds, framework::IsStopRequested}; }

bool WaitForResponse(const std::future<int>& future, std::chrono::steady_clock::time_point deadline,
                     const std::string& shortName) {
    if (future.wait_until(deadline) == std::future_status::ready) {
        return true;
    }
    const int error = errno;
    char buffer[256];
    // The GNU strerror_r: the text may be a static one instead of the buffer.
    const char* text = ::strerror_r(error, buffer, sizeof buffer);
    framework::ErrorLog() << "Did not receive a response from " << shortName << ":" << text;
    return false;
}

}  // namespace servicechecks
