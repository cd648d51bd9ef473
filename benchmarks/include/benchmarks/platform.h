// The platform services that the monitors watch, started privately for a
// benchmark: the communication daemon, the update-manager and
// diagnostic-manager stand-ins and the provisioned key-value storage, all
// in one temporary directory.
#pragma once

#include <chrono>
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

    std::string StorageDirectory() const { return m_dir.file("per"); }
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

// Adds "NAME=VALUE" to the settings; false when there is no '=' or no name.
bool AddSetting(const std::string& text, Environment& settings);

}  // namespace benchmarks
