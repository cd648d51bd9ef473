#include "framework/logging.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "test_support/forked_child.h"
#include "test_support/log_recorder.h"

using namespace framework;

namespace {

TEST(LoggingFrontEnd, LinesBeforeAnyBackendAreDroppedByTheMutedBackend) {
    // Each test binary run starts with the muted back-end installed.
    EXPECT_EQ(GetLoggingBackend(), GetMutedLoggingBackend());
    auto muted = GetMutedLoggingBackend();
    for (auto level : {&LoggingBackend::Verbose, &LoggingBackend::Debug, &LoggingBackend::Info, &LoggingBackend::Warn,
                       &LoggingBackend::Error, &LoggingBackend::Fatal}) {
        EXPECT_EQ(((*muted).*level)(), nullptr);
    }
    InfoLog() << "dropped " << 1 << std::string("x") << true;
    muted->FlushAll();
}

TEST(LoggingFrontEnd, EachLevelFunctionReachesItsBackendOperation) {
    test_support::ScopedCapture capture;
    const std::vector<std::pair<LoggingStream (*)(), std::string>> cases = {
        {&VerboseLog, "verbose"}, {&DebugLog, "debug"}, {&InfoLog, "info"},
        {&WarnLog, "warn"},       {&ErrorLog, "error"}, {&FatalLog, "fatal"},
    };
    for (const auto& [function, level] : cases) {
        function() << "line";
    }
    const std::vector<std::string> expected = {"verbose line", "debug line", "info line",
                                               "warn line",    "error line", "fatal line"};
    EXPECT_EQ(capture.sink->Lines(), expected);
}

TEST(LoggingFrontEnd, ValuesReachTheAdapterOperationOfTheirType) {
    test_support::ScopedCapture capture;
    char mutableText[] = "mutable";
    const std::string text = "string";
    InfoLog() << "literal" << mutableText << text << true << std::int32_t{-5} << std::uint32_t{7}
              << std::int64_t{-9000000000} << std::uint64_t{18000000000000000000ull} << std::uint8_t{200}
              << static_cast<long long>(-3) << std::size_t{42} << static_cast<short>(-2);
    const auto tokens = capture.sink->Tokens();
    ASSERT_EQ(tokens.size(), 1u);
    const std::vector<std::string> expected = {
        "cstr:literal", "cstr:mutable", "string:string",   "bool:true",
        "i32:-5",       "u32:7",        "i64:-9000000000", "u64:18000000000000000000",
        "u8:200",       "i64:-3",       "u64:42",          "i16:-2"};
    EXPECT_EQ(tokens[0], expected);
}

TEST(LoggingFrontEnd, TheLineLeavesWhenTheLastCopyOfTheStreamIsDestroyed) {
    test_support::ScopedCapture capture;
    {
        LoggingStream first = InfoLog();
        first << "a";
        {
            LoggingStream copy = first;
            copy << "b";
        }
        // The copy's destructor flushed but the line is still open.
        EXPECT_EQ(capture.sink->flushes.load(), 1);
        EXPECT_TRUE(capture.sink->Lines().empty());
        first << "c";
    }
    EXPECT_EQ(capture.sink->flushes.load(), 2);
    EXPECT_EQ(capture.sink->Lines(), std::vector<std::string>{"info abc"});
    EXPECT_EQ(capture.sink->adapters.load(), 1);
}

TEST(LoggingFrontEnd, StreamWithoutAdapterDropsValuesWithoutCallingAnything) {
    LoggingStream stream(nullptr);
    stream << "text" << std::string("more") << 1 << 2u << false << 1.5 << std::uint8_t{1};
    // Nothing to observe but the absence of a crash; the sanitizer builds
    // catch a dereference of the empty adapter.
    SUCCEED();
}

TEST(LoggingFrontEnd, SetLoggingBackendWithEmptyPointerMutes) {
    auto sink = std::make_shared<test_support::LogRecorder>();
    SetLoggingBackend(std::make_shared<test_support::RecordingBackend>(sink));
    InfoLog() << "kept";
    SetLoggingBackend(nullptr);
    EXPECT_EQ(GetLoggingBackend(), GetMutedLoggingBackend());
    InfoLog() << "dropped";
    ErrorLog() << "dropped";
    EXPECT_EQ(sink->Lines(), std::vector<std::string>{"info kept"});
}

TEST(LoggingFrontEnd, FlushLogsReachesTheCurrentBackend) {
    test_support::ScopedCapture capture;
    FlushLogs();
    FlushLogs();
    EXPECT_EQ(capture.backend->flushAlls.load(), 2);
}

// Threads keep logging while the back-end is replaced again and again: no
// line may reach a released back-end (checked by the sanitizer builds), and
// every line lands in one of the back-ends.
TEST(LoggingFrontEnd, ReplacingTheBackendWhileOtherThreadsLogIsSafe) {
    constexpr int kThreads = 4;
    constexpr int kLinesPerThread = 2000;
    std::vector<std::shared_ptr<test_support::LogRecorder>> sinks;
    sinks.reserve(20);
    for (int i = 0; i < 20; ++i) {
        sinks.push_back(std::make_shared<test_support::LogRecorder>());
    }
    SetLoggingBackend(std::make_shared<test_support::RecordingBackend>(sinks[0]));
    std::vector<std::thread> writers;
    writers.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([] {
            for (int i = 0; i < kLinesPerThread; ++i) {
                InfoLog() << "line " << i;
            }
        });
    }
    for (std::size_t i = 1; i < sinks.size(); ++i) {
        SetLoggingBackend(std::make_shared<test_support::RecordingBackend>(sinks[i]));
        std::this_thread::yield();
    }
    for (auto& writer : writers) {
        writer.join();
    }
    SetLoggingBackend(nullptr);
    std::size_t total = 0;
    for (const auto& sink : sinks) {
        total += sink->Lines().size();
    }
    EXPECT_EQ(total, static_cast<std::size_t>(kThreads * kLinesPerThread));
}

// The ara::log back-end registers once per process, so each case runs in a
// child process and reads what the platform layer wrote to standard error.
TEST(AraLoggingBackend, RegistersOnceAndWritesLinesAtInfoLevelAndAbove) {
    const auto result = test_support::RunInChild([] {
        ::unsetenv("ARA_LOG_LEVEL");
        InfoLog() << "before initialisation";
        InitializeLogging("TST1", "first registration");
        InitializeLogging("TST2", "second registration");
        if (GetAraLoggingBackend("TST3", "ignored") != GetLoggingBackend()) {
            ::_exit(3);
        }
        InfoLog() << "info " << 42 << " " << true;
        WarnLog() << "warn line";
        DebugLog() << "debug line";
        VerboseLog() << "verbose line";
        ErrorLog() << std::string("keep\0cut", 8) << "|";
        FlushLogs();
    });
    ASSERT_TRUE(result.ExitedWith(0)) << result.output;
    EXPECT_EQ(result.output.find("before initialisation"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("TST1 info info 42 true\n"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("TST1 warn warn line\n"), std::string::npos) << result.output;
    EXPECT_EQ(result.output.find("TST2"), std::string::npos) << result.output;
    EXPECT_EQ(result.output.find("debug line"), std::string::npos) << result.output;
    EXPECT_EQ(result.output.find("verbose line"), std::string::npos) << result.output;
    // The string ends at its NUL character.
    EXPECT_NE(result.output.find("TST1 error keep|\n"), std::string::npos) << result.output;
    EXPECT_EQ(result.output.find("cut"), std::string::npos) << result.output;
}

TEST(AraLoggingBackend, PlatformLevelRaiseLetsDebugLinesThrough) {
    const auto result = test_support::RunInChild([] {
        ::setenv("ARA_LOG_LEVEL", "debug", 1);
        InitializeLogging("TST1", "raised");
        DebugLog() << "debug line";
        VerboseLog() << "verbose line";
    });
    ASSERT_TRUE(result.ExitedWith(0)) << result.output;
    EXPECT_NE(result.output.find("TST1 debug debug line"), std::string::npos) << result.output;
    EXPECT_EQ(result.output.find("verbose line"), std::string::npos) << result.output;
}

// A program that ends with exit() while other threads still log: the
// back-ends must outlive the exit-time destructors.  The scenario starts
// threads, so it runs as a program of its own, not in a fork of this test
// process.
TEST(AraLoggingBackend, LoggingThreadsDuringProcessExitDoNotCrash) {
    // Only against a hang: four threads that log without pause and an exit
    // under ThreadSanitizer took up to 50 s when starved (1.5 s otherwise).
    const auto result =
        test_support::RunProgram(FRAMEWORK_TEST_HELPER_PATH, {"logging-exit"}, std::chrono::seconds(240));
    EXPECT_TRUE(result.ExitedWith(0)) << result.status;
    EXPECT_NE(result.output.find("still logging from a thread"), std::string::npos);
}

}  // namespace
