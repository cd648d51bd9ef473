// Rate limiting of the daemon's repeated warnings: a warning that any peer
// can cause again and again goes out at most once per interval, and the next
// one that goes out says how many were held back meanwhile.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace vantrel {

class Rate_limit {
public:
    using Clock = std::chrono::steady_clock;

    explicit Rate_limit(Clock::duration interval) : m_interval(interval) {}

    // True when a warning may go out at `now`: the first one, and then one
    // per interval.  `held_back` is then the number of warnings held back
    // since the last one that went out.
    bool allow(std::size_t& held_back, Clock::time_point now = Clock::now()) {
        if (m_sent && now - m_last < m_interval) {
            ++m_held_back;
            return false;
        }
        held_back = m_held_back;
        m_held_back = 0;
        m_sent = true;
        m_last = now;
        return true;
    }

private:
    Clock::duration m_interval;
    bool m_sent = false;
    Clock::time_point m_last{};
    std::size_t m_held_back = 0;
};

// How often at most each of the daemon's repeated warnings goes out.
constexpr std::chrono::seconds warning_interval{10};

// The end of a warning that says how many were held back before it; empty
// when none were.
inline std::string held_back_note(std::size_t held_back) {
    return held_back == 0 ? std::string() : " (" + std::to_string(held_back) + " more since the last report)";
}

}  // namespace vantrel
