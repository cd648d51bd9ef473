#include "ara/log/logging.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>

// Registration happens once per process, so every case runs in a child.
namespace {

using ara::log::LogLevel;
using ara::log::LogMode;

void Register(LogLevel level) { ara::log::InitLogging("TEST", "test application", level, LogMode::kRemote, ""); }

TEST(AraLogDeathTest, LinesBeforeRegistrationAreDropped) {
    EXPECT_EXIT(
        {
            ara::log::LogError() << "before";
            Register(LogLevel::kInfo);
            ara::log::LogError() << "after";
            std::exit(0);
        },
        testing::ExitedWithCode(0), "^[^\n]* TEST error after\n$");
}

TEST(AraLogDeathTest, TypedValuesAreAppendedWithoutSeparators) {
    EXPECT_EXIT(
        {
            Register(LogLevel::kInfo);
            ara::log::LogInfo() << "Process "
                                << "x"
                                << " alive: " << true << " " << std::uint8_t{7} << " " << std::int8_t{-3} << " "
                                << std::uint64_t{18446744073709551615ULL} << " " << std::int32_t{-42} << " " << 1.5;
            std::exit(0);
        },
        testing::ExitedWithCode(0), "TEST info Process x alive: true 7 -3 18446744073709551615 -42 1.5\n");
}

TEST(AraLogDeathTest, LinesBelowTheDefaultLevelAreDropped) {
    EXPECT_EXIT(
        {
            unsetenv("ARA_LOG_LEVEL");
            Register(LogLevel::kInfo);
            ara::log::LogDebug() << "hidden";
            ara::log::LogVerbose() << "hidden";
            ara::log::LogWarn() << "shown";
            std::exit(0);
        },
        testing::ExitedWithCode(0), "^[^\n]* TEST warn shown\n$");
}

TEST(AraLogDeathTest, PlatformConfigurationRaisesTheLevel) {
    EXPECT_EXIT(
        {
            setenv("ARA_LOG_LEVEL", "debug", 1);
            Register(LogLevel::kInfo);
            ara::log::LogDebug() << "debug line";
            ara::log::LogVerbose() << "hidden";
            std::exit(0);
        },
        testing::ExitedWithCode(0), "^[^\n]* TEST debug debug line\n$");
}

TEST(AraLogDeathTest, PlatformConfigurationNeverLowersTheLevel) {
    EXPECT_EXIT(
        {
            setenv("ARA_LOG_LEVEL", "1", 1);
            Register(LogLevel::kWarn);
            ara::log::LogWarn() << "kept";
            std::exit(0);
        },
        testing::ExitedWithCode(0), "TEST warn kept\n");
}

TEST(AraLogDeathTest, OnlyTheFirstRegistrationCounts) {
    EXPECT_EXIT(
        {
            Register(LogLevel::kInfo);
            ara::log::InitLogging("OTHR", "other", LogLevel::kVerbose, LogMode::kRemote, "");
            ara::log::LogVerbose() << "hidden";
            ara::log::LogInfo() << "one";
            std::exit(0);
        },
        testing::ExitedWithCode(0), "^[^\n]* TEST info one\n$");
}

TEST(AraLogDeathTest, FlushSendsThePartSoFar) {
    EXPECT_EXIT(
        {
            Register(LogLevel::kInfo);
            {
                auto stream = ara::log::LogInfo();
                stream << "first";
                stream.Flush();
                stream << "second";
            }
            ara::log::LogInfo().Flush();  // nothing streamed: no empty line
            std::exit(0);
        },
        testing::ExitedWithCode(0), "^[^\n]* TEST info first\n[^\n]* TEST info second\n$");
}

}  // namespace
