// testmonitor: a monitor whose watched "service" is a file.
//
// Environment:
//   TESTMONITOR_ALIVE_FILE  the check succeeds while this file exists; when
//                           unset the check always succeeds.
//   TESTMONITOR_TRACE       when set, the program writes the lines
//                           "testmonitor: runtime object created" and
//                           "... destroyed" around its whole life, and
//                           "testmonitor: exit-time clean-up" when its static
//                           objects are destroyed, so that the order of the
//                           start-up and teardown can be followed.
//
// Command line: <retry> <interval in ms>, as every monitor.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "framework/logging.h"
#include "framework/monitor_main.h"

namespace {

using namespace framework;

void Trace(const char* text) {
    if (std::getenv("TESTMONITOR_TRACE") != nullptr) {
        const std::string line = std::string("testmonitor: ") + text + "\n";
        [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
    }
}

struct ExitTimeCleanUp {
    ~ExitTimeCleanUp() { Trace("exit-time clean-up"); }
} g_exitTimeCleanUp;

class FileObservable : public TimeDrivenObservable {
public:
    FileObservable(ObservableListener& listener, const ConfigurationData& config,
                   std::shared_ptr<SystemCallAPI> systemCall)
        : TimeDrivenObservable(listener, config, std::move(systemCall), CreateTimer) {
        if (const char* file = std::getenv("TESTMONITOR_ALIVE_FILE")) {
            m_aliveFile = file;
        }
    }
    ~FileObservable() override { StopTimers(); }

    void Stop() override { TimeDrivenObservable::Stop(); }

    bool CheckAPI() override {
        if (m_aliveFile.empty()) {
            return true;
        }
        try {
            const bool exists = m_systemCall->FileExists(m_aliveFile);
            DebugLog() << "testmonitor: '" << m_aliveFile << "' " << (exists ? "exists" : "is missing");
            return exists;
        } catch (const std::exception& error) {
            ErrorLog() << "testmonitor: cannot check '" << m_aliveFile << "': " << error.what();
            return false;
        }
    }

    void ConnectAPI() override {
        const char* instance = std::getenv("APP_INSTANCE_ID");
        InfoLog() << "testmonitor: connecting to '" << (m_aliveFile.empty() ? "<always alive>" : m_aliveFile)
                  << "' every " << m_interval << " ms, " << m_retry << " retries, instance "
                  << (instance != nullptr ? instance : "<unset>");
    }

private:
    std::string m_aliveFile;
};

std::shared_ptr<Observable> CreateFileObservable(ObservableListener& listener, const ConfigurationData& config,
                                                 std::shared_ptr<SystemCallAPI> systemCall) {
    return std::make_shared<FileObservable>(listener, config, std::move(systemCall));
}

std::shared_ptr<void> CreateRuntime() {
    struct Runtime {
        Runtime() { Trace("runtime object created"); }
        ~Runtime() { Trace("runtime object destroyed"); }
    };
    return std::make_shared<Runtime>();
}

}  // namespace

int main(int argc, char** argv) {
    const MonitorProgram program{"TSTM",           "testmonitor",        1000U,         3U,
                                 "test-container", CreateFileObservable, CreateRuntime, nullptr};
    return RunMonitorProgram(argc, argv, program);
}
