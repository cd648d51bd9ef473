/*
 * Wraps process and system calls behind SystemCallImpl: fork, exit and waitpid go through function
 * pointers kept in process-wide atomics that each constructor overwrites, while signal-handler
 * registration and the host name are forwarded to a common registry created on first use. Service
 * queries build a shell command with the name single-quoted and run it through popen or
 * std::system. Process look-ups walk the numeric entries of /proc and read each cmdline with its
 * NUL separators turned into spaces. GetSystemCallAPI hands out one instance, built with the real
 * fork, EndProcess and waitpid, that is never destroyed.
 */
#include "framework/system_call.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "framework/logging.h"

namespace framework {

namespace {

// The gateway's process-wide state.  The registry pointer is set once (the
// registry is a process-wide instance itself) and never destroyed, so that
// threads still using the gateway while the process ends stay safe.
std::atomic<ForkFunction> g_fork{nullptr};
std::atomic<ExitFunction> g_exit{nullptr};
std::atomic<WaitPidFunction> g_waitPid{nullptr};

// The shared_ptr is heap-allocated and never freed, so the registry stays reachable after static
// destructors have run; the first call creates it, once, through the function-local static.
SystemCallAPICommon& Registry() {
    static const std::shared_ptr<SystemCallAPICommon>* const registry =
        new std::shared_ptr<SystemCallAPICommon>(GetSystemCallAPICommon());
    return **registry;
}

const char kProcDirectory[] = "/proc";

// The owner of an open directory stream.
struct DirectoryCloser {
    void operator()(DIR* directory) const { ::closedir(directory); }
};
using OpenDirectory = std::unique_ptr<DIR, DirectoryCloser>;

// Inside single quotes the shell takes every character literally, so each embedded quote becomes
// '\'' (close, escaped quote, reopen); for example it's becomes 'it'\''s'.
std::string QuoteForShell(const std::string& word) {
    std::string quoted = "'";
    for (const char c : word) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    quoted += '\'';
    return quoted;
}

// A NUL would cut the command short at c_str(), so such names are refused and the command builders
// return an empty string.
bool PassableToShell(const std::string& word) { return word.find('\0') == std::string::npos; }

// The returned string is empty when the file cannot be opened; the reader decides how much of the
// file is read (ReadLine stops at the first newline).
std::string ReadProcessCommandLine(const std::string& processIdText, LineReader reader) {
    std::string commandLine;
    std::ifstream file(std::string(kProcDirectory) + "/" + processIdText + "/cmdline");
    if (!file.is_open()) {
        return commandLine;
    }
    reader(file, commandLine);
    // cmdline separates and ends arguments with NULs, so "sleep\0" "10\0" becomes "sleep 10 " and
    // then "sleep 10" after the trailing spaces are trimmed; text of only spaces becomes empty
    // through erase(0).
    std::replace(commandLine.begin(), commandLine.end(), '\0', ' ');
    const auto end = commandLine.find_last_not_of(' ');
    commandLine.erase(end == std::string::npos ? 0 : end + 1);
    return commandLine;
}

// Parses a directory entry's name like std::stoi: leading white space and a
// sign are allowed, anything after the digits is ignored.
bool ParseProcessId(const char* name, int& processId) {
    // Cleared first so that ERANGE can only come from this strtol call.
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(name, &end, 10);
    // Rejects names with no leading number, such as "." or "self", and values that do not fit in
    // an int.
    if (end == name || errno == ERANGE || value < INT_MIN || value > INT_MAX) {
        return false;
    }
    processId = static_cast<int>(value);
    return true;
}

// Reads the next entry of /proc; false when there is none.  A numeric entry
// above 0 sets the process id and its command line.
bool NextProcessEntry(DIR* directory, int& processId, std::string& commandLine) {
    // For an entry that is not numeric the result is still true, with processId and commandLine
    // left as they were, which is why both callers reset them before each call.
    const dirent* entry = ::readdir(directory);
    if (entry == nullptr) {
        return false;
    }
    int number = 0;
    if (!ParseProcessId(entry->d_name, number)) {
        return true;
    }
    // Zero and negative numbers, which strtol accepts from names such as "-5", are skipped like
    // non-numeric names.
    if (number > 0) {
        commandLine = ReadProcessCommandLine(entry->d_name, &ReadLine);
        processId = number;
    }
    return true;
}

}  // namespace

std::istream& ReadLine(std::istream& stream, std::string& text) { return std::getline(stream, text); }

// _exit runs neither atexit handlers nor static destructors, so fflush(nullptr) first writes out
// the buffers of every open output stream.
void EndProcess(int status) {
    std::fflush(nullptr);
    ::_exit(status);
}

std::string ServiceStateCommand(const std::string& serviceName) {
    if (!PassableToShell(serviceName)) {
        return std::string();
    }
    // "--" stops option parsing, so a name starting with '-' is not read as an option; sed strips
    // the key and leaves, for example, "active".
    return "systemctl show -p ActiveState -- " + QuoteForShell(serviceName) + " | sed 's/ActiveState=//g'";
}

std::string ServiceRestartCommand(const std::string& serviceName) {
    if (!PassableToShell(serviceName)) {
        return std::string();
    }
    return "systemctl restart -- " + QuoteForShell(serviceName);
}

// A stream that failed to open is only logged, and the destructor then skips the closer; callers
// test Get() for null.
ScopedPipe::ScopedPipe(const std::string& command, PipeOpener opener, PipeCloser closer)
    : m_stream(opener(command.c_str(), "r")), m_closer(closer) {
    if (m_stream == nullptr) {
        ErrorLog() << "Failed to open the pipe!";
    }
}

ScopedPipe::~ScopedPipe() {
    if (m_stream != nullptr && m_closer(m_stream) == -1) {
        ErrorLog() << "~ScopedPipe: Some error occurred while trying to close the pipestream.";
    }
}

// The pointers are process-wide, so the most recently constructed instance decides what Fork, Exit
// and WaitPid call in every instance.
SystemCallImpl::SystemCallImpl(ForkFunction forkFunction, ExitFunction exitFunction, WaitPidFunction waitPidFunction) {
    g_fork.store(forkFunction);
    g_exit.store(exitFunction);
    g_waitPid.store(waitPidFunction);
    Registry();
}

bool SystemCallImpl::IsServiceActive(const std::string& serviceName) {
    const std::string command = ServiceStateCommand(serviceName);
    if (command.empty()) {
        ErrorLog() << "Service name cannot be passed to systemctl: it holds a NUL character";
        return false;
    }
    ScopedPipe pipe(command, ::popen, ::pclose);
    if (pipe.Get() == nullptr) {
        throw std::runtime_error("popen() failed!");
    }
    std::string output;
    char buffer[128];
    while (std::fgets(buffer, sizeof(buffer), pipe.Get()) != nullptr) {
        output += buffer;
    }
    // This is a prefix test on the pipe output: "active\n" passes, while "inactive\n" and
    // "activating\n" fail.
    return output.compare(0, 6, "active") == 0 && output.size() >= 6;
}

int SystemCallImpl::SystemCommand(const std::string& command) {
    InfoLog() << "System command: '" << command << "'";
    // The result is the shell's wait status, not a plain exit code; 0 means that the shell exited
    // with 0.
    return std::system(command.c_str());
}

int SystemCallImpl::ExecuteFile(const std::string& path, const std::string& name, ExecFunction exec) {
    try {
        InfoLog() << "Execute file: '" << name << "'";
        // The null pointer, cast so that it passes through the variadic call as a pointer, ends
        // the argument list; any exception becomes -1.
        return exec(path.c_str(), name.c_str(), static_cast<const char*>(nullptr));
    } catch (...) {
        return -1;
    }
}

int SystemCallImpl::ExecuteFileWithArgs(const std::string& path, const std::string& arg0, const std::string& arg1,
                                        const std::string& arg2, ExecFunction exec) {
    try {
        return exec(path.c_str(), arg0.c_str(), arg1.c_str(), arg2.c_str(), static_cast<const char*>(nullptr));
    } catch (...) {
        return -1;
    }
}

// This overload throws std::filesystem::filesystem_error on failures other than a missing path.
bool SystemCallImpl::FileExists(const std::string& path) { return std::filesystem::exists(path); }

pid_t SystemCallImpl::Fork() { return g_fork.load()(); }

void SystemCallImpl::Exit(int status) { g_exit.load()(status); }

bool SystemCallImpl::RegisterSigTermHandler(std::function<void()> handler) {
    return Registry().RegisterSigTermHandler(std::move(handler));
}

bool SystemCallImpl::UnregisterSigTermHandler(std::function<void()> handler) {
    return Registry().UnregisterSigTermHandler(std::move(handler));
}

bool SystemCallImpl::RegisterSigIntHandler(std::function<void()> handler) {
    return Registry().RegisterSigIntHandler(std::move(handler));
}

bool SystemCallImpl::UnregisterSigIntHandler(std::function<void()> handler) {
    return Registry().UnregisterSigIntHandler(std::move(handler));
}

std::string SystemCallImpl::GetProcessCmdline(int processId, LineReader reader) {
    return ReadProcessCommandLine(std::to_string(processId), reader);
}

// Returns the first /proc entry, in readdir order, whose command line equals the argument exactly;
// -1 when there is none or /proc cannot be opened.
int SystemCallImpl::GetProcessId(const std::string& commandLine) {
    const OpenDirectory directory(::opendir(kProcDirectory));
    if (!directory) {
        return -1;
    }
    for (;;) {
        int processId = -1;
        std::string scratch;
        if (!NextProcessEntry(directory.get(), processId, scratch)) {
            return -1;
        }
        if (processId > 0 && scratch == commandLine) {
            return processId;
        }
    }
}

// Throws on an open failure with the errno text; processes with an empty command line are left out
// of the table.
std::map<int, std::string> SystemCallImpl::GetProcessTable(DirectoryOpener opener) {
    const OpenDirectory directory(opener(kProcDirectory));
    if (!directory) {
        throw std::runtime_error(std::strerror(errno));
    }
    std::map<int, std::string> table;
    int processId = -1;
    std::string commandLine;
    for (;;) {
        processId = -1;
        commandLine.clear();
        if (!NextProcessEntry(directory.get(), processId, commandLine)) {
            break;
        }
        if (processId > 0 && !commandLine.empty()) {
            table[processId] = commandLine;
        }
    }
    return table;
}

std::string SystemCallImpl::GetHostName() { return Registry().GetHostName(); }

bool SystemCallImpl::RestartService(const std::string& serviceName) {
    const std::string command = ServiceRestartCommand(serviceName);
    if (command.empty()) {
        ErrorLog() << "Service name cannot be passed to systemctl: it holds a NUL character";
        return false;
    }
    // Any nonzero status, including one from a shell that could not run, gives false.
    return SystemCommand(command) == 0;
}

pid_t SystemCallImpl::WaitPid(pid_t processId, int* status, int options) {
    return g_waitPid.load()(processId, status, options);
}

std::shared_ptr<SystemCallAPI> GetSystemCallAPI() {
    // Never destroyed: the instance lives until the process ends, also for
    // threads that still run while it exits.
    static const auto* const instance =
        new std::shared_ptr<SystemCallAPI>(std::make_shared<SystemCallImpl>(&::fork, &EndProcess, &::waitpid));
    return *instance;
}

}  // namespace framework
