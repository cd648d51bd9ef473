// What the update-manager and diagnostic-manager monitors share: the pause
// and the stop test of their connection poll, and the wait for a check's
// response.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <string>

namespace servicechecks {

// How a monitor's connection poll pauses between two searches and learns
// that the program is to stop.  A poll gives up once a stop is requested, so
// that SIGTERM or SIGINT ends a monitor whose service is not offered.
struct ServicePoll {
    // Sleeps the given milliseconds; a signal never shortens the sleep.
    std::function<void(std::int64_t)> sleep;
    std::function<bool()> stopRequested;

    // framework::SleepMilliseconds and framework::IsStopRequested.
    static ServicePoll System();
};

// Waits on the completion future until the deadline.  True when it is ready
// (even after the deadline); otherwise logs the error "Did not receive a
// response from <shortName>:<error text of errno>" and returns false.
bool WaitForResponse(const std::future<int>& future, std::chrono::steady_clock::time_point deadline,
                     const std::string& shortName);

}  // namespace servicechecks
