/*
 * Builds, under one private directory, the environment that every started program shares: the
 * communication socket path, the persistency directory and any extra settings. StartDaemon
 * launches comrouterd with that environment and waits for its ready line. Ucm and Dm create their
 * services on first use. ProvisionStorage fills the storage through kvs-provision. StartMonitor
 * starts a monitor with its own host name. WaitAlive and AddSetting are free helpers: one counts a
 * monitor's alive lines, the other parses key=value settings.
 */
#include "benchmarks/platform.h"

#include <signal.h>

#include <stdexcept>

#include "test_support/forked_child.h"

namespace benchmarks {

Platform::Platform(const std::string& prefix, Environment extra) : m_dir(prefix) {
    // The two base entries come first and the extra settings are appended after them, so an extra
    // key equal to a base key appears twice in the list.
    m_environment = {{"ZN_COM_SOCKET", m_dir.File("comrouter.sock")}, {"ARA_PER_DIR", StorageDirectory()}};
    m_environment.insert(m_environment.end(), extra.begin(), extra.end());
}

void Platform::StartDaemon() {
    // Killing first means a second call replaces a running daemon instead of leaving it behind.
    KillDaemon();
    test_support::ProcessOptions options;
    options.args = {"-s", m_dir.File("comrouter.sock")};
    options.env = m_environment;
    m_daemon.emplace(COMROUTERD_PATH, options);
    // Throws with everything the daemon printed when the ready line does not come within kStartUp.
    if (!m_daemon->WaitForLine("comrouterd ready", test_support::kStartUp)) {
        throw std::runtime_error("comrouterd did not start:\n" + m_daemon->Output());
    }
}

void Platform::KillDaemon() {
    if (m_daemon) {
        m_daemon->Signal(SIGKILL);
        m_daemon->WaitForExit(std::chrono::seconds(5));
        m_daemon.reset();
    }
}

test_support::Service& Platform::Ucm() {
    // Created only on the first call and kept afterwards, so the service gets m_environment as it
    // was at that moment.
    if (!m_ucm) {
        m_ucm =
            std::make_unique<test_support::Service>("ucm_service", UCM_SERVICE_PATH, m_dir.File("ucm.fifo"),
                                                    std::vector<std::string>{"nav:1.2.0", "maps:3.1"}, m_environment);
    }
    return *m_ucm;
}

test_support::Service& Platform::Dm() {
    if (!m_dm) {
        m_dm = std::make_unique<test_support::Service>("dm_service", DM_SERVICE_PATH, m_dir.File("dm.fifo"),
                                                       std::vector<std::string>{}, m_environment);
    }
    return *m_dm;
}

void Platform::ProvisionStorage() {
    const auto result =
        test_support::RunProgram(KVS_PROVISION_PATH, {"-d", StorageDirectory(), "default"}, std::chrono::seconds(20));
    if (!result.ExitedWith(0)) {
        throw std::runtime_error("kvs-provision default failed: " + test_support::Describe(result.status) + ":\n" +
                                 result.output);
    }
}

std::unique_ptr<test_support::Process> Platform::StartMonitor(const std::string& program, const std::string& hostName,
                                                              std::vector<std::string> args) const {
    test_support::ProcessOptions options;
    options.args = std::move(args);
    options.env = m_environment;
    options.hostname = hostName;
    return std::make_unique<test_support::Process>(program, options);
}

bool WaitAlive(test_support::Process& monitor, const std::string& container, int times,
               std::chrono::milliseconds timeout) {
    const std::string alive = "Process " + container + " alive: true";
    std::size_t from = 0;
    for (int i = 0; i < times; ++i) {
        // The search starts after the previous match, so each of the `times` matches is a
        // different, later line; for example, times = 3 needs three separate alive lines.
        const auto line = monitor.WaitForLine(alive, timeout, from);
        if (!line) {
            return false;
        }
        from = *line + 1;
    }
    return true;
}

std::string Platform::StorageFile() const { return StorageDirectory() + "/" + PERSISTENCY_STORAGE_NAME + ".json"; }

bool AddSetting(const std::string& text, Environment& settings) {
    const auto equals = text.find('=');
    // Rejects text without '=' and an empty key ("=x"); "A=" gives key A with an empty value.
    if (equals == std::string::npos || equals == 0) {
        return false;
    }
    settings.emplace_back(text.substr(0, equals), text.substr(equals + 1));
    return true;
}

}  // namespace benchmarks
