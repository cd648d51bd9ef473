/*
 * Limits warning lines about peer processes. Each user gets a window of kWarningInterval that
 * begins with its first warning. Within that window at most kWarningsPerUser lines reach the sink,
 * and each process gets at most one line per interval. Lines past these limits are only counted.
 * Every warning call first flushes: windows that have ended are reported with their counts and
 * forgotten, and stale process entries are dropped. Callers may call flush on their own and use
 * the time it returns to know when to flush next.
 */
#include "warnings.h"

#include <algorithm>

#include "ara/log/logging.h"

namespace zn {
namespace com {
namespace router {

Peer_warnings::Peer_warnings(Sink sink) : m_sink(std::move(sink)) {
    if (!m_sink) {
        m_sink = [](const std::string& line) { ara::log::LogWarn() << line.c_str(); };
    }
}

Peer_warnings::User& Peer_warnings::user_of(uid_t uid, Clock::time_point now) {
    // Flushing first reports and removes an ended window before a new one begins for the same
    // user.
    flush(now);
    auto found = m_users.find(uid);
    if (found == m_users.end()) {
        found = m_users.emplace(uid, User{now}).first;
    }
    return found->second;
}

void Peer_warnings::warn_user(uid_t uid, const std::string& line, Clock::time_point now) {
    User& user = user_of(uid, now);
    if (user.shown >= kWarningsPerUser) {
        ++user.not_shown;
        return;
    }
    ++user.shown;
    m_sink(line);
}

void Peer_warnings::warn(pid_t pid, uid_t uid, const std::string& line, Clock::time_point now) {
    User& user = user_of(uid, now);
    const auto process = m_processes.find({uid, pid});
    // Example with a 10 s interval: a process warned at t=0 and again at t=4 has its second line
    // counted. At t=12 the user's window from t=0 has been flushed, and this process may be logged
    // again.
    if (user.shown >= kWarningsPerUser || (process != m_processes.end() && now - process->second < kWarningInterval)) {
        ++user.not_shown;
        return;
    }
    ++user.shown;
    m_processes[{uid, pid}] = now;
    m_sink(line);
}

std::optional<Peer_warnings::Clock::time_point> Peer_warnings::flush(Clock::time_point now) {
    std::optional<Clock::time_point> next;
    for (auto it = m_users.begin(); it != m_users.end();) {
        const auto end = it->second.start + kWarningInterval;
        if (now < end) {
            // Keeps the earliest end among the windows still running.
            next = next ? std::min(*next, end) : end;
            ++it;
            continue;
        }
        report(it->first, it->second);
        it = m_users.erase(it);
    }
    for (auto it = m_processes.begin(); it != m_processes.end();) {
        // Processes whose last logged warning is an interval old or older are dropped.
        it = now - it->second < kWarningInterval ? std::next(it) : m_processes.erase(it);
    }
    return next;
}

void Peer_warnings::report(uid_t uid, const User& user) {
    // Users whose warnings were all shown get no summary line.
    if (user.not_shown != 0) {
        m_sink("User " + std::to_string(uid) + ": " + std::to_string(user.not_shown) +
               " more warnings not shown in the last " + std::to_string(kWarningInterval.count()) + " s");
    }
}

}  // namespace router
}  // namespace com
}  // namespace zn
