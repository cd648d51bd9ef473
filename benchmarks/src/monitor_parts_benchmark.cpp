// monitor_parts_benchmark: the CPU time of each part of a monitor's work at
// rest that the bare floor (idle_floor) does not do, one part at a time in a
// loop, so that the idle benchmark's difference can be put down to its parts.
//
//   monitor_parts_benchmark [--rounds <n>] [--sigpipe ignored|default]
//
// Parts, each measured over <n> rounds (10000 unless given) as the process's
// CPU time (all of its threads) per round:
//   log lines    the two info lines of a healthy evaluation, through the
//                framework's logging front end and ara::log (remote mode, no
//                log daemon), standard error a pipe that a child drains;
//   promise      the check's completion promise and future (made, fulfilled,
//                waited for with a deadline);
//   call, direct one request/answer round trip with a peer process over a
//                Unix sequenced-packet socket, the caller receiving itself
//                (the floor's check);
//   call, handed one round trip whose answer a receiving thread takes and
//                hands to the caller through a promise (the communication
//                runtime's way: its thread completes the call's future).
// The peer and the reader of standard error run in child processes, so
// their time is not counted.  The
// difference of the two calls is the cost of the receiving thread's
// hand-off.  --sigpipe: SIGPIPE ignored (as systemd starts a service, the
// default here) or with its default action, with which ara::log guards each
// write to a pipe (two more system calls a line).  Warm caches: at rest, where each of these runs once a second
// after a sleep, every part costs more (cold caches, wake-ups).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "benchmarks/echo.h"
#include "benchmarks/options.h"
#include "framework/logging.h"
#include "posix/unique_fd.h"

namespace {

double ProcessCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// CPU µs per round of `work`, after a few rounds to warm up.
double MicrosecondsPerRound(std::uint32_t rounds, const std::function<void()>& work) {
    for (std::uint32_t i = 0; i < 100; ++i) {
        work();
    }
    const double start = ProcessCpuSeconds();
    for (std::uint32_t i = 0; i < rounds; ++i) {
        work();
    }
    return (ProcessCpuSeconds() - start) * 1e6 / rounds;
}

}  // namespace

int main(int argc, char** argv) {
    std::uint32_t rounds = 10000;
    std::string sigpipe = "ignored";
    const char* usage = "usage: monitor_parts_benchmark [--rounds <n>] [--sigpipe ignored|default]";
    benchmarks::ParseOptionsOrExit(argc, argv,
                                   benchmarks::OptionTable{{{"--rounds",
                                                             [&](const std::string& value) {
                                                                 rounds = static_cast<std::uint32_t>(std::stoul(value));
                                                                 return rounds > 0;
                                                             }},
                                                            {"--sigpipe",
                                                             [&](const std::string& value) {
                                                                 sigpipe = value;
                                                                 return value == "ignored" || value == "default";
                                                             }}},
                                                           {}},
                                   usage);
    ::signal(SIGPIPE, sigpipe == "ignored" ? SIG_IGN : SIG_DFL);
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
        std::perror("socketpair");
        return 1;
    }
    posix::UniqueFd socket(ends[0]);
    {
        posix::UniqueFd peer(ends[1]);
        const pid_t child = ::fork();
        if (child < 0) {
            std::perror("fork");
            return 1;
        }
        if (child == 0) {
            socket.reset();
            benchmarks::Echo(peer.get());
        }
    }
    // Standard error becomes a pipe that a child process drains (its time
    // not counted, as the reader of a monitor's standard error); the figures
    // go to standard output.
    {
        posix::Pipe output;
        if (!posix::MakePipe(output, O_CLOEXEC)) {
            std::perror("pipe");
            return 1;
        }
        const pid_t drain = ::fork();
        if (drain < 0) {
            std::perror("fork");
            return 1;
        }
        if (drain == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            output.write.reset();
            char buffer[65536];
            while (::read(output.read.get(), buffer, sizeof(buffer)) > 0) {
            }
            ::_exit(0);
        }
        if (::dup2(output.write.get(), STDERR_FILENO) < 0) {
            std::perror("dup2");
            return 1;
        }
    }
    ::setenv("VANTREL_SOCKET", "/nonexistent/vantrel.sock", 1);
    framework::InitializeLogging("BNCH", "parts benchmark");

    const std::string name = "ucm-container";
    const double logLines = MicrosecondsPerRound(rounds, [&] {
        const std::int64_t now =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count();
        framework::InfoLog() << "API Check succeeded for " << name << " (now = " << now << ", last = " << now - 1000
                             << ").";
        framework::InfoLog() << "Process " << name << " alive: " << true;
    });
    const double promise = MicrosecondsPerRound(rounds, [] {
        std::promise<int> done;
        std::future<int> ready = done.get_future();
        done.set_value(0);
        (void)ready.wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(2));
    });
    const char request[64] = {'c'};
    const double direct = MicrosecondsPerRound(rounds, [&] {
        char answer[256];
        if (::send(socket.get(), request, sizeof(request), MSG_NOSIGNAL) == sizeof(request)) {
            (void)::recv(socket.get(), answer, sizeof(answer), 0);
        }
    });
    // The receiving thread: waits for the socket, takes the answer and
    // fulfils the pending call's promise.
    std::mutex pendingMutex;
    std::promise<void>* pending = nullptr;
    std::thread receiver([&] {
        char answer[256];
        for (;;) {
            pollfd ready{socket.get(), POLLIN, 0};
            if (::poll(&ready, 1, -1) < 0 && errno != EINTR) {
                return;
            }
            const ssize_t n = ::recv(socket.get(), answer, sizeof(answer), MSG_DONTWAIT);
            if (n <= 0) {
                if (n == 0) {
                    return;
                }
                continue;
            }
            std::lock_guard<std::mutex> lock(pendingMutex);
            if (pending != nullptr) {
                pending->set_value();
                pending = nullptr;
            }
        }
    });
    const double handed = MicrosecondsPerRound(rounds, [&] {
        std::promise<void> call;
        std::future<void> answered = call.get_future();
        {
            std::lock_guard<std::mutex> lock(pendingMutex);
            pending = &call;
        }
        if (::send(socket.get(), request, sizeof(request), MSG_NOSIGNAL) == sizeof(request)) {
            answered.wait();
        }
    });
    ::shutdown(socket.get(), SHUT_RDWR);
    receiver.join();

    std::printf("CPU time per round (µs, all threads of the process, warm caches; %u rounds; SIGPIPE %s)\n", rounds,
                sigpipe.c_str());
    std::printf("  two info lines of an evaluation (format, standard error, remote mode) %8.2f\n", logLines);
    std::printf("  completion promise and future of a check                               %8.2f\n", promise);
    std::printf("  call, the caller receiving itself (the floor's check)                  %8.2f\n", direct);
    std::printf("  call, answer handed over by a receiving thread                         %8.2f\n", handed);
    std::printf("  the hand-off alone                                                     %8.2f\n", handed - direct);
    return 0;
}
