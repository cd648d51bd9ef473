/*
 * Implements halvane's persistency observable. ConnectAPI opens the storage through the factory
 * and swaps the new client in under m_clientMutex. CheckAPI reads the key under the same lock and
 * compares it with the reference value. ReportException logs a storage exception and drops the
 * client, so later checks return false until the next ConnectAPI. The storage name, key and
 * reference value are compile-time definitions.
 */
#include "servicechecks/pm_observable.h"

#include <utility>

#include "framework/logging.h"
#include "framework/timer.h"

namespace servicechecks {

const char kPersistencyStorageName[] = PERSISTENCY_STORAGE_NAME;
const char kPersistencyKey[] = PERSISTENCY_KEY;
// Stops the build if the reference value does not fit the uint32_t that GetValue returns;
// 4294967296, for example, fails.
static_assert(PERSISTENCY_REFERENCE_VALUE <= 0xFFFFFFFFULL, "the reference value is an unsigned 32-bit number");
const std::uint32_t kPersistencyReferenceValue = PERSISTENCY_REFERENCE_VALUE;

PMObservable::PMObservable(framework::ObservableListener& listener, const framework::ConfigurationData& config,
                           PersistenceAccessFactory clientFactory, std::shared_ptr<framework::SystemCallAPI> systemCall)
    : TimeDrivenObservable(listener, config, std::move(systemCall), framework::CreateTimer),
      m_clientFactory(std::move(clientFactory)) {}

// The timers stop before the client is closed.
PMObservable::~PMObservable() {
    StopTimers();
    m_client.reset();
}

void PMObservable::Stop() {
    // The client is reset under the lock, so a check in progress finishes its read before the
    // storage closes.
    TimeDrivenObservable::Stop();
    std::lock_guard<std::mutex> lock(m_clientMutex);
    m_client.reset();
}

void PMObservable::ConnectAPI() {
    framework::InfoLog() << "Create new connection to PM";
    try {
        framework::InfoLog() << "Creating new client...";
        // The storage is opened outside the lock, so a slow open does not block a check; if it
        // throws, the swap is skipped and the handler's ReportException drops the client already
        // held.
        std::shared_ptr<PersistenceAccess> client = m_clientFactory(kPersistencyStorageName);
        {
            std::lock_guard<std::mutex> lock(m_clientMutex);
            m_client.swap(client);
        }
        // `client` now holds the previous client, which closes here.
        framework::InfoLog() << "Created new client";
    } catch (const std::exception& error) {
        ReportException("exception", error);
    }
}

bool PMObservable::CheckAPI() {
    try {
        std::lock_guard<std::mutex> lock(m_clientMutex);
        // With no client (a failed open or a dropped client), the check fails without logging.
        if (!m_client) {
            return false;
        }
        // A throw from GetValue goes to the handler below. The lock lives inside the try block, so
        // unwinding releases it before ReportException takes the same mutex again.
        const std::uint32_t initialData = m_client->GetValue(kPersistencyKey);
        // Example: a stored 7 against a reference of 7 passes; a stored 8 logs both numbers and
        // fails but keeps the client.
        if (initialData == kPersistencyReferenceValue) {
            framework::DebugLog() << "Comparison between initial_data and reference_value OK!";
            return true;
        }
        framework::DebugLog() << "Comparison between initial_data and reference_value FAILED!";
        framework::ErrorLog() << "Initial Data " << initialData << " is not equal reference value "
                              << kPersistencyReferenceValue;
        return false;
    } catch (const std::exception& error) {
        ReportException("exception", error);
        return false;
    }
}

void PMObservable::ReportException(const std::string& label, const std::exception& error) {
    // The error is logged before the mutex is taken; both callers reach this point only after
    // their own locks are released.
    framework::ErrorLog() << label << ": Message = " << error.what();
    std::lock_guard<std::mutex> lock(m_clientMutex);
    m_client.reset();
}

std::shared_ptr<framework::Observable> CreatePMObservable(framework::ObservableListener& listener,
                                                          const framework::ConfigurationData& config,
                                                          std::shared_ptr<framework::SystemCallAPI> systemCall) {
    // The factory is passed as a function, so the storage is only opened on the first ConnectAPI.
    return std::make_shared<PMObservable>(listener, config, CreatePersistenceAccess, std::move(systemCall));
}

}  // namespace servicechecks
