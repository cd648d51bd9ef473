// An observable listener that records every state report, for any thread.
// Header-only; a suite that includes it links `framework`.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "framework/observable.h"

namespace test_support {

struct StateReport {
    framework::Observable* source;
    std::string process;
    std::string service;
    bool alive;
};

class RecordingListener : public framework::ObservableListener {
public:
    void OnObservableStateChanged(framework::Observable* source, const std::string& process, const std::string& service,
                                  bool alive) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_reports.push_back({source, process, service, alive});
    }

    std::vector<StateReport> Reports() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_reports;
    }

    // The alive flags of the reports so far, in order.
    std::vector<bool> AliveFlags() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<bool> flags;
        for (const auto& report : m_reports) {
            flags.push_back(report.alive);
        }
        return flags;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<StateReport> m_reports;
};

}  // namespace test_support
