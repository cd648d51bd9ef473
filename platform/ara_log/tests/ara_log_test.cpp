/*
 * Tests of ara::log as seen on standard error. Because registration counts only once per process,
 * each case runs in a forked child (through EXPECT_EXIT or ForkedChild) that registers, logs and
 * exits, while the parent checks the text that reached the child's standard error. The first cases
 * cover formatting, levels, registration and Flush. The later cases point standard error at a
 * reader that does not read (a pipe or a stream socket) to check that calls never wait, that
 * dropped lines are counted once, and that the exit waits only a bounded time. The last cases
 * point descriptor 2 elsewhere mid-run, or make every stat call fail, to check that the descriptor
 * is looked at again about once a second rather than on each line.
 */
#include "ara/log/logging.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "posix/unique_fd.h"
#include "test_support/capture.h"
#include "test_support/forked_child.h"
#include "test_support/stalled_output.h"
#include "test_support/syscall_filter.h"

// Registration happens once per process, so every case runs in a child.
namespace {

using ara::log::LogLevel;
using ara::log::LogMode;

// Every line written after this carries the id as " TEST <level> ", which the expected patterns
// match.
void Register(LogLevel level) { ara::log::InitLogging("TEST", "test application", level, LogMode::kRemote, ""); }

TEST(AraLogDeathTest, LinesBeforeRegistrationAreDropped) {
    // The pattern anchors the child's whole standard error to a single line, so "before" must not
    // appear at all, not even as a separate line.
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
    // The expected text shows a bool written as "true", a uint8 and an int8 written as numbers
    // rather than characters, the full uint64 range, and a double as "1.5", all with no separators
    // added.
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
    // Flush writes "first" as a line of its own, the rest of the stream is written when it is
    // destroyed at the end of the block, and the anchored pattern shows that the empty Flush
    // produced no line.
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

// --- A reader that does not read --------------------------------------------

using std::chrono::milliseconds;
using test_support::StalledOutput;

// Splits on '\n' and keeps only the non-empty pieces; text after the last newline is left out. For
// example, "a\n\nb\nc" gives {"a", "b"}.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        if (end > start) {
            lines.push_back(text.substr(start, end - start));  // the filler gives empty lines
        }
    }
    return lines;
}

// Forks a child whose standard error is the stalled output; `body` runs
// there and the child ends with exit(0), so the exit-time handlers run.
template <typename Body>
test_support::ForkedChild StartWithStderr(StalledOutput& output, Body body) {
    // The body is taken by reference and runs only in the child, whose descriptor 2 becomes the
    // write end of the stalled output.
    test_support::ForkOptions options;
    options.stderr_fd = output.WriteEnd();
    test_support::ForkedChild child(
        [&body]() -> int {
            body();
            std::exit(0);
        },
        options);
    // The parent's copy of the write end is closed, so afterwards only the child holds it.
    output.CloseWriteEnd();
    return child;
}

// A pipe is written through poll or a second non-blocking descriptor, while a stream socket is
// written with send and MSG_DONTWAIT, so the two parameters exercise different write methods.
class StalledReader : public ::testing::TestWithParam<StalledOutput::Kind> {};

// The calls return at once while nobody reads; what does not fit the queue is
// dropped, and the count follows once the queue has been written out.
TEST_P(StalledReader, CallsNeverWaitAndDroppedLinesAreCounted) {
    // Each line is over 110 bytes, so 5000 of them come to more than 550 KB. That is well above
    // the 256 KiB queue plus whatever the pipe or socket buffers, so some lines must be dropped.
    constexpr int kLines = 5000;
    StalledOutput output(GetParam());
    posix::Pipe report;
    posix::Pipe go;
    ASSERT_TRUE(posix::MakePipe(report, O_CLOEXEC) && posix::MakePipe(go, O_CLOEXEC));
    // The report pipe carries how long the logging loop took. The go pipe holds the child until
    // the parent has read that report, and the parent starts reading standard error only after
    // writing go.
    auto child = StartWithStderr(output, [&] {
        Register(LogLevel::kInfo);
        const std::string padding(100, 'p');
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kLines; ++i) {
            ara::log::LogInfo() << "line " << std::int32_t{i} << " " << padding.c_str();
        }
        const auto took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
        const std::int64_t ms = took.count();
        (void)!::write(report.write.get(), &ms, sizeof ms);
        char byte;
        (void)!::read(go.read.get(), &byte, 1);
        ara::log::LogInfo().Flush();  // the reader reads again: the queue drains
        ara::log::LogInfo() << "after the stall";
    });
    // The parent closes the ends it does not use, so a child that dies early gives end of file on
    // report instead of holding the poll to its time-out.
    report.write.reset();
    go.read.reset();

    std::int64_t took = -1;
    pollfd entry{report.read.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&entry, 1, 10000), 1) << "logging calls still wait for the reader";
    ASSERT_EQ(::read(report.read.get(), &took, sizeof took), static_cast<ssize_t>(sizeof took));
    // With no reader, the 5000 calls together must take under five seconds, which they could not
    // do if any call waited.
    EXPECT_LT(took, 5000) << "logging calls waited for the reader";
    ASSERT_EQ(::write(go.write.get(), "g", 1), 1);
    // Once go is written the child goes on and exits, and ReadAll collects everything the queue
    // still had to write.
    const auto lines = Lines(output.ReadAll(milliseconds(20000)));
    const auto status = child.WaitForExit(milliseconds(10000));
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->exited && status->code == 0) << test_support::Describe(*status);

    // The lines that got through are the first ones, in order; the count of
    // the others comes once, before the next line.
    int received = 0;
    int notices = 0;
    long droppedCount = 0;
    bool afterNotice = false;
    for (const std::string& line : lines) {
        const std::size_t logged = line.find(" TEST info line ");
        const std::size_t dropped = line.find(" log messages dropped");
        if (logged != std::string::npos) {
            // 16 is the length of " TEST info line ". Each number must equal the count received so
            // far, which shows that the first lines arrive in order, with none missing and none
            // after the notice.
            EXPECT_EQ(std::stoi(line.substr(logged + 16)), received) << "out of order or after the notice";
            EXPECT_EQ(notices, 0);
            ++received;
        } else if (dropped != std::string::npos) {
            // For "... TEST warn 4321 log messages dropped", rfind finds the space before 4321, so
            // count points at "4321" and the substring up to dropped is parsed.
            const std::size_t count = line.rfind(' ', dropped - 1) + 1;
            EXPECT_NE(line.find(" TEST warn "), std::string::npos) << line;
            ++notices;
            droppedCount = std::stol(line.substr(count, dropped - count));
        } else if (line.find("TEST info after the stall") != std::string::npos) {
            // The line logged after the stall must come after exactly one notice.
            afterNotice = notices == 1;
        } else {
            ADD_FAILURE() << "unexpected line: " << line;
        }
    }
    EXPECT_EQ(notices, 1);
    EXPECT_GT(droppedCount, 0);
    // Every line is either received or included in the dropped count, so none is lost without
    // being counted.
    EXPECT_EQ(received + droppedCount, kLines);
    EXPECT_TRUE(afterNotice) << "the line after the stall came before the count or not at all";
}

INSTANTIATE_TEST_SUITE_P(Outputs, StalledReader,
                         ::testing::Values(StalledOutput::Kind::kPipe, StalledOutput::Kind::kStreamSocket),
                         [](const ::testing::TestParamInfo<StalledOutput::Kind>& test) {
                             return test.param == StalledOutput::Kind::kPipe ? std::string("Pipe")
                                                                             : std::string("StreamSocket");
                         });

// Lines still waiting when the process exits leave when the reader reads,
// within the flush time-out; a reader that never reads holds the exit up
// only that long.
TEST(StalledReaderAtExit, WaitingLinesLeaveWhenReadAndTheExitWaitsOnlySoLong) {
    // Runs once with a reader that reads late and once with one that never reads; each run uses a
    // fresh output and child.
    for (const bool reads : {true, false}) {
        SCOPED_TRACE(reads ? "reader reads late" : "reader never reads");
        StalledOutput output;
        const auto start = std::chrono::steady_clock::now();
        auto child = StartWithStderr(output, [] {
            Register(LogLevel::kInfo);
            ara::log::LogWarn() << "first";
            ara::log::LogError() << "last";
        });
        if (reads) {
            // The child has logged and begun exiting by now, so the two lines wait in the queue
            // until this read.
            std::this_thread::sleep_for(milliseconds(300));
            const auto lines = Lines(output.ReadAll(milliseconds(10000)));
            ASSERT_EQ(lines.size(), 2u);
            EXPECT_NE(lines[0].find("TEST warn first"), std::string::npos);
            EXPECT_NE(lines[1].find("TEST error last"), std::string::npos);
        }
        const auto status = child.WaitForExit(milliseconds(10000));
        ASSERT_TRUE(status.has_value()) << "the exit waited for ever";
        EXPECT_TRUE(status->exited && status->code == 0) << test_support::Describe(*status);
        // Even a reader that never reads must not hold up the exit, so the whole run must stay
        // under eight seconds.
        EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(8000));
    }
}

// Descriptor 2 pointed at another pipe while the program logs: the lines
// follow it (what descriptor 2 is gets looked at again once a second).
TEST(StandardError, LinesFollowADescriptorTwoPointedElsewhere) {
    posix::Pipe first;
    posix::Pipe second;
    posix::Pipe stop;
    // The stop pipe's read end is non-blocking, so the child's check for the stop byte returns at
    // once.
    ASSERT_TRUE(posix::MakePipe(first, O_CLOEXEC) && posix::MakePipe(second, O_CLOEXEC) &&
                posix::MakePipe(stop, O_CLOEXEC | O_NONBLOCK));
    test_support::ForkOptions options;
    options.stderr_fd = first.write.get();
    test_support::ForkedChild child(
        [&]() -> int {
            Register(LogLevel::kInfo);
            ara::log::LogInfo() << "before";
            ::dup2(second.write.get(), STDERR_FILENO);
            char byte;
            for (std::int32_t i = 0; i < 1000 && ::read(stop.read.get(), &byte, 1) != 1; ++i) {
                ara::log::LogInfo() << "after " << i;
                std::this_thread::sleep_for(milliseconds(20));
            }
            std::exit(0);
        },
        options);
    first.write.reset();
    second.write.reset();
    stop.read.reset();
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + milliseconds(10000);
    // Reads the second pipe until an "after" line appears or ten seconds pass.
    while (text.find(" TEST info after ") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd entry{second.read.get(), POLLIN, 0};
        if (::poll(&entry, 1, 100) == 1) {
            char chunk[4096];
            const ssize_t n = ::read(second.read.get(), chunk, sizeof chunk);
            if (n <= 0) {
                break;
            }
            text.append(chunk, static_cast<std::size_t>(n));
        }
    }
    ASSERT_EQ(::write(stop.write.get(), "s", 1), 1);
    const auto status = child.WaitForExit(milliseconds(10000));
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->exited && status->code == 0) << test_support::Describe(*status);
    EXPECT_NE(text.find(" TEST info after "), std::string::npos) << "no line reached the new standard error";
    // "before" was written ahead of the dup2, so it must be only on the first pipe, whose read end
    // the parent still holds.
    EXPECT_EQ(text.find("before"), std::string::npos) << text;
    char chunk[4096];
    const ssize_t n = ::read(first.read.get(), chunk, sizeof chunk);
    ASSERT_GT(n, 0);
    EXPECT_NE(std::string(chunk, static_cast<std::size_t>(n)).find(" TEST info before\n"), std::string::npos);
}

// A line does not look at what descriptor 2 is each time: with every stat
// call failing on the logging thread, the lines that follow the first one
// within the second still leave.
TEST(StandardError, ALineDoesNotLookAtTheDescriptorEachTime) {
    posix::Pipe output;
    ASSERT_TRUE(posix::MakePipe(output, O_CLOEXEC));
    test_support::ForkOptions options;
    options.stderr_fd = output.write.get();
    test_support::ForkedChild child(
        []() -> int {
            Register(LogLevel::kInfo);
            ara::log::LogInfo() << "first";
            // From here on every stat call made by this thread fails with EPERM. Exit code 3 marks
            // a filter that could not be installed, which the status check then reports.
            if (!test_support::FilterSystemCalls(
                    {
#ifdef __NR_fstat
                        __NR_fstat,
#endif
                        __NR_newfstatat, __NR_statx},
                    test_support::FailWith(EPERM))) {
                std::exit(3);
            }
            // The first line looked at descriptor 2 just before the filter, so these lines within
            // the second reuse that result. Any further fstat would fail, and the line would be
            // dropped.
            for (std::int32_t i = 0; i < 20; ++i) {
                ara::log::LogInfo() << "line " << i;
            }
            std::exit(0);
        },
        options);
    output.write.reset();
    // Reads until the child's write end closes at its exit.
    const std::string text = test_support::ReadToEnd(output.read.get());
    const auto status = child.WaitForExit(milliseconds(10000));
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->exited && status->code == 0) << test_support::Describe(*status);
    EXPECT_NE(text.find(" TEST info first\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" TEST info line 0\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" TEST info line 19\n"), std::string::npos) << text;
}

}  // namespace
