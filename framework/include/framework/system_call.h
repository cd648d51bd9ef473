// System-call gateway: the framework's one way to the operating system.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstdio>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <string>

#include "framework/system_call_common.h"

namespace framework {

// Shapes of the system functions that the gateway is given.
using ForkFunction = pid_t (*)();
using ExitFunction = void (*)(int);
using WaitPidFunction = pid_t (*)(pid_t, int*, int);
using ExecFunction = int (*)(const char* path, const char* arg, ...);  // execl
using LineReader = std::istream& (*)(std::istream&, std::string&);     // std::getline
using DirectoryOpener = DIR* (*)(const char*);                         // opendir
using PipeOpener = FILE* (*)(const char*, const char*);                // popen
using PipeCloser = int (*)(FILE*);                                     // pclose

// std::getline(stream, text) as a plain function.
std::istream& ReadLine(std::istream& stream, std::string& text);

// Ends the process with the status without running exit-time destructors:
// flushes the C streams, then _exit.  Other threads may still be running and
// using process-wide objects, which must not be destroyed under them.
[[noreturn]] void EndProcess(int status);

class SystemCallAPI {
public:
    virtual ~SystemCallAPI() = default;

    // True exactly when systemd reports the service's ActiveState as
    // "active".  Throws std::runtime_error("popen() failed!") when the query
    // cannot be started.
    virtual bool IsServiceActive(const std::string& serviceName) = 0;
    // Logs "System command: '<command>'" and runs the command through the
    // shell; returns the result of system().
    virtual int SystemCommand(const std::string& command) = 0;
    // Logs "Execute file: '<name>'" and replaces the process with the file at
    // the path, which receives the name as argument 0.  Returns only on
    // failure: the exec function's result (-1), or -1 after an exception.
    virtual int ExecuteFile(const std::string& path, const std::string& name, ExecFunction exec) = 0;
    // Execs the path with three arguments; no log line.  Returns as above.
    virtual int ExecuteFileWithArgs(const std::string& path, const std::string& arg0, const std::string& arg1,
                                    const std::string& arg2, ExecFunction exec) = 0;
    // True when the path (following symbolic links) names an existing object;
    // false when it or a component on the way is missing or no directory.
    // Other failures throw std::filesystem::filesystem_error.
    virtual bool FileExists(const std::string& path) = 0;
    virtual pid_t Fork() = 0;
    // Ends the process with the status (the injected exit function).
    virtual void Exit(int status) = 0;
    virtual bool RegisterSigTermHandler(std::function<void()> handler) = 0;
    virtual bool UnregisterSigTermHandler(std::function<void()> handler) = 0;
    virtual bool RegisterSigIntHandler(std::function<void()> handler) = 0;
    virtual bool UnregisterSigIntHandler(std::function<void()> handler) = 0;
    // The command line of the process (arguments separated by blanks,
    // trailing blanks removed), read with the reader; empty when the process
    // does not exist or its command line cannot be read.
    virtual std::string GetProcessCmdline(int processId, LineReader reader) = 0;
    // The id of the first process in /proc whose command line equals the
    // argument; -1 when none does or /proc cannot be opened.
    virtual int GetProcessId(const std::string& commandLine) = 0;
    // Every process with a non-empty command line, by id.  Throws
    // std::runtime_error(strerror(errno)) when /proc cannot be opened.
    virtual std::map<int, std::string> GetProcessTable(DirectoryOpener opener) = 0;
    virtual std::string GetHostName() = 0;
    // "systemctl restart" of the service through SystemCommand; true for a
    // shell status of 0.
    virtual bool RestartService(const std::string& serviceName) = 0;
    virtual pid_t WaitPid(pid_t processId, int* status, int options) = 0;
};

// The injected functions and the registry pointer are process-wide: one set
// for every instance; a later construction replaces them.
class SystemCallImpl : public SystemCallAPI {
public:
    SystemCallImpl(ForkFunction forkFunction, ExitFunction exitFunction, WaitPidFunction waitPidFunction);

    bool IsServiceActive(const std::string& serviceName) override;
    int SystemCommand(const std::string& command) override;
    int ExecuteFile(const std::string& path, const std::string& name, ExecFunction exec) override;
    int ExecuteFileWithArgs(const std::string& path, const std::string& arg0, const std::string& arg1,
                            const std::string& arg2, ExecFunction exec) override;
    bool FileExists(const std::string& path) override;
    pid_t Fork() override;
    void Exit(int status) override;
    bool RegisterSigTermHandler(std::function<void()> handler) override;
    bool UnregisterSigTermHandler(std::function<void()> handler) override;
    bool RegisterSigIntHandler(std::function<void()> handler) override;
    bool UnregisterSigIntHandler(std::function<void()> handler) override;
    std::string GetProcessCmdline(int processId, LineReader reader) override;
    int GetProcessId(const std::string& commandLine) override;
    std::map<int, std::string> GetProcessTable(DirectoryOpener opener) override;
    std::string GetHostName() override;
    bool RestartService(const std::string& serviceName) override;
    pid_t WaitPid(pid_t processId, int* status, int options) override;
};

// The shell commands for the state query and the restart of a service.  The
// name enters each command as one single-quoted word after "--", so no
// character of it is interpreted by the shell or taken as an option by
// systemctl.  Empty when the name cannot be passed safely (it holds a NUL).
std::string ServiceStateCommand(const std::string& serviceName);
std::string ServiceRestartCommand(const std::string& serviceName);

// The only owner of one popen stream.
class ScopedPipe {
public:
    // Opens the command for reading; logs "Failed to open the pipe!" and holds
    // a null stream when that fails.
    ScopedPipe(const std::string& command, PipeOpener opener = ::popen, PipeCloser closer = ::pclose);
    // Closes a non-null stream; logs an error when the closer returns -1.
    ~ScopedPipe();

    ScopedPipe(const ScopedPipe&) = delete;
    ScopedPipe& operator=(const ScopedPipe&) = delete;

    FILE* Get() const { return m_stream; }

private:
    FILE* m_stream;
    PipeCloser m_closer;
};

// The process-wide gateway over fork, EndProcess and waitpid, made on first
// use.
std::shared_ptr<SystemCallAPI> GetSystemCallAPI();

}  // namespace framework
