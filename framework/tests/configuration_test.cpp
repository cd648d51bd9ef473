/*
 * Tests that ParseUnsignedArgument reads an unsigned number from text and that ParseConfiguration
 * builds the retry and interval settings from the command line. Each suite takes its cases from a
 * table through INSTANTIATE_TEST_SUITE_P. The command-line cases also check, through LogRecorder,
 * that one warning is logged exactly when the defaults are used.
 */
#include "framework/configuration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "test_support/log_recorder.h"

namespace framework {
namespace {

using test_support::LogRecorder;

struct ArgumentCase {
    const char* text;
    std::optional<std::uint32_t> expected;  // empty: not a number
};

// Prints only the argument text, so a failing case is named by its input.
void PrintTo(const ArgumentCase& c, std::ostream* os) { *os << "'" << c.text << "'"; }

class ArgumentConversion : public ::testing::TestWithParam<ArgumentCase> {};

TEST_P(ArgumentConversion, ReadsLeadingDigitsAndKeepsLow32Bits) {
    const ArgumentCase& c = GetParam();
    // The sentinel must survive every failed parse: the cases expect a rejected argument to leave
    // the value untouched.
    std::uint32_t value = 12345U;
    const bool ok = ParseUnsignedArgument(c.text, value);
    ASSERT_EQ(ok, c.expected.has_value()) << "argument '" << c.text << "'";
    EXPECT_EQ(value, c.expected.value_or(12345U)) << "argument '" << c.text << "'";
}

// Leading whitespace and one sign are accepted, and reading stops at the first non-digit. The
// 64-bit result keeps its low 32 bits: "4294967301" is 2^32 + 5 and gives 5.
// "-18446744073709551615" negates 2^64 - 1 modulo 2^64 and gives 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, ArgumentConversion,
    ::testing::Values(ArgumentCase{"5", 5U}, ArgumentCase{"2000", 2000U}, ArgumentCase{"0", 0U},
                      ArgumentCase{"12abc", 12U}, ArgumentCase{"  7", 7U}, ArgumentCase{"\t\n9", 9U},
                      ArgumentCase{"+3", 3U}, ArgumentCase{"-1", 4294967295U}, ArgumentCase{" -2", 4294967294U},
                      ArgumentCase{"-0", 0U}, ArgumentCase{"4294967295", 4294967295U}, ArgumentCase{"4294967296", 0U},
                      ArgumentCase{"4294967301", 5U}, ArgumentCase{"18446744073709551615", 4294967295U},
                      ArgumentCase{"-18446744073709551615", 1U},
                      // no leading digits, or more than 64 bits: no number
                      ArgumentCase{"", std::nullopt}, ArgumentCase{"abc", std::nullopt},
                      ArgumentCase{"-", std::nullopt}, ArgumentCase{"+-1", std::nullopt},
                      ArgumentCase{" x5", std::nullopt}, ArgumentCase{"18446744073709551616", std::nullopt},
                      ArgumentCase{"-18446744073709551616", std::nullopt},
                      ArgumentCase{"99999999999999999999999", std::nullopt}));

struct CommandLineCase {
    std::vector<const char*> arguments;  // after the program name
    std::uint32_t retry;
    std::uint32_t interval;
    bool warning;
};

void PrintTo(const CommandLineCase& c, std::ostream* os) {
    *os << c.arguments.size() << " arguments:";
    for (const char* argument : c.arguments) {
        *os << " '" << argument << "'";
    }
}

class CommandLine : public ::testing::TestWithParam<CommandLineCase> {};

TEST_P(CommandLine, GivesRetryThenIntervalOrTheDefaultsWithAWarning) {
    const CommandLineCase& c = GetParam();
    auto log = LogRecorder::Install();
    // argv starts with a program name, as main would receive it.
    std::vector<const char*> argv{"monitor"};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    argv.push_back(nullptr);
    // These defaults give retry 3 and interval 1000, the values the fallback cases expect.
    const ConfigurationData defaults{1000U, 3U, "com-daemon-1-container"};

    // argc leaves out the trailing null pointer, as in a real argument vector.
    const ConfigurationData result = ParseConfiguration(static_cast<int>(argv.size() - 1), argv.data(), defaults);

    EXPECT_EQ(result.retry, c.retry);
    EXPECT_EQ(result.interval, c.interval);
    EXPECT_EQ(result.name, "com-daemon-1-container");
    const std::string warning =
        "warn no valid configuration for com-daemon-1-container found. Using default configuration instead";
    // The recorder prefixes each line with its level ("warn"), and the warning names the
    // configuration.
    EXPECT_EQ(log->Lines(), c.warning ? std::vector<std::string>{warning} : std::vector<std::string>{});
}

// Both numbers are needed, and either both are used or neither is. "4294967296" keeps the low bits
// 0 and is refused as an interval, while " 250ms" is accepted as 250.
INSTANTIATE_TEST_SUITE_P(Cases, CommandLine,
                         ::testing::Values(CommandLineCase{{}, 3U, 1000U, true},
                                           CommandLineCase{{"5"}, 3U, 1000U, true},
                                           CommandLineCase{{"5", "2000"}, 5U, 2000U, false},
                                           CommandLineCase{{"5", "2000", "ignored"}, 5U, 2000U, false},
                                           CommandLineCase{{"0", "250"}, 0U, 250U, false},
                                           // an interval of 0 cannot be used
                                           CommandLineCase{{"0", "0"}, 3U, 1000U, true},
                                           CommandLineCase{{"5", "0"}, 3U, 1000U, true},
                                           CommandLineCase{{"5", "4294967296"}, 3U, 1000U, true},
                                           CommandLineCase{{"-1", " 250ms"}, 4294967295U, 250U, false},
                                           CommandLineCase{{"five", "2000"}, 3U, 1000U, true},
                                           CommandLineCase{{"5", "99999999999999999999"}, 3U, 1000U, true}));

}  // namespace
}  // namespace framework
