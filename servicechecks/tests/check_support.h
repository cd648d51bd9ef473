// Running one check of an observable under test and comparing its lines.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace servicechecks_test {

// Stands for the time-out line of WaitForResponse in an expected list: the
// line is "error Did not receive a response from <name>:" followed at once
// by the system's error text.
inline std::string TimeOutLine(const std::string& shortName) {
    return "error Did not receive a response from " + shortName + ":";
}

inline void ExpectLines(const std::vector<std::string>& lines, const std::vector<std::string>& expected,
                        const std::string& timeOutLine) {
    ASSERT_EQ(lines.size(), expected.size()) << ::testing::PrintToString(lines);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (expected[i] == timeOutLine) {
            ASSERT_GT(lines[i].size(), timeOutLine.size()) << lines[i];
            EXPECT_EQ(lines[i].compare(0, timeOutLine.size(), timeOutLine), 0) << lines[i];
            EXPECT_NE(lines[i][timeOutLine.size()], ' ') << lines[i];
        } else {
            EXPECT_EQ(lines[i], expected[i]) << "line " << i;
        }
    }
}

// How long the call took, for lower bounds.
template <typename F>
std::chrono::milliseconds Timed(F&& action) {
    const auto start = std::chrono::steady_clock::now();
    action();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

}  // namespace servicechecks_test
