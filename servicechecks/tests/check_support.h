// One check of an observable under test over a fake adapter: the table of
// cases, the fixture and the comparison of the lines, shared by the
// update-manager and diagnostic-manager check tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "service_fakes.h"
#include "test_support/fake_gateway.h"
#include "test_support/log_recorder.h"

namespace servicechecks_test {

// Stands for the time-out line of WaitForResponse in an expected list: the
// line is "error Did not receive a response from <name>:" followed at once
// by the system's error text.
inline std::string TimeOutLine(const std::string& shortName) {
    return "error Did not receive a response from " + shortName + ":";
}

enum class Adapter { none, without_proxy, with_proxy };

template <typename Value>
struct CheckCase {
    const char* name;
    Adapter adapter;
    Answer<Value> answer;
    bool result;
    std::vector<std::string> lines;
    // The check takes at least, and (when not zero) less than this long.
    std::chrono::milliseconds least;
    std::chrono::milliseconds below;
};

template <typename Value>
void PrintTo(const CheckCase<Value>& c, std::ostream* out) {
    *out << c.name;
}

// Observable: the observable class; Fake: its fake adapter.
template <typename Observable, typename Fake, typename Value>
class CheckTest : public ::testing::TestWithParam<CheckCase<Value>> {
protected:
    std::shared_ptr<Observable> Make() {
        return std::make_shared<Observable>(
            listener, framework::ConfigurationData{1000, 3, "watched"},
            [this]() -> typename Observable::APIFactory::result_type { return fake; }, gateway, poll.Poll());
    }

    // Runs the check of the case's parameter and compares what it did.
    void ExpectOutcome(const std::string& timeOutLine) {
        const CheckCase<Value>& c = this->GetParam();
        auto observable = Make();
        if (c.adapter != Adapter::none) {
            observable->SetAPI(fake);
            fake->SetProxy(c.adapter == Adapter::with_proxy);
        }
        fake->SetAnswer(c.answer);

        const auto start = std::chrono::steady_clock::now();
        const bool result = observable->CheckAPI();
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(result, c.result);
        ExpectLines(log->Lines(), c.lines, timeOutLine);
        EXPECT_GE(took, c.least);
        if (c.below > std::chrono::milliseconds(0)) {
            EXPECT_LT(took, c.below);
        }
        EXPECT_EQ(fake->Journal(),
                  c.adapter == Adapter::with_proxy ? std::vector<std::string>{"call"} : std::vector<std::string>{});
    }

    static void ExpectLines(const std::vector<std::string>& lines, const std::vector<std::string>& expected,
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

    test_support::ScopedCapture capture;
    const std::shared_ptr<test_support::LogRecorder> log = capture.sink;
    NullListener listener;
    std::shared_ptr<test_support::FakeGateway> gateway = std::make_shared<test_support::FakeGateway>();
    std::shared_ptr<Fake> fake = std::make_shared<Fake>();
    RecordingPoll poll;
};

}  // namespace servicechecks_test
