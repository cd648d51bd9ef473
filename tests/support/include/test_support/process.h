// Starting programs under test as real processes and watching them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "test_support/forked_child.h"

namespace test_support {

struct ProcessOptions {
    std::vector<std::string> args;                         // without the program name
    std::vector<std::pair<std::string, std::string>> env;  // added to (or replacing in) the test's environment
    std::string hostname;           // when set: the process runs in a UTS namespace of its own with this host name
    std::string working_directory;  // when set: the process starts there
    // When set: the process's limit of open descriptors (RLIMIT_NOFILE), and
    // it inherits no descriptors beyond standard input, output and error.
    unsigned open_files_limit = 0;
    // When set: the process runs as this user, with this primary group and
    // these supplementary groups (the test runs as root).
    struct Credentials {
        uid_t uid;
        gid_t gid;
        std::vector<gid_t> groups;
    };
    std::optional<Credentials> credentials = std::nullopt;
    // When set: the process starts with SIGPIPE ignored, as systemd starts a
    // service (IgnoreSIGPIPE=yes, its default); otherwise every signal has its
    // default action.
    bool ignore_sigpipe = false;
};

// A child process whose standard output and standard error are captured line
// by line.  The destructor kills (SIGKILL) and reaps it when it still runs;
// the child also gets SIGKILL when the test process dies.
class Process {
public:
    explicit Process(const std::string& path, ProcessOptions options = {});
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return m_child.pid(); }

    // Index of the first line at or after `from` that contains `text`, waiting up to `timeout` for it.
    std::optional<std::size_t> WaitForLine(const std::string& text, std::chrono::milliseconds timeout,
                                           std::size_t from = 0);
    // Index of the first line at or after `from` containing `text`, without waiting.
    std::optional<std::size_t> FindLine(const std::string& text, std::size_t from = 0) const;
    std::size_t CountLines(const std::string& text) const;
    std::vector<std::string> Lines() const;
    // The lines from index `from` on (none when there are not that many yet).
    std::vector<std::string> LinesFrom(std::size_t from) const;
    std::string Output() const;  // all lines so far, each ending with a newline

    bool Signal(int signal_number);
    // The exit status once the process has ended, waiting up to `timeout`; all
    // of its output has been read by then (the reader is given up to
    // kDrainBound more to take what is still in the pipe).
    std::optional<ExitStatus> WaitForExit(std::chrono::milliseconds timeout);
    bool Running();

    static constexpr std::chrono::seconds kDrainBound{10};

private:
    void ReadOutput();
    // Nothing of the output is left in the pipe (or the pipe has closed).
    bool DrainedLocked() const;

    ForkedChild m_child;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_lines;
    std::string m_partial;
    bool m_eof = false;
    bool m_stop_reading = false;
    posix::UniqueFd m_output;  // the pipe's reading end; read by m_reader
    std::thread m_reader;
};

// The TSAN_OPTIONS entry for a program's environment: the test's own
// options with ThreadSanitizer's pause at exit turned off (that pause is not
// the program's).
std::pair<std::string, std::string> TsanOptionsWithoutExitPause();

// The ASAN_OPTIONS entry for a program whose memory a test measures: the
// test's own options with AddressSanitizer keeping next to no freed memory
// for itself and giving free memory back to the system soon (that memory is
// the sanitizer's, not the program's).
std::pair<std::string, std::string> AsanOptionsForMemoryFigures();

}  // namespace test_support
