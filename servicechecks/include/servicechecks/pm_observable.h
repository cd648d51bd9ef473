// The persistency monitor halvane: its observable reads one provisioned
// entry of a key-value storage and compares it with the reference value.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "framework/configuration.h"
#include "framework/observable.h"
#include "framework/system_call.h"
#include "servicechecks/persistence_access.h"

namespace servicechecks {

// The entry that halvane reads, and the value it must hold; the three come
// from cmake/Settings.cmake, where the provisioning command kvs-provision
// takes them from too.
extern const char kPersistencyStorageName[];            // "Key_Value_Solvane"
extern const char kPersistencyKey[];                    // "solvane-key-value"
extern const std::uint32_t kPersistencyReferenceValue;  // SUPERVISION_PERSISTENCY_REFERENCE_VALUE

// Opens a storage by name.
using PersistenceAccessFactory = std::function<std::shared_ptr<PersistenceAccess>(const std::string& storageName)>;

// Each check reads the entry through the client and succeeds when it equals
// the reference value.  A different value fails the check and keeps the
// client; an exception of the storage fails it and drops the client, so that
// the checks fail until the framework reconnects after reporting the failure.
class PMObservable : public framework::TimeDrivenObservable {
public:
    // Opens nothing: the client is made by ConnectAPI.
    PMObservable(framework::ObservableListener& listener, const framework::ConfigurationData& config,
                 PersistenceAccessFactory clientFactory, std::shared_ptr<framework::SystemCallAPI> systemCall);
    ~PMObservable() override;

    // Stops the timers, then closes the storage.
    void Stop() override;
    bool CheckAPI() override;
    // One attempt to open the storage; replaces any client held.  A failure
    // is logged and leaves no client.
    void ConnectAPI() override;

    // Logs "<label>: Message = <what>" as an error and drops the client.
    void ReportException(const std::string& label, const std::exception& error);

private:
    PersistenceAccessFactory m_clientFactory;
    std::shared_ptr<PersistenceAccess> m_client;
    // Guards m_client; held by a check for its whole read and comparison.
    std::mutex m_clientMutex;
};

// The observable factory of halvane: a PMObservable over CreatePersistenceAccess.
std::shared_ptr<framework::Observable> CreatePMObservable(framework::ObservableListener& listener,
                                                          const framework::ConfigurationData& config,
                                                          std::shared_ptr<framework::SystemCallAPI> systemCall);

}  // namespace servicechecks
