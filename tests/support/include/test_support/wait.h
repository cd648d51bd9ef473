/*
 * Polls a condition every `poll` (1 ms by default) until it holds or a steady-clock deadline
 * passes; the one-argument form waits up to 5 s.
 */
#pragma once

#include <chrono>
#include <thread>

namespace test_support {

// Polls the condition until it holds; false when the timeout passes first.
template <typename Condition, typename Rep, typename Period>
bool WaitUntil(Condition condition, std::chrono::duration<Rep, Period> timeout,
               std::chrono::milliseconds poll = std::chrono::milliseconds(1)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition is tested before the deadline, so it runs at least once even with a zero
    // timeout.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(poll);
    }
    return true;
}

template <typename Condition>
bool WaitUntil(Condition condition) {
    return WaitUntil(condition, std::chrono::milliseconds(5000));
}

}  // namespace test_support
