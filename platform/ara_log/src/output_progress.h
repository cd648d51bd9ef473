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

    void Accepted() noexcept {
        if (m_finished == m_accepted) {
            m_backlogSince = Clock::now();  // the first line that waits
        }
        ++m_accepted;
    }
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
    // before the call has finished, as long as the output moves: the wait
    // ends once nothing has left for `stall` (counted from the call at the
    // latest), and once lines have been waiting for `limit` (but not before
    // `stall` has passed since the call).  After a wait that ran out, not at
    // all until the output moves again.  `drain` (called with the lock held)
    // lets the waiting thread write itself, so that lines also leave when
    // the output thread does not run.
    template <typename Drain>
    void Wait(std::unique_lock<std::mutex>& lock, std::condition_variable& moved, Clock::duration stall,
              Clock::duration limit, Drain drain) noexcept {
        const std::uint64_t target = m_accepted;
        const Clock::time_point called = Clock::now();
        while (m_finished < target) {
            if (m_timedOut && m_lastProgress <= m_timedOutAt) {
                return;
            }
            const Clock::time_point now = Clock::now();
            const Clock::time_point latest = std::max(called + stall, m_backlogSince + limit);
            const Clock::time_point deadline = std::min(latest, std::max(called, m_lastProgress) + stall);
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
    Clock::time_point m_backlogSince;  // since when lines have been waiting
    bool m_timedOut = false;
    Clock::time_point m_timedOutAt;
};

}  // namespace internal
}  // namespace log
}  // namespace ara
