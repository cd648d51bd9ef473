/*
 * Implements the reactions run when a process is reported dead: logging it, asking a restart
 * handler, exiting the monitor, resetting through a separate executable, or several in turn. The
 * reset reaction forks a child that checks for and executes the executable, reporting each step as
 * a fixed-size record over a close-on-exec pipe. The parent reads records until the pipe closes
 * and reaps the child only if it ended by itself. CreateReaction maps a reaction type to one of
 * these.
 */
#include "framework/reaction.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>

#include "framework/logging.h"
#include "posix/unique_fd.h"

namespace framework {

namespace {

// Used only in the parent's log lines; the path actually run is m_resetExecutablePath.
constexpr const char* kResetExecutableName = "Pulvex";

// What the child of the reset reaction reports through its pipe.
enum class ChildStep : std::int32_t {
    kFileMissing = 1,  // no file at the path
    kCheckFailed = 2,  // the path could not be examined (errno given)
    kExecuting = 3,    // about to replace itself with the file
    kExecFailed = 4,   // the exec returned (errno given)
};

struct ChildReport {
    ChildStep step;
    std::int32_t error;
};

// Async-signal-safe: one record, far below PIPE_BUF, so it is written whole.
void SendReport(int fd, ChildStep step, int error) noexcept {
    const ChildReport report{step, error};
    ssize_t written;
    do {
        // A write cut short by a signal is retried; other failures are not reported, as the child
        // has no other channel.
        written = ::write(fd, &report, sizeof(report));
    } while (written < 0 && errno == EINTR);
}

std::string ErrorText(int error) { return std::error_code(error, std::generic_category()).message(); }

}  // namespace

void LoggingReaction::Execute(const std::string& processName, const std::string& /*serviceName*/) {
    ErrorLog() << "Process " << processName << ": not working as expected.";
}

RestartProcessReaction::RestartProcessReaction(std::shared_ptr<RestartHandler> restartHandler)
    : m_restartHandler(std::move(restartHandler)) {}

void RestartProcessReaction::Execute(const std::string& processName, const std::string& serviceName) {
    if (m_restartHandler) {
        m_restartHandler->Restart(processName, serviceName);
        return;
    }
    ErrorLog() << "RestartProcessReaction::Execute: (nullptr == m_restartHandler) => Couldn't restart service "
               << "\"" << processName << "\"";
}

ResetECUReaction::ResetECUReaction(std::shared_ptr<SystemCallAPI> systemCall, const std::string& resetExecutablePath)
    : m_systemCall(std::move(systemCall)), m_resetExecutablePath(resetExecutablePath) {}

void ResetECUReaction::Execute(const std::string& /*processName*/, const std::string& /*serviceName*/) {
    if (!m_systemCall) {
        return;
    }
    posix::Pipe report;
    // Close-on-exec makes a successful exec close the child's write end, which is how the parent
    // learns that the exec happened.
    if (!posix::MakePipe(report, O_CLOEXEC)) {
        ErrorLog() << "Fork failed. Restart of ECU not possible. " << ErrorText(errno);
        return;
    }
    // Everything the child needs exists before the fork.
    const char* path = m_resetExecutablePath.c_str();
    const int reportFd = report.write.get();
    const pid_t pid = m_systemCall->Fork();
    if (pid == 0) {
        // The child drops its read end; RunResetExecutable never returns, since each path ends in
        // exec or _exit.
        report.read.reset();
        RunResetExecutable(path, reportFd);
    }
    // The parent closes its own write end so that read sees end-of-file once the child's copy
    // closes through exec or exit.
    report.write.reset();
    if (pid < 0) {
        ErrorLog() << "Fork failed. Restart of ECU not possible.";
        return;
    }
    InfoLog() << "Reset ECU Reaction triggered. Application will wait until ECU gets restarted via PHM.";
    ReportChild(pid, report.read.get());
}

void ResetECUReaction::RunResetExecutable(const char* path, int reportFd) noexcept {
    // A writable array, as execv takes char* const arguments; it becomes the executable's argv[0].
    static char name[] = "Pulvex";
    struct stat status {};
    if (::stat(path, &status) != 0) {
        const int error = errno;
        // A missing path ends the child with status 0; any other stat failure ends it with 1 and
        // sends the errno.
        if (error == ENOENT || error == ENOTDIR) {
            SendReport(reportFd, ChildStep::kFileMissing, 0);
            ::_exit(0);
        }
        SendReport(reportFd, ChildStep::kCheckFailed, error);
        ::_exit(1);
    }
    // Sent before execv, because a successful exec leaves no chance to report.
    SendReport(reportFd, ChildStep::kExecuting, 0);
    char* const argv[] = {name, nullptr};
    ::execv(path, argv);
    SendReport(reportFd, ChildStep::kExecFailed, errno);
    ::_exit(0);
}

// Writes the child's lines as it reports its steps, until the exec closes the
// pipe or the child ends.  A child that ends without running the executable
// is reaped; the executable itself is never waited for.
void ResetECUReaction::ReportChild(pid_t pid, int reportFd) {
    bool childEnds = false;
    for (;;) {
        ChildReport record{};
        const ssize_t got = ::read(reportFd, &record, sizeof(record));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // End-of-file, a read error or a partial record ends the loop.
        if (got != static_cast<ssize_t>(sizeof(record))) {
            break;
        }
        switch (record.step) {
            case ChildStep::kFileMissing:
                ErrorLog() << "Fork failed. Could not find file '" << kResetExecutableName << "'";
                childEnds = true;
                break;
            case ChildStep::kCheckFailed:
                ErrorLog() << "Could not check file '" << kResetExecutableName << "': " << ErrorText(record.error);
                childEnds = true;
                break;
            case ChildStep::kExecuting:
                InfoLog() << "Execute file: '" << kResetExecutableName << "'";
                break;
            case ChildStep::kExecFailed:
                ErrorLog() << "Unable to execute '" << kResetExecutableName << "': " << ErrorText(record.error);
                childEnds = true;
                break;
        }
    }
    if (childEnds) {
        int status = 0;
        // Reaps the child that ended by itself, retrying while a signal interrupts the wait.
        while (m_systemCall->WaitPid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

KillProcessReaction::KillProcessReaction(std::shared_ptr<SystemCallAPI> systemCall)
    : m_systemCall(std::move(systemCall)) {}

void KillProcessReaction::Execute(const std::string& /*processName*/, const std::string& serviceName) {
    if (!m_systemCall) {
        return;
    }
    ErrorLog() << "Process " << serviceName << ": exit.";
    // Flushes so that the exit line is sent before Exit is called.
    FlushLogs();
    m_systemCall->Exit(0);
}

CombinedReaction::CombinedReaction(const std::vector<std::shared_ptr<Reaction>>& reactions) : m_reactions(reactions) {}

void CombinedReaction::Execute(const std::string& processName, const std::string& serviceName) {
    // Runs each reaction in list order with the same names.
    for (const auto& reaction : m_reactions) {
        reaction->Execute(processName, serviceName);
    }
}

std::shared_ptr<Reaction> CreateReaction(std::int32_t type, const ReactionContext& context,
                                         const std::string& resetExecutablePath) {
    switch (type) {
        case LOG_ONLY:
            return std::make_shared<LoggingReaction>();
        case RESTART_PROCESS:
            return std::make_shared<RestartProcessReaction>(context.restartHandler);
        case RESET_ECU:
            return std::make_shared<ResetECUReaction>(context.systemCall, resetExecutablePath);
        case EXIT_PROCESS:
            return std::make_shared<KillProcessReaction>(context.systemCall);
        // An unknown type gives a null reaction.
        default:
            return nullptr;
    }
}

}  // namespace framework
