#include "benchmarks/proc_stats.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

namespace benchmarks {
namespace {

std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The number after "<key>:" in a /proc status file; 0 when it is missing.
std::uint64_t StatusValue(const std::string& status, const std::string& key) {
    const std::string text = "\n" + status;
    const std::string prefix = "\n" + key + ":";
    const auto at = text.find(prefix);
    if (at == std::string::npos) {
        return 0;
    }
    return std::strtoull(text.c_str() + at + prefix.size(), nullptr, 10);
}

// utime + stime from /proc/<pid>/stat: fields 14 and 15, counted after the
// command name, which may itself hold blanks and parentheses.
bool CpuTicks(pid_t pid, std::uint64_t& ticks) {
    const std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) {
        return false;
    }
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    std::uint64_t utime = 0;
    std::uint64_t stime = 0;
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index == 14) {
            utime = std::stoull(field);
        } else if (index == 15) {
            stime = std::stoull(field);
        }
    }
    ticks = utime + stime;
    return true;
}

std::vector<pid_t> Threads(pid_t pid) {
    std::vector<pid_t> tids;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(("/proc/" + std::to_string(pid) + "/task").c_str()), ::closedir);
    if (!dir) {
        return tids;
    }
    while (const dirent* entry = ::readdir(dir.get())) {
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
    const std::string base = "/proc/" + std::to_string(pid);
    const std::string status = ReadText(base + "/status");
    if (status.empty() || !CpuTicks(pid, sample.cpu_ticks)) {
        return sample;
    }
    sample.rss_kib = StatusValue(status, "VmRSS");
    sample.hwm_kib = StatusValue(status, "VmHWM");
    for (const pid_t tid : Threads(pid)) {
        const std::string task = base + "/task/" + std::to_string(tid);
        const std::string threadStatus = ReadText(task + "/status");
        if (threadStatus.empty()) {
            continue;  // ended meanwhile
        }
        ThreadSample thread;
        thread.tid = tid;
        thread.switches = StatusValue(threadStatus, "voluntary_ctxt_switches") +
                          StatusValue(threadStatus, "nonvoluntary_ctxt_switches");
        thread.runtime_ns = std::strtoull(ReadText(task + "/schedstat").c_str(), nullptr, 10);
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
    if (usage.seconds <= 0) {
        return usage;
    }
    static const double ticksPerSecond = static_cast<double>(::sysconf(_SC_CLK_TCK));
    usage.cpu_percent_stat =
        100.0 * static_cast<double>(last.cpu_ticks - first.cpu_ticks) / ticksPerSecond / usage.seconds;
    std::map<pid_t, ThreadSample> before;
    for (const auto& thread : first.threads) {
        before[thread.tid] = thread;
    }
    std::uint64_t switches = 0;
    std::uint64_t runtime = 0;
    for (const auto& thread : last.threads) {
        const ThreadSample start = before.count(thread.tid) != 0 ? before[thread.tid] : ThreadSample{};
        const std::uint64_t threadSwitches = thread.switches - start.switches;
        const std::uint64_t threadRuntime = thread.runtime_ns - start.runtime_ns;
        switches += threadSwitches;
        runtime += threadRuntime;
        usage.per_thread.push_back(ThreadUsage{thread.tid, static_cast<double>(threadSwitches) / usage.seconds,
                                               100.0 * static_cast<double>(threadRuntime) / 1e9 / usage.seconds});
    }
    usage.cpu_percent = 100.0 * static_cast<double>(runtime) / 1e9 / usage.seconds;
    usage.wakeups_per_second = static_cast<double>(switches) / usage.seconds;
    usage.threads = last.threads.size();
    usage.rss_kib = last.rss_kib;
    usage.hwm_kib = last.hwm_kib;
    return usage;
}

std::string LoadAverage() {
    std::istringstream fields(ReadText("/proc/loadavg"));
    std::string one;
    std::string five;
    std::string fifteen;
    fields >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

}  // namespace benchmarks
