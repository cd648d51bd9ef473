// What /proc tells about a running process: CPU time, memory, threads and
// context switches, sampled twice to give the cost of the time between.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace benchmarks {

struct ThreadSample {
    pid_t tid = 0;
    std::uint64_t switches = 0;    // voluntary + involuntary context switches
    std::uint64_t runtime_ns = 0;  // time on a CPU (schedstat)
};

struct ProcessSample {
    bool valid = false;  // false when the process was gone
    std::chrono::steady_clock::time_point at;
    double cpu_seconds = 0;  // utime + stime of /proc/<pid>/stat
    std::vector<ThreadSample> threads;
    std::uint64_t rss_kib = 0;  // VmRSS
    std::uint64_t hwm_kib = 0;  // VmHWM
};

ProcessSample SampleProcess(pid_t pid);

struct ThreadUsage {
    pid_t tid = 0;
    double wakeups_per_second = 0;
    double cpu_percent = 0;
};

// The cost between two samples of one process.  Switches and run time are
// summed over the threads that exist in the second sample (a thread that
// started in between counts from zero).
struct Usage {
    bool valid = false;
    double seconds = 0;
    double cpu_percent_stat = 0;  // of one core, from utime + stime (tick resolution)
    double cpu_percent = 0;       // of one core, from the threads' schedstat run time (ns)
    double wakeups_per_second = 0;
    std::size_t threads = 0;
    std::uint64_t rss_kib = 0;
    std::uint64_t hwm_kib = 0;
    std::vector<ThreadUsage> per_thread;  // in thread id order
};

Usage Between(const ProcessSample& first, const ProcessSample& last);

// The 1, 5 and 15 minute load averages as /proc/loadavg has them, e.g. "3.10 2.95 2.40".
std::string LoadAverage();

}  // namespace benchmarks
