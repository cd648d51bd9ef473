/*
 * Reads a process's CPU time, memory figures and, for each of its threads, context switches and
 * run time from /proc into a timestamped sample. Between turns two such samples into rates per
 * second and CPU percentages over the time that separates them. LoadAverage returns the system's
 * three load averages as one string.
 */
#include "benchmarks/proc_stats.h"

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>

#include "test_support/proc_stats.h"
#include "test_support/temp_dir.h"

namespace benchmarks {
namespace {

// A figure of /proc/<id>/status for a process or one of its threads; 0 when it is missing.
std::uint64_t StatusFigure(pid_t id, const std::string& key) {
    const long value = test_support::StatusValue(id, key);
    return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

std::vector<pid_t> Threads(pid_t pid) {
    std::vector<pid_t> tids;
    // The closedir deleter closes the directory on every return; a process that is gone gives an
    // empty list.
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(("/proc/" + std::to_string(pid) + "/task").c_str()), ::closedir);
    if (!dir) {
        return tids;
    }
    while (const dirent* entry = ::readdir(dir.get())) {
        // Skips "." and "..".
        if (entry->d_name[0] != '.') {
            tids.push_back(static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10)));
        }
    }
    std::sort(tids.begin(), tids.end());
    return tids;
}

}  // namespace

ProcessSample SampleProcess(pid_t pid) {
    ProcessSample sample;
    sample.at = std::chrono::steady_clock::now();
    sample.cpu_seconds = test_support::CpuSeconds(pid);
    // CPU time could not be read, so the sample returns without memory or threads and without
    // valid set.
    if (sample.cpu_seconds < 0) {
        return sample;
    }
    sample.rss_kib = StatusFigure(pid, "VmRSS");
    sample.hwm_kib = StatusFigure(pid, "VmHWM");
    for (const pid_t tid : Threads(pid)) {
        // /proc/<tid>/status of a thread holds that thread's own switches.
        const long voluntary = test_support::StatusValue(tid, "voluntary_ctxt_switches");
        if (voluntary < 0) {
            continue;  // ended meanwhile
        }
        ThreadSample thread;
        thread.tid = tid;
        thread.switches = static_cast<std::uint64_t>(voluntary) + StatusFigure(tid, "nonvoluntary_ctxt_switches");
        const std::string schedstat =
            test_support::ReadFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/schedstat");
        // strtoull reads only the first field of schedstat, the thread's time on CPU in ns; an
        // empty read gives 0.
        thread.runtime_ns = std::strtoull(schedstat.c_str(), nullptr, 10);
        sample.threads.push_back(thread);
    }
    sample.valid = true;
    return sample;
}

Usage Between(const ProcessSample& first, const ProcessSample& last) {
    Usage usage;
    if (!first.valid || !last.valid) {
        return usage;
    }
    usage.valid = true;
    usage.seconds = std::chrono::duration<double>(last.at - first.at).count();
    // A zero or negative interval returns valid but with no rates, which avoids dividing by zero.
    if (usage.seconds <= 0) {
        return usage;
    }
    usage.cpu_percent_stat = 100.0 * (last.cpu_seconds - first.cpu_seconds) / usage.seconds;
    std::map<pid_t, ThreadSample> before;
    for (const auto& thread : first.threads) {
        before[thread.tid] = thread;
    }
    std::uint64_t switches = 0;
    std::uint64_t runtime = 0;
    for (const auto& thread : last.threads) {
        // A thread that started after the first sample counts from zero, so all of its run time is
        // included; threads gone by the last sample are not counted.
        const ThreadSample start = before.count(thread.tid) != 0 ? before[thread.tid] : ThreadSample{};
        const std::uint64_t threadSwitches = thread.switches - start.switches;
        const std::uint64_t threadRuntime = thread.runtime_ns - start.runtime_ns;
        switches += threadSwitches;
        runtime += threadRuntime;
        usage.per_thread.push_back(ThreadUsage{thread.tid, static_cast<double>(threadSwitches) / usage.seconds,
                                               100.0 * static_cast<double>(threadRuntime) / 1e9 / usage.seconds});
    }
    // Summed schedstat run time of the threads present at the end, as opposed to cpu_percent_stat
    // taken from the process's CPU seconds.
    usage.cpu_percent = 100.0 * static_cast<double>(runtime) / 1e9 / usage.seconds;
    usage.wakeups_per_second = static_cast<double>(switches) / usage.seconds;
    usage.threads = last.threads.size();
    usage.rss_kib = last.rss_kib;
    usage.hwm_kib = last.hwm_kib;
    return usage;
}

std::string LoadAverage() {
    std::istringstream fields(test_support::ReadFile("/proc/loadavg"));
    std::string one;
    std::string five;
    std::string fifteen;
    // The 1-, 5- and 15-minute averages, the first three fields of the file.
    fields >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

}  // namespace benchmarks
