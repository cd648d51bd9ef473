// The daemon's warnings about peers, on a clock of the test's own: which
// lines are logged and which are only counted.
#include "warnings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using zn::com::router::kWarningsPerUser;
using zn::com::router::Peer_warnings;

// One warning to send: when it comes, as an offset from the test's start, and the process and user
// it is charged to.
struct Warning {
    std::chrono::milliseconds at;
    pid_t pid;
    uid_t user;
    bool user_only = false;  // warn_user: the process's share is not looked at
};

// A named run: the warnings are sent in order, then one flush at flushed_at, and logged lists what
// the callback must have received by then.
struct Case {
    const char* name;
    std::vector<Warning> warnings;
    std::chrono::milliseconds flushed_at;
    std::vector<std::string> logged;  // the lines, in order ("<pid>" for a warning)
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class PeerWarnings : public ::testing::TestWithParam<Case> {};

// Each warning's text is its pid, so a pid line shows a warning that got through. Counted ones
// appear only as "User N: ..." lines, all of them out by the final flush.
TEST_P(PeerWarnings, LogsAShareOfEachProcessAndUserAndCountsTheRest) {
    const Case& c = GetParam();
    std::vector<std::string> logged;
    Peer_warnings warnings([&](const std::string& line) { logged.push_back(line); });
    const auto start = Peer_warnings::Clock::time_point{} + 1h;
    for (const Warning& w : c.warnings) {
        if (w.user_only) {
            warnings.warn_user(w.user, std::to_string(w.pid), start + w.at);
        } else {
            warnings.warn(w.pid, w.user, std::to_string(w.pid), start + w.at);
        }
    }
    warnings.flush(start + c.flushed_at);
    EXPECT_EQ(logged, c.logged);
}

// Makes count warnings from the pids first, first+1, ... of one user, 1 ms apart. For example,
// (20, 100, 1000) gives pids 100 to 119 at 0 to 19 ms.
std::vector<Warning> from_processes(int count, pid_t first, uid_t user) {
    std::vector<Warning> warnings;
    warnings.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        warnings.push_back({std::chrono::milliseconds(i), first + i, user});
    }
    return warnings;
}

// OneProcessOncePerInterval: 0 ms and 10000 ms each start an interval and are logged; 1 and 9999
// ms are counted (2), and 10001 ms is counted (1). UserLinesTakeOnlyTheUsersShare: the user-only
// lines at 0, 1, 4 and 5 ms and the process's first warning at 2 ms fill the user's five lines. 3
// ms is counted because the process's share is spent, and 6 ms because the user's is.
const Case kCases[] = {
    {"OneProcessOncePerInterval",
     {{0ms, 7, 0}, {1ms, 7, 0}, {9999ms, 7, 0}, {10000ms, 7, 0}, {10001ms, 7, 0}},
     20000ms,
     {"7", "User 0: 2 more warnings not shown in the last 10 s", "7",
      "User 0: 1 more warnings not shown in the last 10 s"}},
    {"ProcessesOfOneUserShareItsLimit",
     from_processes(20, 100, 1000),
     10000ms,
     {"100", "101", "102", "103", "104", "User 1000: 15 more warnings not shown in the last 10 s"}},
    {"UsersAreApart",
     {{0ms, 7, 0}, {1ms, 7, 0}, {2ms, 8, 1000}, {3ms, 8, 1000}, {4ms, 9, 1001}},
     5000ms,
     {"7", "8", "9"}},
    {"NothingCountedNothingTold", {{0ms, 7, 0}, {1ms, 8, 0}}, 30000ms, {"7", "8"}},
    // Lines limited per user only (refused offers) take the user's share,
    // whatever the process has had, and leave the process's own.
    {"UserLinesTakeOnlyTheUsersShare",
     {{0ms, 7, 0, true},
      {1ms, 7, 0, true},
      {2ms, 7, 0},
      {3ms, 7, 0},
      {4ms, 7, 0, true},
      {5ms, 7, 0, true},
      {6ms, 7, 0, true}},
     10000ms,
     {"7", "7", "7", "7", "7", "User 0: 2 more warnings not shown in the last 10 s"}},
};

INSTANTIATE_TEST_SUITE_P(Cases, PeerWarnings, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& test) { return std::string(test.param.name); });

// flush returns when the next count is due, or nothing. Intervals start at 0 s and 3 s, so at 4 s
// the next end is 10 s, at 10 s it is 13 s, and after 13 s none is running.
TEST(PeerWarningsDue, TheNextCountIsDueWhenTheFirstRunningIntervalEnds) {
    Peer_warnings warnings([](const std::string&) {});
    const auto start = Peer_warnings::Clock::time_point{} + 1h;
    EXPECT_FALSE(warnings.flush(start).has_value());
    warnings.warn(7, 0, "a", start);
    warnings.warn(8, 1000, "b", start + 3s);
    EXPECT_EQ(warnings.flush(start + 4s), start + 10s);
    EXPECT_EQ(warnings.flush(start + 10s), start + 13s);
    EXPECT_FALSE(warnings.flush(start + 13s).has_value());
    // Five lines per user is why twenty processes of user 1000 log only pids 100 to 104.
    static_assert(kWarningsPerUser == 5, "the cases above count on it");
}

}  // namespace
