// A system-call gateway for tests: fork and exit are recorded instead of
// done, unless a test asks for the real ones.  Header only: a suite that
// includes it links the framework.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "framework/system_call.h"

namespace test_support {

class FakeGateway : public framework::SystemCallAPI {
public:
    FakeGateway() = default;
    FakeGateway(const FakeGateway&) = delete;
    FakeGateway& operator=(const FakeGateway&) = delete;
    ~FakeGateway() override { KillChildren(); }

    // Fork() forks for real from now on.  The gateway owns those children:
    // the ones that WaitPid or ReapChild has not reaped are killed (SIGKILL)
    // and reaped by KillChildren and when the gateway goes.
    void ForkForReal() {
        forkResult = [this] {
            const pid_t pid = ::fork();
            if (pid > 0) {
                children.push_back(pid);
            }
            return pid;
        };
    }
    // Waits for a child forked for real to end and reaps it; its wait
    // status, or -1 when it is no child (any more).
    int ReapChild(pid_t pid) {
        int status = 0;
        pid_t done;
        while ((done = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
        }
        Forget(pid);
        return done == pid ? status : -1;
    }
    void KillChildren() {
        const std::vector<pid_t> running = children;  // ReapChild takes each out of children
        for (const pid_t pid : running) {
            ::kill(pid, SIGKILL);
            ReapChild(pid);
        }
    }

    bool IsServiceActive(const std::string&) override { return false; }
    int SystemCommand(const std::string&) override { return -1; }
    int ExecuteFile(const std::string&, const std::string&, framework::ExecFunction) override { return -1; }
    int ExecuteFileWithArgs(const std::string&, const std::string&, const std::string&, const std::string&,
                            framework::ExecFunction) override {
        return -1;
    }
    bool FileExists(const std::string&) override { return false; }
    pid_t Fork() override {
        ++forks;
        return forkResult ? forkResult() : -1;
    }
    void Exit(int status) override {
        exits.push_back(status);
        if (onExit) {
            onExit(status);
        }
    }
    bool RegisterSigTermHandler(std::function<void()>) override { return true; }
    bool UnregisterSigTermHandler(std::function<void()>) override { return true; }
    bool RegisterSigIntHandler(std::function<void()>) override { return true; }
    bool UnregisterSigIntHandler(std::function<void()>) override { return true; }
    std::string GetProcessCmdline(int, framework::LineReader) override { return {}; }
    int GetProcessId(const std::string&) override { return -1; }
    std::map<int, std::string> GetProcessTable(framework::DirectoryOpener) override { return {}; }
    std::string GetHostName() override { return "host"; }
    bool RestartService(const std::string&) override { return false; }
    pid_t WaitPid(pid_t processId, int* status, int options) override {
        waited.push_back(processId);
        const pid_t result = ::waitpid(processId, status, options);
        if (result > 0 && status != nullptr) {
            statuses.push_back(*status);
        }
        if (result > 0) {
            Forget(result);
        }
        return result;
    }

    std::function<pid_t()> forkResult;
    std::function<void(int)> onExit;
    int forks = 0;
    std::vector<int> exits;
    std::vector<pid_t> waited;
    std::vector<int> statuses;
    std::vector<pid_t> children;  // forked for real and not reaped yet

private:
    void Forget(pid_t pid) { children.erase(std::remove(children.begin(), children.end(), pid), children.end()); }
};

}  // namespace test_support
