// The observable of quorrel: checks the diagnostic manager by reading the
// field State of zn::dm::dem::OperationCycle once per interval.
#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>

#include "framework/configuration.h"
#include "framework/observable.h"
#include "framework/system_call.h"
#include "servicechecks/adapter_observable.h"
#include "servicechecks/dm_api.h"
#include "servicechecks/service_poll.h"

namespace servicechecks {

// Pause between two searches for the service, in milliseconds.
constexpr std::int64_t kDMPollPause = 500;
// How long a check may take, from its start, until its completion.
constexpr std::chrono::seconds kDMResponseWait{1};

class DMObservable : public AdapterObservable<ARA_DM_API_Interface> {
public:
    DMObservable(framework::ObservableListener& listener, const framework::ConfigurationData& config,
                 APIFactory apiFactory, std::shared_ptr<framework::SystemCallAPI> systemCall,
                 ServicePoll poll = ServicePoll::System());
    ~DMObservable() override;

    // One check: a state read is a success, whatever its value, however late.
    // A failed read returns false 1 s after the check began, or at once when
    // the failure came later.
    bool CheckAPI() override;
    // A fresh adapter, then a search every 500 ms until the stored adapter has
    // a proxy, the stored adapter is empty, or a stop of the program is
    // requested.
    void ConnectAPI() override;
};

// The call step of a check: reads the state through the adapter, waiting
// without a time limit, logs it at debug level ("Some message from DM: "
// and the state) and fulfils `completion`.  A failure is logged ("DM: ...")
// and leaves `completion` unfulfilled; false then.
bool CallGetState(std::promise<int>& completion, const std::shared_ptr<ARA_DM_API_Interface>& api);

// The observable factory of quorrel: a DMObservable over CreateDMAPI.
std::shared_ptr<framework::Observable> CreateDMObservable(framework::ObservableListener& listener,
                                                          const framework::ConfigurationData& config,
                                                          std::shared_ptr<framework::SystemCallAPI> systemCall);

}  // namespace servicechecks
