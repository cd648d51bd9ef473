// What an output of ara::log has accepted and finished, so that a flush can
// wait until the lines accepted before it have left.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace ara {
namespace log {
namespace internal {

class OutputProgress {
public:
    using Clock = std::chrono::steady_clock;

    void Accepted() noexcept { ++m_accepted; }
    // Part of a line or message has left.
    void Moved() noexcept { m_lastProgress = Clock::now(); }
    // One accepted line or message has left (or was given up).
    void Finished() noexcept {
        ++m_finished;
        Moved();
    }
    // Everything accepted so far is given up.
    void FinishAll() noexcept {
        m_finished = m_accepted;
        Moved();
    }
    void Reset() noexcept { *this = OutputProgress(); }

    // Waits, holding `lock` between the waits, until everything accepted
    // before the call has finished, at most until `deadline`; after a wait
    // that ran out, not at all until the output moves again.  `drain` (called with the
    // lock held) lets the waiting thread write itself, so that lines also
    // leave when the output thread does not run.
    template <typename Drain>
    void Wait(std::unique_lock<std::mutex>& lock, std::condition_variable& moved, Clock::time_point deadline,
              Drain drain) noexcept {
        const std::uint64_t target = m_accepted;
        while (m_finished < target) {
            if (m_timedOut && m_lastProgress <= m_timedOutAt) {
                return;
            }
            const Clock::time_point now = Clock::now();
            if (now >= deadline) {
                m_timedOut = true;
                m_timedOutAt = now;
                return;
            }
            drain();
            if (m_finished >= target) {
                return;
            }
            moved.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(50)));
        }
    }

private:
    std::uint64_t m_accepted = 0;
    std::uint64_t m_finished = 0;
    Clock::time_point m_lastProgress;
    bool m_timedOut = false;
    Clock::time_point m_timedOutAt;
};

}  // namespace internal
}  // namespace log
}  // namespace ara
