// idle_floor: the bare minimum that a monitor's job needs at rest, and no
// more: the wake-ups the monitor must make and the work its check must do.
// Nothing of this system's own design is in it (no ara::log, no receiving
// thread, no thread pool, no log daemon), so that the idle benchmark, which
// runs one beside each monitor and measures both alike, shows what that
// design costs.
//
//   idle_floor --interval <ms> [--name <container>] [--app <id>]
//              [--check none|storage|call|event] [--storage <file> --key <key>]
//              [--reply-poll <ms>]
//
// Always: the main thread polls a stop flag every 500 ms; one thread waits
// for SIGTERM/SIGINT (blocked, it never wakes at rest); two timer threads
// wait one interval on a condition variable, one running the check and
// recording its success, the other judging the time since the last success
// and writing the two info lines of a healthy evaluation to standard error,
// one write each, in the line format of the monitors.
// The check:
//   none     nothing;
//   storage  reads the storage file and parses it (JSON) for the entry;
//   call     one request/answer round trip with a peer process over a Unix
//            sequenced-packet socket; the checking thread waits for the
//            answer itself;
//   event    sends one packet that the peer echoes and looks for the echo
//            every 10 ms, up to 1 s (tessary's self-test wait).
// --reply-poll starts a thread that wakes every <ms> milliseconds and looks
// at a flag (tessary's reply thread).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "benchmarks/options.h"
#include "posix/unique_fd.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    std::uint32_t interval = 1000;
    std::string name = "floor";
    std::string app = "FLOR";
    std::string check = "none";
    std::string storage;
    std::string key;
    std::uint32_t replyPoll = 0;
};

constexpr const char* kUsage =
    "usage: idle_floor --interval <ms> [--name <container>] [--app <id>] "
    "[--check none|storage|call|event] [--storage <file> --key <key>] [--reply-poll <ms>]";

Options Parse(int argc, char** argv) {
    Options options;
    auto number = [](std::uint32_t& target) {
        return [&target](const std::string& value) {
            target = static_cast<std::uint32_t>(std::stoul(value));
            return true;
        };
    };
    auto text = [](std::string& target) {
        return [&target](const std::string& value) {
            target = value;
            return true;
        };
    };
    const benchmarks::OptionTable table{{{"--interval", number(options.interval)},
                                         {"--name", text(options.name)},
                                         {"--app", text(options.app)},
                                         {"--check", text(options.check)},
                                         {"--storage", text(options.storage)},
                                         {"--key", text(options.key)},
                                         {"--reply-poll", number(options.replyPoll)}},
                                        {}};
    benchmarks::ParseOptionsOrExit(argc, argv, table, kUsage);
    const bool known =
        options.check == "none" || options.check == "storage" || options.check == "call" || options.check == "event";
    if (options.interval == 0 || !known || (options.check == "storage" && options.storage.empty())) {
        benchmarks::ExitWithUsage(kUsage);
    }
    return options;
}

std::int64_t Milliseconds(Clock::time_point at) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

class StopFlag {
public:
    void Request() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_changed.notify_all();
    }
    bool Requested() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_stop;
    }
    // Waits until the deadline; false when a stop came first.
    bool WaitUntil(Clock::time_point deadline) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return !m_changed.wait_until(lock, deadline, [this] { return m_stop; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_stop = false;
};

// Echoes every packet back until the other end closes; runs in a child
// process forked before any thread starts.
[[noreturn]] void Echo(int fd) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    char packet[256];
    for (;;) {
        const ssize_t n = ::recv(fd, packet, sizeof(packet), 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0 || ::send(fd, packet, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) {
            ::_exit(0);
        }
    }
}

class Floor {
public:
    explicit Floor(Options options) : m_options(std::move(options)) {}

    int Run() {
        sigset_t stopSignals;
        sigemptyset(&stopSignals);
        sigaddset(&stopSignals, SIGTERM);
        sigaddset(&stopSignals, SIGINT);
        ::pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
        if (m_options.check == "call" || m_options.check == "event") {
            int ends[2];
            if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
                std::perror("socketpair");
                return 1;
            }
            m_socket.reset(ends[0]);
            posix::UniqueFd peerEnd(ends[1]);
            const pid_t child = ::fork();
            if (child < 0) {
                std::perror("fork");
                return 1;
            }
            if (child == 0) {
                m_socket.reset();
                Echo(peerEnd.get());
            }
        }
        std::thread([this, stopSignals] {
            int signal = 0;
            while (::sigwait(&stopSignals, &signal) != 0) {
            }
            m_stop.Request();
        }).detach();
        if (m_options.replyPoll > 0) {
            std::thread([this] {
                while (!m_stop.Requested()) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(m_options.replyPoll));
                    (void)m_query.load();
                }
            }).detach();
        }
        SetLastSuccess(Clock::now());
        std::thread external([this] {
            Every([this] {
                if (Check()) {
                    SetLastSuccess(Clock::now());
                }
            });
        });
        std::thread internal([this] { Every([this] { Evaluate(); }); });
        while (!m_stop.Requested()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        internal.join();
        external.join();
        // The signal and reply threads block for good; the process ends with
        // them.
        ::_exit(0);
    }

private:
    void Every(const std::function<void()>& work) {
        while (m_stop.WaitUntil(Clock::now() + std::chrono::milliseconds(m_options.interval))) {
            work();
        }
    }

    void SetLastSuccess(Clock::time_point at) {
        std::lock_guard<std::mutex> lock(m_lastMutex);
        m_last = at;
    }

    // One line of standard error as the monitors write it: local time, the
    // application id, the level and the text.
    void WriteLine(const char* level, const std::string& text) {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        tm local{};
        localtime_r(&now.tv_sec, &local);
        char stamp[32];
        std::strftime(stamp, sizeof(stamp), "%Y-%m-%dT%H:%M:%S", &local);
        char line[1200];
        const int n = std::snprintf(line, sizeof(line), "%s.%06ld %s %s %s\n", stamp, now.tv_nsec / 1000L,
                                    m_options.app.c_str(), level, text.c_str());
        if (n > 0) {
            [[maybe_unused]] const ssize_t written =
                ::write(STDERR_FILENO, line, std::min(static_cast<std::size_t>(n), sizeof(line) - 1));
        }
    }

    void Evaluate() {
        const auto now = Clock::now();
        Clock::time_point last;
        {
            std::lock_guard<std::mutex> lock(m_lastMutex);
            last = m_last;
        }
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count();
        if (static_cast<float>(elapsed) <= static_cast<float>(m_options.interval) * 1.5F) {
            WriteLine("info", "API Check succeeded for " + m_options.name +
                                  " (now = " + std::to_string(Milliseconds(now)) +
                                  ", last = " + std::to_string(Milliseconds(last)) + ").");
            WriteLine("info", "Process " + m_options.name + " alive: true");
        } else {
            WriteLine("error", "API Check failed for " + m_options.name);
        }
    }

    bool Check() {
        if (m_options.check == "storage") {
            return ReadStorage();
        }
        if (m_options.check == "call") {
            return Call();
        }
        if (m_options.check == "event") {
            return SendEvent();
        }
        return true;
    }

    bool ReadStorage() {
        posix::UniqueFd file(::open(m_options.storage.c_str(), O_RDONLY | O_CLOEXEC));
        if (!file) {
            return false;
        }
        std::string text;
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(file.get(), buffer, sizeof(buffer))) > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
        }
        try {
            const auto document = nlohmann::json::parse(text);
            return document.at("entries").at(m_options.key).at("value").get<std::uint32_t>() != 0;
        } catch (const std::exception&) {
            return false;
        }
    }

    // The request, then the answer, on this thread.
    bool Call() {
        const char request[64] = {'c'};
        if (::send(m_socket.get(), request, sizeof(request), MSG_NOSIGNAL) != sizeof(request)) {
            return false;
        }
        pollfd ready{m_socket.get(), POLLIN, 0};
        if (::poll(&ready, 1, 2000) != 1) {
            return false;
        }
        char answer[256];
        return ::recv(m_socket.get(), answer, sizeof(answer), MSG_DONTWAIT) > 0;
    }

    // The sample, then a look for its echo every 10 ms, up to 1 s.
    bool SendEvent() {
        const auto deadline = Clock::now() + std::chrono::seconds(1);
        const char sample[32] = {'e'};
        if (::send(m_socket.get(), sample, sizeof(sample), MSG_NOSIGNAL) != sizeof(sample)) {
            return false;
        }
        char echo[256];
        while (::recv(m_socket.get(), echo, sizeof(echo), MSG_DONTWAIT) <= 0 && Clock::now() <= deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    const Options m_options;
    StopFlag m_stop;
    posix::UniqueFd m_socket;
    std::mutex m_lastMutex;
    Clock::time_point m_last;
    std::atomic<bool> m_query{true};
};

}  // namespace

int main(int argc, char** argv) {
    try {
        return Floor(Parse(argc, argv)).Run();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "idle_floor: %s\n", error.what());
        return 1;
    }
}
