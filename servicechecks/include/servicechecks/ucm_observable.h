// The observable of brelvin: checks the update manager by calling
// GetVersions of ara::ucm::PackageManagement once per interval.
#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <vector>

#include "ara/ucm/package_management_common.h"
#include "framework/configuration.h"
#include "framework/observable.h"
#include "framework/system_call.h"
#include "servicechecks/adapter_observable.h"
#include "servicechecks/service_poll.h"
#include "servicechecks/ucm_api.h"

namespace servicechecks {

// Pause between two searches for the service, in milliseconds.
constexpr std::int64_t kUCMPollPause = 200;
// How long a check waits for its completion after the call step.
constexpr std::chrono::seconds kUCMResponseWait{2};

class UCMObservable : public AdapterObservable<ARA_UCM_API_Interface> {
public:
    UCMObservable(framework::ObservableListener& listener, const framework::ConfigurationData& config,
                  APIFactory apiFactory, std::shared_ptr<framework::SystemCallAPI> systemCall,
                  ServicePoll poll = ServicePoll::System());
    ~UCMObservable() override;

    // One check: GetVersions answered is a success, whatever it lists.  A
    // failed call returns false 2 s after the call step ended.
    bool CheckAPI() override;
    // A fresh adapter, then a search every 200 ms until a proxy exists or a
    // stop of the program is requested.
    void ConnectAPI() override;
};

// The call step of a check: calls GetVersions on the adapter, waits for the
// answer without a time limit, moves its clusters into `clusters` and
// fulfils `completion`.  A failure is logged ("UCM: ..."), leaves
// `completion` unfulfilled and gives false.
bool CallGetVersions(const std::shared_ptr<ARA_UCM_API_Interface>& api, std::promise<int>& completion,
                     std::vector<ara::ucm::ClusterEntry>& clusters);

// After a successful check, one debug line per cluster in list order.
void LogClusterInfo(bool result, const std::vector<ara::ucm::ClusterEntry>& clusters);

// The observable factory of brelvin: a UCMObservable over CreateUCMAPI.
std::shared_ptr<framework::Observable> CreateUCMObservable(framework::ObservableListener& listener,
                                                           const framework::ConfigurationData& config,
                                                           std::shared_ptr<framework::SystemCallAPI> systemCall);

}  // namespace servicechecks
