// A system-call gateway for tests: fork and exit are recorded instead of
// done, unless a test asks for the real ones.  Header only: a suite that
// includes it links the framework.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "framework/system_call.h"

namespace test_support {

class FakeGateway : public framework::SystemCallAPI {
public:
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
        return result;
    }

    std::function<pid_t()> forkResult;
    std::function<void(int)> onExit;
    int forks = 0;
    std::vector<int> exits;
    std::vector<pid_t> waited;
    std::vector<int> statuses;
};

}  // namespace test_support
