// monitor_idle_benchmark: what each monitor costs at rest, at its default
// settings, with its service healthy, beside the bare floor of its job.
//
//   monitor_idle_benchmark [--duration <s>] [--warmup <s>] [--threads] [--env NAME=VALUE]...
//
// Starts a private platform (comrouterd, ucm_service, dm_service, the
// provisioned storage), then tessary on the three VMs (each in a UTS
// namespace under its VM's host name), brelvin, quorrel and halvane without
// arguments, and beside each an idle_floor, the bare program of what the
// monitor must do at rest (its two timers, the stop poll, tessary's polls,
// one socket round trip or one file read per check) and nothing more.  After
// every monitor reported alive and the warm-up has passed, it samples /proc of all of them, waits the duration (60 s
// unless given), samples again and prints for each: CPU % of one core (from utime+stime of /proc/<pid>/stat, and from
// the threads' schedstat run time, which has nanosecond resolution), wake-ups per second (voluntary and involuntary
// context switches of all threads), threads, VmRSS and VmHWM.
// --threads adds the figures of every thread.  --env passes a setting to
// every monitor (e.g. the socket of a private log daemon).
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "benchmarks/options.h"
#include "benchmarks/proc_stats.h"
#include "ecu/monitor.h"
#include "ecu/services.h"
#include "linkcheck/vm_role.h"
#include "test_support/process.h"

namespace {

using benchmarks::Usage;
using test_support::Process;

struct Subject {
    std::string monitor;
    std::string role;
    std::string program;
    std::string hostName;  // empty: the machine's own
    std::string container;
    std::string floorModel;
    std::vector<std::string> floorArgs;
    std::unique_ptr<Process> process;
    std::unique_ptr<Process> floor;
    std::size_t linesAtStart = 0;
    Usage usage;
    Usage floorUsage;
};

struct Options {
    int duration = 60;
    int warmup = 5;
    bool threads = false;
    benchmarks::Settings env;
};

constexpr const char* kUsage =
    "usage: monitor_idle_benchmark [--duration <s>] [--warmup <s>] [--threads] [--env NAME=VALUE]...";

Options Parse(int argc, char** argv) {
    Options options;
    const benchmarks::OptionTable table{{{"--duration",
                                          [&](const std::string& value) {
                                              options.duration = std::stoi(value);
                                              return options.duration > 0;
                                          }},
                                         {"--warmup",
                                          [&](const std::string& value) {
                                              options.warmup = std::stoi(value);
                                              return options.warmup >= 0;
                                          }},
                                         {"--env", benchmarks::SettingOption(options.env)}},
                                        {{"--threads", [&] { options.threads = true; }}}};
    benchmarks::ParseOptionsOrExit(argc, argv, table, kUsage);
    return options;
}

// The monitors at their defaults (retry, interval): tessary, brelvin and
// quorrel 3 and 1000 ms, halvane 1 and 3000 ms.  Beside each, the bare
// floor of its job.
std::vector<Subject> Subjects(const ecu::Services& platform) {
    auto tessary = [](const std::string& host, const std::string& poll) {
        return Subject{"tessary",
                       host,
                       TESSARY_PATH,
                       host,
                       "com-daemon-1-container",
                       "one self-test sample echoed by a peer per check, looked for every 10 ms; reply thread every " +
                           poll + " ms",
                       {"--interval", "1000", "--check", "event", "--reply-poll", poll},
                       {},
                       {},
                       0,
                       {},
                       {}};
    };
    auto service = [](const std::string& monitor, const std::string& program, const std::string& container) {
        return Subject{monitor,
                       "-",
                       program,
                       "",
                       container,
                       "one request/answer round trip with a peer per check (send, blocking receive)",
                       {"--interval", "1000", "--check", "call"},
                       {},
                       {},
                       0,
                       {},
                       {}};
    };
    std::vector<Subject> subjects;
    // With all three VMs up, the housekeeping and adaptive VMs have a query
    // peer bound and poll for its query every 10 ms; the Java VM rests 20 ms
    // between passes.
    subjects.push_back(tessary(linkcheck::kHousekeepingHostName, "10"));
    subjects.push_back(tessary(linkcheck::kAdaptiveHostName, "10"));
    subjects.push_back(tessary(linkcheck::kJavaHostName, "20"));
    subjects.push_back(service("brelvin", BRELVIN_PATH, "ucm-container"));
    subjects.push_back(service("quorrel", QUORREL_PATH, "dm-daemon-container"));
    subjects.push_back(Subject{"halvane",
                               "-",
                               HALVANE_PATH,
                               "",
                               "pm-container",
                               "interval 3000 ms; one open, read and close of the storage file per check",
                               {"--interval", "3000", "--check", "storage", "--storage", platform.StorageFile()},
                               {},
                               {},
                               0,
                               {},
                               {}});
    return subjects;
}

std::string Kib(std::uint64_t kib) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.2f MiB", static_cast<double>(kib) / 1024.0);
    return text;
}

double Ratio(double value, double floor) { return floor > 0 ? value / floor : 0; }

}  // namespace

int main(int argc, char** argv) {
    const Options options = Parse(argc, argv);
    try {
        ecu::Services platform(ecu::Services::Options{"", options.env, {}});
        platform.StartAll();
        std::vector<Subject> subjects = Subjects(platform);
        // As the platform's service manager starts them: SIGPIPE ignored
        // (systemd's IgnoreSIGPIPE=yes, the default of the units), so that
        // ara::log writes each line with one system call (with SIGPIPE's
        // default action it guards each write, monitor_parts_benchmark
        // --sigpipe default).
        auto start = [&](const std::string& program, const std::string& hostName, std::vector<std::string> args) {
            test_support::ProcessOptions processOptions;
            processOptions.args = std::move(args);
            processOptions.env = platform.environment();
            processOptions.hostname = hostName;
            processOptions.ignore_sigpipe = true;
            return std::make_unique<Process>(program, processOptions);
        };
        for (auto& subject : subjects) {
            subject.process = start(subject.program, subject.hostName, {});
            subject.floor = start(IDLE_FLOOR_PATH, subject.hostName, subject.floorArgs);
        }
        for (auto& subject : subjects) {
            if (!ecu::WaitAlive(*subject.process, subject.container, 1, std::chrono::seconds(20))) {
                std::fprintf(stderr, "%s (%s) did not report alive:\n%s", subject.monitor.c_str(), subject.role.c_str(),
                             subject.process->Output().c_str());
                return 1;
            }
        }
        std::this_thread::sleep_for(std::chrono::seconds(options.warmup));
        const std::string loadBefore = benchmarks::LoadAverage();
        std::vector<benchmarks::ProcessSample> first;
        for (auto& subject : subjects) {
            subject.linesAtStart = subject.process->Lines().size();
            first.push_back(benchmarks::SampleProcess(subject.process->pid()));
            first.push_back(benchmarks::SampleProcess(subject.floor->pid()));
        }
        std::this_thread::sleep_for(std::chrono::seconds(options.duration));
        for (std::size_t i = 0; i < subjects.size(); ++i) {
            subjects[i].usage =
                benchmarks::Between(first[2 * i], benchmarks::SampleProcess(subjects[i].process->pid()));
            subjects[i].floorUsage =
                benchmarks::Between(first[2 * i + 1], benchmarks::SampleProcess(subjects[i].floor->pid()));
        }
        const std::string loadAfter = benchmarks::LoadAverage();

        std::printf("Idle cost at default settings over %d s (load average before: %s, after: %s; %ld CPUs)\n",
                    options.duration, loadBefore.c_str(), loadAfter.c_str(), ::sysconf(_SC_NPROCESSORS_ONLN));
        std::printf(
            "CPU %% is of one core: 'stat' from utime+stime (resolution %ld ticks/s), 'sched' from the "
            "threads' run time (ns).\n\n",
            ::sysconf(_SC_CLK_TCK));
        std::printf("%-8s %-6s | %-27s | %-27s | %-22s | %-25s | %s\n", "monitor", "role", "monitor: CPU% stat/sched",
                    "floor: CPU% stat/sched", "wake-ups/s mon/floor", "threads / RSS (HWM)",
                    "targets (CPU, wake-ups <= 1.5x floor; RSS <= 5 MiB)");
        bool allMet = true;
        for (const auto& subject : subjects) {
            const Usage& u = subject.usage;
            const Usage& f = subject.floorUsage;
            if (!u.valid || !f.valid) {
                std::printf("%-8s %-6s | ended during the measurement\n", subject.monitor.c_str(),
                            subject.role.c_str());
                allMet = false;
                continue;
            }
            const double cpuRatio = Ratio(u.cpu_percent, f.cpu_percent);
            const double wakeRatio = Ratio(u.wakeups_per_second, f.wakeups_per_second);
            const bool cpuMet = cpuRatio <= 1.5;
            const bool wakeMet = wakeRatio <= 1.5;
            const bool rssMet = u.hwm_kib <= 5 * 1024;
            allMet = allMet && cpuMet && wakeMet && rssMet;
            char monitorCpu[64];
            char floorCpu[64];
            char wakes[64];
            char memory[64];
            std::snprintf(monitorCpu, sizeof(monitorCpu), "%.3f / %.4f", u.cpu_percent_stat, u.cpu_percent);
            std::snprintf(floorCpu, sizeof(floorCpu), "%.3f / %.4f", f.cpu_percent_stat, f.cpu_percent);
            std::snprintf(wakes, sizeof(wakes), "%.1f / %.1f", u.wakeups_per_second, f.wakeups_per_second);
            std::snprintf(memory, sizeof(memory), "%zu / %s (%s)", u.threads, Kib(u.rss_kib).c_str(),
                          Kib(u.hwm_kib).c_str());
            std::printf("%-8s %-6s | %-27s | %-27s | %-22s | %-25s | CPU %.2fx %s, wake-ups %.2fx %s, RSS %s\n",
                        subject.monitor.c_str(), subject.role.c_str(), monitorCpu, floorCpu, wakes, memory, cpuRatio,
                        cpuMet ? "met" : "MISSED", wakeRatio, wakeMet ? "met" : "MISSED", rssMet ? "met" : "MISSED");
        }
        std::printf(
            "\nFloors (idle_floor, measured in the same run: the bare program of what the job must do; the main "
            "thread's 500 ms stop poll, two timer threads waiting one interval on a condition variable, one "
            "checking, the other comparing the time of the last success; nothing logged):\n");
        for (const auto& subject : subjects) {
            std::printf("  %-8s %-6s %s; floor threads %zu, RSS %s\n", subject.monitor.c_str(), subject.role.c_str(),
                        subject.floorModel.c_str(), subject.floorUsage.threads,
                        Kib(subject.floorUsage.hwm_kib).c_str());
        }
        std::printf("\nHealth during the measurement:\n");
        for (const auto& subject : subjects) {
            std::size_t failed = 0;
            std::size_t errors = 0;
            for (const auto& line : subject.process->LinesFrom(subject.linesAtStart)) {
                failed += line.find("API Check failed") != std::string::npos ? 1 : 0;
                errors += line.find(" error ") != std::string::npos ? 1 : 0;
            }
            std::printf("  %-8s %-6s %s (%zu failed evaluations, %zu error lines)\n", subject.monitor.c_str(),
                        subject.role.c_str(), failed == 0 && errors == 0 ? "healthy" : "NOT healthy", failed, errors);
        }
        if (options.threads) {
            std::printf("\nPer thread (thread id order; wake-ups/s, CPU %% sched):\n");
            for (const auto& subject : subjects) {
                for (const auto* usage : {&subject.usage, &subject.floorUsage}) {
                    std::printf("  %-8s %-6s %-7s", subject.monitor.c_str(), subject.role.c_str(),
                                usage == &subject.usage ? "monitor" : "floor");
                    for (const auto& thread : usage->per_thread) {
                        std::printf(" %.1f/%.4f", thread.wakeups_per_second, thread.cpu_percent);
                    }
                    std::printf("\n");
                }
            }
        }
        std::printf("\n%s\n", allMet ? "Every target met." : "Some targets MISSED (see above).");
        for (auto& subject : subjects) {
            subject.process->Signal(SIGTERM);
            subject.floor->Signal(SIGTERM);
        }
        for (auto& subject : subjects) {
            subject.process->WaitForExit(std::chrono::seconds(5));
            subject.floor->WaitForExit(std::chrono::seconds(5));
        }
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "monitor_idle_benchmark: %s\n", error.what());
        return 1;
    }
}
