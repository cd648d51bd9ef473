/*
 * Reads figures for one process from its /proc entries: status fields, the open descriptor count,
 * CPU time, child pids, the command name and the scheduler state. Each function opens its file
 * afresh. A process that is gone yields -1, an empty result or '\0'.
 */
#include "test_support/proc_stats.h"

#include <dirent.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

namespace test_support {
namespace {

std::string ProcPath(pid_t pid, const char* entry) { return "/proc/" + std::to_string(pid) + "/" + entry; }

}  // namespace

long StatusValue(pid_t pid, const std::string& key) {
    std::ifstream status(ProcPath(pid, "status"));
    std::string line;
    while (std::getline(status, line)) {
        // Matching "key:" rather than key stops a request for Vm from matching VmRSS; stol skips
        // the padding, so "VmRSS:    1234 kB" gives 1234.
        if (line.compare(0, key.size() + 1, key + ":") == 0) {
            return std::stol(line.substr(key.size() + 1));
        }
    }
    return -1;
}

long OpenDescriptors(pid_t pid) {
    const std::unique_ptr<DIR, int (*)(DIR*)> directory(::opendir(ProcPath(pid, "fd").c_str()), ::closedir);
    if (!directory) {
        return -1;
    }
    long count = 0;
    while (const dirent* entry = ::readdir(directory.get())) {
        // Skips "." and ".."; every other entry names one open descriptor.
        count += entry->d_name[0] != '.' ? 1 : 0;
    }
    return count;
}

double CpuSeconds(pid_t pid) {
    std::ifstream stat(ProcPath(pid, "stat"));
    const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The last ')' ends the command name, which may itself hold ')'.
    const auto name_end = text.rfind(')');
    if (name_end == std::string::npos || name_end + 2 > text.size()) {
        return -1;
    }
    std::istringstream fields(text.substr(name_end + 2));
    const std::vector<std::string> values{std::istream_iterator<std::string>(fields),
                                          std::istream_iterator<std::string>()};
    // values[12] must exist; the tick sum is divided by ticks per second, e.g. utime 150 plus
    // stime 50 at 100 per second gives 2.0 seconds.
    if (values.size() < 13) {
        return -1;
    }
    // utime and stime are the 14th and 15th fields; values start at the 3rd.
    return static_cast<double>(std::stoll(values[11]) + std::stoll(values[12])) /
           static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::vector<pid_t> ChildrenOf(pid_t pid) {
    std::vector<pid_t> children;
    std::error_code ignored;
    // Each thread lists its own children, so every task entry is read; a missing directory sets
    // the ignored error and yields no children.
    for (const auto& task : std::filesystem::directory_iterator(ProcPath(pid, "task"), ignored)) {
        std::ifstream in(task.path() / "children");
        for (pid_t child; in >> child;) {
            children.push_back(child);
        }
    }
    return children;
}

std::string CommandOf(pid_t pid) {
    std::ifstream in(ProcPath(pid, "comm"));
    std::string name;
    std::getline(in, name);
    return name;
}

char StateOf(pid_t pid) {
    // "<pid> (<command>) <state> ...": the command may hold spaces and ')'.
    std::ifstream stat(ProcPath(pid, "stat"));
    const std::string line((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto end = line.rfind(')');
    // '\0' when the file is missing or ends right after the name.
    return end != std::string::npos && end + 2 < line.size() ? line[end + 2] : '\0';
}

}  // namespace test_support
