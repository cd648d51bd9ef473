// idle_floor: the bare program that does only what a monitor must do at
// rest, and nothing else, so that the idle benchmark, which runs one beside
// each monitor and measures both alike, shows everything the monitor spends
// beyond that.
//
//   idle_floor --interval <ms> [--check none|storage|call|event] [--storage <file>]
//              [--reply-poll <ms>]
//
// Always: the main thread polls a stop flag every 500 ms (SIGTERM and SIGINT
// set it from a handler); two timer threads each wait one interval on a
// condition variable, one running the check and recording the time of its
// success, the other reading that time and comparing it with the interval.
// Nothing is logged, formatted or parsed.
// The check:
//   none     nothing;
//   storage  one open, read and close of the storage file;
//   call     one request/answer round trip with a peer process over a Unix
//            sequenced-packet socket: one send, one blocking receive;
//   event    one packet sent that the peer echoes, the echo looked for every
//            10 ms, up to 1 s (tessary's self-test wait).
// --reply-poll starts a thread that wakes every <ms> milliseconds and looks
// at a flag (tessary's reply thread).
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "benchmarks/echo.h"
#include "benchmarks/options.h"
#include "posix/unique_fd.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    std::uint32_t interval = 1000;
    std::string check = "none";
    std::string storage;
    std::uint32_t replyPoll = 0;
};

constexpr const char* kUsage =
    "usage: idle_floor --interval <ms> [--check none|storage|call|event] [--storage <file>] [--reply-poll <ms>]";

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
                                         {"--check", text(options.check)},
                                         {"--storage", text(options.storage)},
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

volatile sig_atomic_t g_stopSignal = 0;

void OnStopSignal(int /*signal*/) { g_stopSignal = 1; }

class Floor {
public:
    explicit Floor(Options options) : m_options(std::move(options)), m_interval(m_options.interval) {}

    int Run() {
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
                benchmarks::Echo(peerEnd.get());
            }
        }
        struct sigaction action {};
        action.sa_handler = OnStopSignal;
        ::sigaction(SIGTERM, &action, nullptr);
        ::sigaction(SIGINT, &action, nullptr);
        std::thread reply;
        if (m_options.replyPoll > 0) {
            reply = std::thread([this] {
                while (!m_stopped.load(std::memory_order_relaxed)) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(m_options.replyPoll));
                    (void)m_query.load();
                }
            });
        }
        SetLastSuccess(Clock::now());
        std::thread external([this] {
            while (WaitOneInterval()) {
                if (Check()) {
                    SetLastSuccess(Clock::now());
                }
            }
        });
        std::thread internal([this] {
            while (WaitOneInterval()) {
                Evaluate();
            }
        });
        while (g_stopSignal == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        {
            std::lock_guard<std::mutex> lock(m_stopMutex);
            m_stopped.store(true);
        }
        m_stop.notify_all();
        internal.join();
        external.join();
        if (reply.joinable()) {
            reply.join();
        }
        return 0;
    }

private:
    // False once the stop has come.
    bool WaitOneInterval() {
        std::unique_lock<std::mutex> lock(m_stopMutex);
        return !m_stop.wait_for(lock, m_interval, [this] { return m_stopped.load(std::memory_order_relaxed); });
    }

    void SetLastSuccess(Clock::time_point at) {
        std::lock_guard<std::mutex> lock(m_lastMutex);
        m_last = at;
    }

    void Evaluate() {
        const auto now = Clock::now();
        Clock::time_point last;
        {
            std::lock_guard<std::mutex> lock(m_lastMutex);
            last = m_last;
        }
        // The verdict a monitor reaches, kept as a monitor keeps it.
        m_alive.store(now - last <= m_interval * 3 / 2);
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
        char buffer[4096];
        return file && ::read(file.get(), buffer, sizeof(buffer)) > 0;
    }

    bool Call() {
        const char request[64] = {'c'};
        if (::send(m_socket.get(), request, sizeof(request), MSG_NOSIGNAL) != sizeof(request)) {
            return false;
        }
        char answer[256];
        return ::recv(m_socket.get(), answer, sizeof(answer), 0) > 0;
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
    const std::chrono::milliseconds m_interval;
    std::mutex m_stopMutex;
    std::condition_variable m_stop;
    std::atomic<bool> m_stopped{false};
    posix::UniqueFd m_socket;
    std::mutex m_lastMutex;
    Clock::time_point m_last;
    std::atomic<bool> m_alive{true};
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
