// The monitor start-up, stop and exit, seen from outside: the testmonitor
// program is started as a process, signalled, and its lines and exit status
// are read.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "posix/unique_fd.h"
#include "test_support/capture.h"
#include "test_support/forked_child.h"
#include "test_support/process.h"
#include "test_support/stalled_output.h"
#include "test_support/temp_dir.h"
#include "test_support/wait.h"

extern char** environ;

namespace {

using std::chrono::milliseconds;
using test_support::Process;
using test_support::ProcessOptions;

// Only against a hang: a starved start-up takes seconds.
constexpr milliseconds kStartUp{30000};
// The stop comes within one 500 ms poll of the main thread; the rest is room
// for a loaded machine and for the sanitizers' work at exit (a starved run
// under AddressSanitizer took up to 16 s).
constexpr milliseconds kStopBound{60000};

struct Monitor {
    Monitor(const test_support::TempDir& dir, std::vector<std::string> args, bool createAliveFile = true,
            unsigned openFilesLimit = 0)
        : aliveFile(dir.File("alive")) {
        if (createAliveFile) {
            test_support::WriteFile(aliveFile, "");
        }
        ProcessOptions options;
        options.args = std::move(args);
        options.open_files_limit = openFilesLimit;
        // ThreadSanitizer waits a second at every exit by default; the stop
        // deadlines are about the program, not the sanitizer.
        options.env = {{"TESTMONITOR_ALIVE_FILE", aliveFile},
                       {"TESTMONITOR_TRACE", "1"},
                       test_support::TsanOptionsWithoutExitPause()};
        process.emplace(TESTMONITOR_PATH, options);
    }
    // Index of the line, failing the test when it does not come in time.
    std::size_t Expect(const std::string& text, milliseconds timeout = kStartUp, std::size_t from = 0) {
        const auto index = process->WaitForLine(text, timeout, from);
        EXPECT_TRUE(index.has_value()) << "no line with '" << text << "'; output:\n" << process->Output();
        return index.value_or(0);
    }

    std::string aliveFile;
    std::optional<Process> process;
};

class StopSignal : public ::testing::TestWithParam<int> {};

TEST_P(StopSignal, StopsInOrderWithStatusZero) {
    const int signalNumber = GetParam();
    test_support::TempDir dir("testmonitor-stop");
    // Many retries: a starved run whose checks come late must not end the
    // monitor before the signal does.
    Monitor monitor(dir, {"1000", "100"});
    monitor.Expect("Started monitoring.");
    monitor.Expect("API Check succeeded for test-container");

    ASSERT_TRUE(monitor.process->Signal(signalNumber));
    const auto status = monitor.process->WaitForExit(kStopBound);
    ASSERT_TRUE(status.has_value()) << "still running " << kStopBound.count() << " ms after the signal:\n"
                                    << monitor.process->Output();
    EXPECT_TRUE(status->exited && status->code == 0) << test_support::Describe(*status);

    const std::size_t caught = monitor.Expect("Caught signal " + std::to_string(signalNumber), milliseconds(0));
    const std::size_t stopping = monitor.Expect("Stop monitoring...", milliseconds(0), caught);
    const std::size_t stopped = monitor.Expect("Stopped monitoring.", milliseconds(0), stopping + 1);
    // The runtime object came first and went last; static objects went at
    // the ordinary end of the process.
    EXPECT_EQ(monitor.process->FindLine("testmonitor: runtime object created"), std::optional<std::size_t>(0));
    const std::size_t destroyed = monitor.Expect("testmonitor: runtime object destroyed", milliseconds(0), stopped);
    monitor.Expect("testmonitor: exit-time clean-up", milliseconds(0), destroyed);
    EXPECT_EQ(monitor.process->CountLines("exit."), 0U);
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignal, ::testing::Values(SIGTERM, SIGINT),
                         [](const ::testing::TestParamInfo<int>& test) {
                             return test.param == SIGTERM ? std::string("SIGTERM") : std::string("SIGINT");
                         });

// At the open-files limit from the start there is no descriptor for the
// signal dispatch: both registrations fail visibly and the signals keep
// their default action, so SIGTERM still ends the monitor.
TEST(StopSignalWithoutDescriptors, RegistrationFailsVisiblyAndTheSignalStillEndsTheProcess) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "UndefinedBehaviorSanitizer makes a pipe for each look-up of its vptr check: at this limit it "
                    "takes the program's first virtual call for a fault";
#endif
    test_support::TempDir dir("testmonitor-nofile");
    // Standard input, output and error, and one more for the loader.
    Monitor monitor(dir, {"2", "100"}, true, 4);
    monitor.Expect("Started monitoring.");
    monitor.Expect("Could not register for SIG_INT", milliseconds(0));
    monitor.Expect("Could not register for SIG_TERM", milliseconds(0));
    monitor.Expect("API Check succeeded for test-container");

    ASSERT_TRUE(monitor.process->Signal(SIGTERM));
    const auto status = monitor.process->WaitForExit(milliseconds(3000));
    ASSERT_TRUE(status.has_value()) << "SIGTERM had no effect:\n" << monitor.process->Output();
    EXPECT_FALSE(status->exited) << test_support::Describe(*status);
    EXPECT_EQ(status->signal, SIGTERM) << test_support::Describe(*status);
    EXPECT_EQ(monitor.process->CountLines("Caught signal"), 0U);
}

struct FailureCase {
    const char* name;
    bool aliveAtStart;  // false: the check never succeeds
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class FailingCheck : public ::testing::TestWithParam<FailureCase> {};

TEST_P(FailingCheck, EndsTheProcessWithStatusZeroWithinRetryPlusTwoIntervals) {
    constexpr int kRetry = 2;
    constexpr int kInterval = 100;
    test_support::TempDir dir("testmonitor-fail");
    Monitor monitor(dir, {std::to_string(kRetry), std::to_string(kInterval)}, GetParam().aliveAtStart);
    monitor.Expect("Started monitoring.");
    if (GetParam().aliveAtStart) {
        monitor.Expect("API Check succeeded for test-container");
        ASSERT_EQ(std::remove(monitor.aliveFile.c_str()), 0);
    }
    // (retry + 2) intervals, plus a margin for a loaded machine, on which a
    // starved monitor takes seconds more (the exact rule is the framework
    // observable's test, on a clock of its own).
    const milliseconds bound((kRetry + 2) * kInterval + 8000);
    const auto status = monitor.process->WaitForExit(bound);
    ASSERT_TRUE(status.has_value()) << "still running:\n" << monitor.process->Output();
    EXPECT_TRUE(status->exited && status->code == 0) << test_support::Describe(*status);

    const std::size_t lastRetry = monitor.Expect("Retry count 2", milliseconds(0));
    const std::size_t report = monitor.Expect("Process test-container alive: false", milliseconds(0), lastRetry);
    const std::size_t died =
        monitor.Expect("Process test-container just died! Executing reaction right now.", milliseconds(0), report);
    monitor.Expect("Process test-container: exit.", milliseconds(0), died);
    // Ended from the timer thread: no orderly stop, no teardown, no
    // exit-time destructors.
    EXPECT_EQ(monitor.process->CountLines("Stop monitoring..."), 0U);
    EXPECT_EQ(monitor.process->CountLines("runtime object destroyed"), 0U);
    EXPECT_EQ(monitor.process->CountLines("exit-time clean-up"), 0U);
}

INSTANTIATE_TEST_SUITE_P(Cases, FailingCheck,
                         ::testing::Values(FailureCase{"ServiceGoesAway", true}, FailureCase{"NeverThere", false}),
                         [](const ::testing::TestParamInfo<FailureCase>& test) { return test.param.name; });

struct ArgumentsCase {
    const char* name;
    std::vector<std::string> args;
    bool warning;
    const char* settings;  // as the connection line shows them
};

void PrintTo(const ArgumentsCase& c, std::ostream* os) { *os << c.name; }

class MonitorCommandLine : public ::testing::TestWithParam<ArgumentsCase> {};

TEST_P(MonitorCommandLine, SetsRetryAndIntervalOrWarnsAndUsesTheDefaults) {
    const ArgumentsCase& c = GetParam();
    test_support::TempDir dir("testmonitor-args");
    Monitor monitor(dir, c.args);
    const std::size_t connect = monitor.Expect("testmonitor: connecting to");
    EXPECT_THAT(monitor.process->Lines()[connect], ::testing::HasSubstr(c.settings));
    EXPECT_THAT(monitor.process->Lines()[connect], ::testing::HasSubstr("instance testmonitor"));
    EXPECT_EQ(monitor.process->CountLines(
                  "no valid configuration for test-container found. Using default configuration instead"),
              c.warning ? 1U : 0U);
    ASSERT_TRUE(monitor.process->Signal(SIGTERM));
    const auto status = monitor.process->WaitForExit(milliseconds(5000));
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->exited && status->code == 0) << test_support::Describe(*status);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MonitorCommandLine,
    ::testing::Values(ArgumentsCase{"NoArgument", {}, true, "every 1000 ms, 3 retries"},
                      ArgumentsCase{"OneArgument", {"5"}, true, "every 1000 ms, 3 retries"},
                      ArgumentsCase{"NotANumber", {"five", "200"}, true, "every 1000 ms, 3 retries"},
                      ArgumentsCase{"ZeroInterval", {"5", "0"}, true, "every 1000 ms, 3 retries"},
                      ArgumentsCase{"TwoArguments", {"5", "200"}, false, "every 200 ms, 5 retries"},
                      ArgumentsCase{"ExtraArgumentsIgnored", {"4", "150", "x", "y"}, false, "every 150 ms, 4 retries"}),
    [](const ::testing::TestParamInfo<ArgumentsCase>& test) { return test.param.name; });

// --- A reader of standard error that does not read ---------------------------

// testmonitor with its standard error on a descriptor of the test's (an
// output whose buffer is full, whose reader has gone, a socket standing in
// for the journal).  Killed and reaped if it still runs at the end.
class SpawnedMonitor {
public:
    SpawnedMonitor(int standardError, const std::string& aliveFile, const std::vector<std::string>& args,
                   std::vector<std::pair<std::string, std::string>> extraEnvironment = {})
        : m_null(::open("/dev/null", O_WRONLY | O_CLOEXEC)) {
        test_support::ForkOptions options;
        options.stdout_fd = m_null.get();
        options.stderr_fd = standardError;
        options.unset_env = {"JOURNAL_STREAM"};
        options.env = {{"TESTMONITOR_ALIVE_FILE", aliveFile}, test_support::TsanOptionsWithoutExitPause()};
        options.env.insert(options.env.end(), extraEnvironment.begin(), extraEnvironment.end());
        m_child = test_support::StartProgram(TESTMONITOR_PATH, args, options);
    }
    SpawnedMonitor(const SpawnedMonitor&) = delete;
    SpawnedMonitor& operator=(const SpawnedMonitor&) = delete;

    pid_t pid() const { return m_child.pid(); }
    // True when it ended with exit status 0 within the timeout.
    bool ExitsWithZero(milliseconds timeout) {
        m_status = m_child.WaitForExit(timeout);
        return m_status == test_support::ExitedWith(0);
    }
    std::string Status() const { return m_status ? test_support::Describe(*m_status) : "still running"; }
    // Whether it has installed its handler for the signal (the registry
    // catches it).
    bool Catches(int signalNumber) const {
        std::ifstream status("/proc/" + std::to_string(m_child.pid()) + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("SigCgt:", 0) == 0) {
                const unsigned long long caught = std::stoull(line.substr(7), nullptr, 16);
                return (caught >> (signalNumber - 1) & 1ULL) != 0;
            }
        }
        return false;
    }

private:
    posix::UniqueFd m_null;
    test_support::ForkedChild m_child;
    std::optional<test_support::ExitStatus> m_status;
};

// A monitor whose file is there at first, its standard error full.
class StalledStderr : public ::testing::Test {
protected:
    StalledStderr() { test_support::WriteFile(aliveFile, ""); }

    // Starts the monitor on the full output; only the monitor holds its
    // writing end then.
    std::unique_ptr<SpawnedMonitor> Start(const std::vector<std::string>& args) {
        auto monitor = std::make_unique<SpawnedMonitor>(output.WriteEnd(), aliveFile, args);
        output.CloseWriteEnd();
        return monitor;
    }

    test_support::TempDir dir{"testmonitor-stalled"};
    const std::string aliveFile = dir.File("alive");
    test_support::StalledOutput output;
};

class StalledStderrExit : public StalledStderr, public ::testing::WithParamInterface<bool> {};

// Logging never holds up the timers: with nobody reading its standard error
// the monitor still sees its file go and ends with status 0; lines still
// waiting then leave when the reader reads (within the flush time-out).
TEST_P(StalledStderrExit, RemovedFileIsDetectedAndTheExitLineLeavesWhenRead) {
    const bool reads = GetParam();
    const auto started = Start({"1", "100"});
    SpawnedMonitor& monitor = *started;
    ASSERT_GT(monitor.pid(), 0);
    std::this_thread::sleep_for(milliseconds(300));
    ASSERT_EQ(std::remove(aliveFile.c_str()), 0);
    if (!reads) {
        EXPECT_TRUE(monitor.ExitsWithZero(milliseconds(10000))) << "blocked by its standard error";
        return;
    }
    std::this_thread::sleep_for(milliseconds(700));
    const std::string text = output.ReadAll(milliseconds(10000));
    EXPECT_TRUE(monitor.ExitsWithZero(milliseconds(5000)));
    EXPECT_NE(text.find("Process test-container: exit."), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(Readers, StalledStderrExit, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& test) {
                             return test.param ? std::string("ReadLate") : std::string("NeverRead");
                         });

// A reader that reads, however slowly, gets every line up to the exit line:
// the exit waits for standard error as long as it takes lines.  Here 2 s of
// lines (three for each check every 10 ms) wait behind the full buffer, and
// the reader frees room for them at 20 KiB a second, so they take longer
// than the 2 s that a stalled reader is waited for.
TEST_F(StalledStderr, ASlowReaderGetsTheExitLine) {
    auto monitor =
        std::make_unique<SpawnedMonitor>(output.WriteEnd(), aliveFile, std::vector<std::string>{"1", "10"},
                                         std::vector<std::pair<std::string, std::string>>{{"ARA_LOG_LEVEL", "debug"}});
    output.CloseWriteEnd();
    ASSERT_GT(monitor->pid(), 0);
    std::this_thread::sleep_for(milliseconds(2000));
    ASSERT_EQ(std::remove(aliveFile.c_str()), 0);
    const auto removed = std::chrono::steady_clock::now();
    std::string text = output.ReadSlowly(2048, milliseconds(100), [&] {
        return !monitor->ExitsWithZero(milliseconds(0)) &&
               std::chrono::steady_clock::now() - removed < std::chrono::seconds(30);
    });
    text += output.ReadAll(milliseconds(10000));
    EXPECT_TRUE(monitor->ExitsWithZero(milliseconds(5000))) << monitor->Status();
    const auto first = text.find_first_not_of('\n');
    EXPECT_NE(text.find("Process test-container: exit."), std::string::npos)
        << text.substr(first == std::string::npos ? 0 : first);
}

TEST_F(StalledStderr, StopsOnSigtermWithoutAReader) {
    const auto started = Start({"2", "100"});
    SpawnedMonitor& monitor = *started;
    ASSERT_GT(monitor.pid(), 0);
    ASSERT_TRUE(test_support::WaitUntil([&] { return monitor.Catches(SIGTERM); }, milliseconds(5000)));
    ASSERT_EQ(::kill(monitor.pid(), SIGTERM), 0);
    // One 500 ms stop poll and the flush time-out (2 s), with a margin.
    EXPECT_TRUE(monitor.ExitsWithZero(milliseconds(8000))) << "SIGTERM had no effect";
}

// --- A reader that has gone, and the journal ---------------------------------

struct GoneReaderCase {
    const char* name;
    bool fileRemoved;  // otherwise: stopped by SIGTERM
};

void PrintTo(const GoneReaderCase& c, std::ostream* os) { *os << c.name; }

class GoneReader : public ::testing::TestWithParam<GoneReaderCase> {};

// The reader of standard error goes away (SIGPIPE keeps its default action):
// the lines are lost, the monitor is not; it still reports its file gone, or
// stops in order, with status 0.
TEST_P(GoneReader, LoggingNeverEndsTheMonitor) {
    test_support::TempDir dir("testmonitor-gone-reader");
    const std::string aliveFile = dir.File("alive");
    test_support::WriteFile(aliveFile, "");
    posix::Pipe output;
    ASSERT_TRUE(posix::MakePipe(output, O_CLOEXEC));
    SpawnedMonitor monitor(output.write.get(), aliveFile, {"1", "100"});
    ASSERT_GT(monitor.pid(), 0);
    output.write.reset();
    ASSERT_TRUE(test_support::WaitUntil([&] { return monitor.Catches(SIGTERM); }, milliseconds(5000)));
    output.read.reset();  // the reader goes; every line from now on meets no reader
    if (GetParam().fileRemoved) {
        ASSERT_EQ(std::remove(aliveFile.c_str()), 0);
    } else {
        ASSERT_EQ(::kill(monitor.pid(), SIGTERM), 0);
    }
    EXPECT_TRUE(monitor.ExitsWithZero(milliseconds(10000))) << monitor.Status();
}

INSTANTIATE_TEST_SUITE_P(Cases, GoneReader,
                         ::testing::Values(GoneReaderCase{"FileRemoved", true}, GoneReaderCase{"Sigterm", false}),
                         [](const ::testing::TestParamInfo<GoneReaderCase>& test) { return test.param.name; });

struct JournalCase {
    const char* name;
    enum { kNamesStandardError, kNamesAnotherStream, kUnset } journalStream;
    bool prefixed;
};

void PrintTo(const JournalCase& c, std::ostream* os) { *os << c.name; }

class JournalStream : public ::testing::TestWithParam<JournalCase> {};

// Standard error is a stream socket, as the journal's is.  When
// JOURNAL_STREAM names it, each line starts with its syslog priority, so
// that "journalctl -p err" shows the exit line; otherwise the lines are as
// ever.
TEST_P(JournalStream, LinesCarryTheirPriorityOnlyForTheJournal) {
    const JournalCase& c = GetParam();
    test_support::TempDir dir("testmonitor-journal");
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    posix::UniqueFd reader(ends[0]);
    posix::UniqueFd writer(ends[1]);
    struct stat stream {};
    ASSERT_EQ(::fstat(c.journalStream == JournalCase::kNamesStandardError ? writer.get() : reader.get(), &stream), 0);
    std::vector<std::pair<std::string, std::string>> environment;
    if (c.journalStream != JournalCase::kUnset) {
        environment.emplace_back("JOURNAL_STREAM", std::to_string(stream.st_dev) + ":" + std::to_string(stream.st_ino));
    }
    // The file is never there: an evaluation fails, and the monitor ends
    // with its exit line.
    SpawnedMonitor monitor(writer.get(), dir.File("alive"), {"0", "100"}, environment);
    ASSERT_GT(monitor.pid(), 0);
    writer.reset();
    const std::string text = test_support::ReadToEnd(reader.get());
    ASSERT_TRUE(monitor.ExitsWithZero(milliseconds(10000))) << monitor.Status();

    const struct {
        const char* text;
        const char* level;
        const char* priority;
    } expected[] = {
        {"Started monitoring.", " TSTM info ", "<6>"},
        {"API Check failed for test-container", " TSTM error ", "<3>"},
        {"Process test-container: exit.", " TSTM error ", "<3>"},
    };
    std::istringstream lines(text);
    std::size_t seen = 0;
    for (std::string line; std::getline(lines, line);) {
        for (const auto& e : expected) {
            if (line.find(e.text) == std::string::npos) {
                continue;
            }
            ++seen;
            EXPECT_NE(line.find(std::string(e.level) + e.text), std::string::npos) << line;
            if (c.prefixed) {
                EXPECT_EQ(line.rfind(e.priority, 0), 0U) << line;
            } else {
                EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(line[0]))) << line;
            }
        }
        if (c.prefixed) {
            EXPECT_EQ(line[0], '<') << "every line has its priority: " << line;
        }
    }
    EXPECT_GE(seen, 3U) << text;
}

INSTANTIATE_TEST_SUITE_P(Cases, JournalStream,
                         ::testing::Values(JournalCase{"NamesStandardError", JournalCase::kNamesStandardError, true},
                                           JournalCase{"NamesAnotherStream", JournalCase::kNamesAnotherStream, false},
                                           JournalCase{"Unset", JournalCase::kUnset, false}),
                         [](const ::testing::TestParamInfo<JournalCase>& test) { return test.param.name; });

}  // namespace
