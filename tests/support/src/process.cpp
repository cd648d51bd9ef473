/*
 * Starts a program in a forked child with its standard output and error joined into one pipe, and
 * collects that output line by line on a reader thread. A second close-on-exec pipe carries errno
 * and a step name when setup or exec fails, so that the constructor can throw; a successful exec
 * closes that pipe and the parent reads end of file. The reader appends complete lines to m_lines
 * under m_mutex and signals m_changed, which WaitForLine and WaitForExit wait on. The destructor
 * kills the child, then sets m_stop_reading and joins the reader.
 */
#include "test_support/process.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace test_support {
namespace {

// Everything the child needs is prepared before fork: between fork and exec
// only async-signal-safe calls are made.
struct ExecImage {
    // Owns the text; argv and envp point into these strings, so the strings must not change once
    // the pointers are taken.
    std::vector<std::string> strings;
    std::vector<char*> argv;
    std::vector<char*> envp;
};

// argv is path followed by options.args. envp is environ without any key named in options.env,
// with options.env appended; e.g. an inherited PATH=/bin with env {PATH, /x} leaves only PATH=/x,
// placed at the end.
ExecImage Prepare(const std::string& path, const ProcessOptions& options) {
    ExecImage image;
    std::vector<std::string> args{path};
    args.insert(args.end(), options.args.begin(), options.args.end());
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        const std::string key = entry.substr(0, entry.find('='));
        const bool replaced =
            std::any_of(options.env.begin(), options.env.end(), [&](const auto& kv) { return kv.first == key; });
        if (!replaced) {
            env.push_back(entry);
        }
    }
    for (const auto& kv : options.env) {
        env.push_back(kv.first + "=" + kv.second);
    }
    image.strings = args;
    image.strings.insert(image.strings.end(), env.begin(), env.end());
    for (std::size_t i = 0; i < image.strings.size(); ++i) {
        (i < args.size() ? image.argv : image.envp).push_back(image.strings[i].data());
    }
    image.argv.push_back(nullptr);
    image.envp.push_back(nullptr);
    return image;
}

// Writes errno first and then the step name on the report pipe; the parent reads them in that
// order.
[[noreturn]] void ChildFail(int report_fd, const char* step) {
    const int error = errno;
    (void)!write(report_fd, &error, sizeof(error));
    (void)!write(report_fd, step, strlen(step));
    _exit(127);
}

}  // namespace

Process::Process(const std::string& path, ProcessOptions options) {
    ExecImage image = Prepare(path, options);
    posix::Pipe output;
    posix::Pipe report;
    if (!posix::MakePipe(output, O_CLOEXEC) || !posix::MakePipe(report, O_CLOEXEC)) {
        throw std::runtime_error("pipe2 failed");
    }
    // The child uses these plain descriptor numbers; the parent closes its copies of the write
    // ends after fork.
    const int output_end = output.write.get();
    const int report_end = report.write.get();
    m_child = ForkedChild([&] {
        // A host name gets a new UTS namespace first, so the machine's own name stays unchanged.
        if (!options.hostname.empty() &&
            (unshare(CLONE_NEWUTS) != 0 || sethostname(options.hostname.data(), options.hostname.size()) != 0)) {
            ChildFail(report_end, "host name");
        }
        if (!options.working_directory.empty() && chdir(options.working_directory.c_str()) != 0) {
            ChildFail(report_end, "chdir");
        }
        if (dup2(output_end, STDOUT_FILENO) < 0 || dup2(output_end, STDERR_FILENO) < 0) {
            ChildFail(report_end, "dup2");
        }
        if (options.open_files_limit > 0) {
            const rlimit limit{options.open_files_limit, options.open_files_limit};
            // Every descriptor above stderr is marked close-on-exec, so the program starts under
            // the lowered limit with only the three standard ones.
            if (close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) != 0 ||
                setrlimit(RLIMIT_NOFILE, &limit) != 0) {
                ChildFail(report_end, "open files limit");
            }
        }
        // Opened before the credentials change, so that a program that
        // another user runs needs no path that user can search (a checkout
        // under a private directory such as mktemp's).
        const posix::UniqueFd program(options.credentials ? open(image.argv[0], O_RDONLY | O_CLOEXEC) : -1);
        if (options.credentials && !program) {
            ChildFail(report_end, "exec");
        }
        // Groups are set before the user id, because a process that has given up root can no
        // longer change them.
        if (options.credentials &&
            (setgroups(options.credentials->groups.size(), options.credentials->groups.data()) != 0 ||
             setgid(options.credentials->gid) != 0 || setuid(options.credentials->uid) != 0)) {
            ChildFail(report_end, "credentials");
        }
        // Signals ignored or blocked by the test runner must not leak into the program.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int s = 1; s < NSIG; ++s) {
            signal(s, SIG_DFL);
        }
        // Set after the reset so that this is the only disposition that differs from the default.
        if (options.ignore_sigpipe) {
            signal(SIGPIPE, SIG_IGN);
        }
        if (program) {
            fexecve(program.get(), image.argv.data(), image.envp.data());
        } else {
            execve(image.argv[0], image.argv.data(), image.envp.data());
        }
        // Reached only when exec failed; the return is never taken.
        ChildFail(report_end, "exec");
        return 127;
    });
    // Closing the parent's write ends is what makes end of file reachable: the report read returns
    // 0 once exec succeeds, and the output reader sees end of file once every writer has gone.
    output.write.reset();
    report.write.reset();
    int error = 0;
    char step[64] = {};
    ssize_t n;
    do {
        n = read(report.read.get(), &error, sizeof(error));
    } while (n < 0 && errno == EINTR);
    // Any bytes mean the child failed before exec; it is waited for before the throw, and step
    // stays zero-filled with room for its terminating NUL.
    if (n > 0) {
        (void)!read(report.read.get(), step, sizeof(step) - 1);
        m_child.WaitForExit(std::chrono::seconds(5));
        throw std::runtime_error("starting " + path + " failed at " + step + ": " + std::strerror(error));
    }
    m_output = std::move(output.read);
    m_reader = std::thread([this] { ReadOutput(); });
}

Process::~Process() {
    // The reader sees m_stop_reading at its next check, at most one 50 ms poll later, so the join
    // does not wait for the pipe to end.
    m_child.Kill();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop_reading = true;
    }
    if (m_reader.joinable()) {
        m_reader.join();
    }
}

void Process::ReadOutput() {
    char buffer[4096];
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stop_reading) {
                break;
            }
        }
        pollfd p{m_output.get(), POLLIN, 0};
        // The 50 ms bound lets the loop check m_stop_reading even when no output arrives.
        const int ready = poll(&p, 1, 50);
        if (ready <= 0) {
            continue;
        }
        // Read under the lock (poll said it does not wait), so that what has
        // left the pipe is in the lines whenever the lock is free.
        std::lock_guard<std::mutex> lock(m_mutex);
        const ssize_t n = read(m_output.get(), buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        m_partial.append(buffer, static_cast<std::size_t>(n));
        std::size_t start = 0;
        // Cuts every complete line out of m_partial; e.g. m_partial "ab" plus a read of "c\nde"
        // gives the line "abc" and leaves "de".
        for (std::size_t end; (end = m_partial.find('\n', start)) != std::string::npos; start = end + 1) {
            m_lines.push_back(m_partial.substr(start, end - start));
        }
        m_partial.erase(0, start);
        m_changed.notify_all();
    }
    // Both end of file and a stop keep a trailing unterminated fragment as the last line before
    // m_eof is set.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_partial.empty()) {
        m_lines.push_back(m_partial);
        m_partial.clear();
    }
    m_eof = true;
    m_changed.notify_all();
}

bool Process::DrainedLocked() const {
    if (m_eof) {
        return true;
    }
    // Empty, and still held open by a process the child left (at its end
    // the reader takes the rest, a last line without its line end).
    int pending = 0;
    pollfd end{m_output.get(), POLLIN, 0};
    // A closed write end makes poll report the pipe as ready, so this is true only while no bytes
    // are waiting and a writer still holds the pipe open.
    return ioctl(m_output.get(), FIONREAD, &pending) == 0 && pending == 0 && poll(&end, 1, 0) == 0;
}

std::optional<std::size_t> Process::FindLine(const std::string& text, std::size_t from) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (std::size_t i = from; i < m_lines.size(); ++i) {
        if (m_lines[i].find(text) != std::string::npos) {
            return i;
        }
    }
    return std::nullopt;
}

std::optional<std::size_t> Process::WaitForLine(const std::string& text, std::chrono::milliseconds timeout,
                                                std::size_t from) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock<std::mutex> lock(m_mutex);
    // next keeps its place, so lines already checked are not scanned again after each wakeup.
    std::size_t next = from;
    for (;;) {
        for (; next < m_lines.size(); ++next) {
            if (m_lines[next].find(text) != std::string::npos) {
                return next;
            }
        }
        // After end of file or the deadline, one last scan picks up lines that arrived with the
        // final notification.
        if (m_eof || m_changed.wait_until(lock, deadline) == std::cv_status::timeout) {
            for (; next < m_lines.size(); ++next) {
                if (m_lines[next].find(text) != std::string::npos) {
                    return next;
                }
            }
            return std::nullopt;
        }
    }
}

std::size_t Process::CountLines(const std::string& text) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<std::size_t>(std::count_if(
        m_lines.begin(), m_lines.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; }));
}

std::vector<std::string> Process::Lines() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines;
}

std::vector<std::string> Process::LinesFrom(std::size_t from) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (from >= m_lines.size()) {
        return {};
    }
    return std::vector<std::string>(m_lines.begin() + static_cast<std::ptrdiff_t>(from), m_lines.end());
}

// Every line gets a '\n', including a last line that arrived without one.
std::string Process::Output() const {
    std::string all;
    for (const auto& line : Lines()) {
        all += line;
        all += '\n';
    }
    return all;
}

bool Process::Signal(int signal_number) { return m_child.Signal(signal_number); }

bool Process::Running() { return m_child.Running(); }

std::optional<ExitStatus> Process::WaitForExit(std::chrono::milliseconds timeout) {
    const auto status = m_child.WaitForExit(timeout);
    if (!status) {
        return std::nullopt;
    }
    // Everything the process wrote is in the pipe now: wait until the reader
    // has taken it all (or the pipe has closed).  A process it left behind
    // may hold the pipe open and write on, so the pipe's end is not awaited;
    // the bound is for a reader that gets no CPU on a loaded machine.
    std::unique_lock<std::mutex> lock(m_mutex);
    const auto deadline = std::chrono::steady_clock::now() + kDrainBound;
    // Re-checked at least every 20 ms as well as on each notify; the status is returned even when
    // kDrainBound passes first.
    while (!DrainedLocked() && std::chrono::steady_clock::now() < deadline) {
        m_changed.wait_until(lock,
                             std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
    }
    return status;
}

std::pair<std::string, std::string> TsanOptionsWithoutExitPause() {
    // Appended after any inherited options with a space between, as a pair that can replace
    // TSAN_OPTIONS in a child's environment.
    const char* options = std::getenv("TSAN_OPTIONS");
    return {"TSAN_OPTIONS", std::string(options != nullptr ? options : "") + " atexit_sleep_ms=0"};
}

std::pair<std::string, std::string> AsanOptionsForMemoryFigures() {
    // Appended with ':' separators to any inherited ASAN_OPTIONS, setting a 1 MB quarantine, a 64
    // KB per-thread quarantine and a 100 ms interval for releasing freed memory to the system.
    const char* options = std::getenv("ASAN_OPTIONS");
    return {"ASAN_OPTIONS", std::string(options != nullptr ? options : "") +
                                ":quarantine_size_mb=1:thread_local_quarantine_size_kb=64"
                                ":allocator_release_to_os_interval_ms=100"};
}

}  // namespace test_support
