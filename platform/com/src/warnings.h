// The daemon's warnings about its peers, limited per process and per user:
// a peer that makes a new connection (or a new process) for every bad packet
// writes no more lines than one that keeps its connection.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace zn {
namespace com {
namespace router {

// A process gets one warning logged per interval, a user at most
// kWarningsPerUser; the others are counted, and the count is logged once the
// user's interval has ended.
constexpr std::chrono::seconds kWarningInterval{10};
constexpr std::size_t kWarningsPerUser = 5;

class Peer_warnings {
public:
    using Clock = std::chrono::steady_clock;
    using Sink = std::function<void(const std::string&)>;

    // Lines go to the sink; by default they are logged at warning level.
    explicit Peer_warnings(Sink sink = {});

    // Logs the line about the process of the user, or counts it for the user
    // when the process or the user has had its share of this interval.
    void warn(pid_t pid, uid_t user, const std::string& line, Clock::time_point now = Clock::now());
    // Logs the line about the user, or counts it when the user has had its
    // share of this interval; the process's own share is not looked at.
    void warn_user(uid_t user, const std::string& line, Clock::time_point now = Clock::now());
    // Logs the count of every user whose interval has ended with warnings
    // not shown ("User <uid>: <n> more warnings not shown in the last 10 s"),
    // and forgets the intervals that have ended.  Returns when the next
    // running interval ends, if there is one.
    std::optional<Clock::time_point> flush(Clock::time_point now = Clock::now());

private:
    struct User {
        Clock::time_point start;
        std::size_t shown = 0;
        std::uint64_t not_shown = 0;
    };

    void report(uid_t uid, const User& user);
    // The user's interval, begun now when none is running.
    User& user_of(uid_t uid, Clock::time_point now);

    Sink m_sink;
    std::map<uid_t, User> m_users;
    // When a process last had a warning logged; only processes whose
    // warning was logged are kept, so at most kWarningsPerUser per user and
    // interval.
    std::map<std::pair<uid_t, pid_t>, Clock::time_point> m_processes;
};

}  // namespace router
}  // namespace com
}  // namespace zn
