// The platform services that the monitors watch, started privately for a
// benchmark: the communication daemon, the update-manager and
// diagnostic-manager stand-ins and the provisioned key-value storage, all
// in one temporary directory.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "test_support/process.h"
#include "test_support/standin_service.h"
#include "test_support/temp_dir.h"

namespace benchmarks {

using Environment = std::vector<std::pair<std::string, std::string>>;

class Platform {
public:
    explicit Platform(const std::string& prefix, Environment extra = {});

    // comrouterd on the directory's socket; a running one is killed first.
    void StartDaemon();
    // Kills comrouterd (SIGKILL).
    void KillDaemon();
    test_support::Service& Ucm();
    test_support::Service& Dm();
    // Writes the monitored entry with the reference value (kvs-provision default).
    void ProvisionStorage();
    // Starts a monitor (or its idle floor) with the platform's environment,
    // in a UTS namespace under `hostName` unless that is empty.
    std::unique_ptr<test_support::Process> StartMonitor(const std::string& program, const std::string& hostName,
                                                        std::vector<std::string> args = {}) const;

    std::string StorageDirectory() const { return m_dir.File("per"); }
    std::string StorageFile() const;
    // What every monitor and service needs: the daemon's socket and the storage directory, plus the extra settings.
    const Environment& environment() const { return m_environment; }

private:
    test_support::TempDir m_dir;
    Environment m_environment;
    std::optional<test_support::Process> m_daemon;
    std::unique_ptr<test_support::Service> m_ucm;
    std::unique_ptr<test_support::Service> m_dm;
};

// Waits until the monitor has reported `container` alive `times` times, up to
// `timeout` for each report; false when a report did not come.
bool WaitAlive(test_support::Process& monitor, const std::string& container, int times,
               std::chrono::milliseconds timeout);

// Adds "NAME=VALUE" to the settings; false when there is no '=' or no name.
bool AddSetting(const std::string& text, Environment& settings);

// The handler of "--env NAME=VALUE" in an option table: adds the setting to `settings`.
inline std::function<bool(const std::string&)> SettingOption(Environment& settings) {
    return [&settings](const std::string& text) { return AddSetting(text, settings); };
}

}  // namespace benchmarks
