// Reactions: what a monitor does when its observable is reported not alive.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "framework/system_call.h"

namespace framework {

enum ReactionType : std::int32_t {
    LOG_ONLY = 0,
    RESTART_PROCESS = 1,
    RESET_ECU = 2,
    EXIT_PROCESS = 3,
};

class Reaction {
public:
    virtual ~Reaction() = default;
    virtual void Execute(const std::string& processName, const std::string& serviceName) = 0;
};

// Restarts a process.  This system supplies no implementation.
class RestartHandler {
public:
    virtual ~RestartHandler() = default;
    virtual void Restart(const std::string& processName, const std::string& serviceName) = 0;
};

struct ReactionContext {
    std::shared_ptr<SystemCallAPI> systemCall;
    std::shared_ptr<RestartHandler> restartHandler;
};

// Logs "Process <name>: not working as expected." at error level.
class LoggingReaction : public Reaction {
public:
    LoggingReaction() = default;
    ~LoggingReaction() override = default;
    void Execute(const std::string& processName, const std::string& serviceName) override;
};

// Hands the process to the restart handler, or logs that it cannot.
class RestartProcessReaction : public Reaction {
public:
    explicit RestartProcessReaction(std::shared_ptr<RestartHandler> restartHandler);
    ~RestartProcessReaction() override = default;
    void Execute(const std::string& processName, const std::string& serviceName) override;

private:
    std::shared_ptr<RestartHandler> m_restartHandler;
};

// Runs the reset executable, named "Pulvex", in a child process.
//
// Between the fork and the exec the child makes only async-signal-safe calls
// (stat, execv, write, _exit): another thread of the monitor may hold a lock
// (the allocator's, the logging back-end's) at the moment of the fork, and
// the child would wait for it forever.  The child reports how far it got
// through a close-on-exec pipe; the parent writes the log lines for it and
// reaps a child that could not run the executable.  The parent waits only
// until the exec has happened, never for the reset executable to end.
class ResetECUReaction : public Reaction {
public:
    ResetECUReaction(std::shared_ptr<SystemCallAPI> systemCall, const std::string& resetExecutablePath);
    ~ResetECUReaction() override = default;
    void Execute(const std::string& processName, const std::string& serviceName) override;

private:
    // Runs in the child; never returns.
    [[noreturn]] static void RunResetExecutable(const char* path, int reportFd) noexcept;
    void ReportChild(pid_t pid, int reportFd);

    std::shared_ptr<SystemCallAPI> m_systemCall;
    std::string m_resetExecutablePath;
};

// Logs "Process <name>: exit." and ends the monitor with exit status 0.
class KillProcessReaction : public Reaction {
public:
    explicit KillProcessReaction(std::shared_ptr<SystemCallAPI> systemCall);
    ~KillProcessReaction() override = default;
    void Execute(const std::string& processName, const std::string& serviceName) override;

private:
    std::shared_ptr<SystemCallAPI> m_systemCall;
};

// Runs several reactions one after the other, in list order.
class CombinedReaction : public Reaction {
public:
    explicit CombinedReaction(const std::vector<std::shared_ptr<Reaction>>& reactions);
    ~CombinedReaction() override = default;
    void Execute(const std::string& processName, const std::string& serviceName) override;

private:
    std::vector<std::shared_ptr<Reaction>> m_reactions;
};

// The reaction of the given type (0 to 3), or an empty pointer for any other
// value.
std::shared_ptr<Reaction> CreateReaction(std::int32_t type, const ReactionContext& context,
                                         const std::string& resetExecutablePath);

}  // namespace framework
