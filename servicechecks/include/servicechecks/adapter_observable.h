// The part that the update-manager and diagnostic-manager observables share:
// the adapter factory, the current adapter and the lock of its pointer.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "framework/configuration.h"
#include "framework/observable.h"
#include "framework/system_call.h"
#include "framework/timer.h"
#include "servicechecks/service_poll.h"

namespace servicechecks {

template <typename Interface>
class AdapterObservable : public framework::TimeDrivenObservable {
public:
    using APIFactory = std::function<std::shared_ptr<Interface>()>;

    // Contacts nothing; the adapter stays empty until the first ConnectAPI.
    AdapterObservable(framework::ObservableListener& listener, const framework::ConfigurationData& config,
                      APIFactory apiFactory, std::shared_ptr<framework::SystemCallAPI> systemCall, ServicePoll poll)
        : TimeDrivenObservable(listener, config, std::move(systemCall), framework::CreateTimer),
          m_apiFactory(std::move(apiFactory)),
          m_poll(std::move(poll)) {}

    // The timers stop before the adapter and the factory go.
    ~AdapterObservable() override { StopTimers(); }

    AdapterObservable(const AdapterObservable&) = delete;
    AdapterObservable& operator=(const AdapterObservable&) = delete;

    // Stops the timers, then drops the adapter; calls in progress keep their
    // copies until they end.
    void Stop() override {
        TimeDrivenObservable::Stop();
        SetAPI(nullptr);
    }

    std::shared_ptr<Interface> GetAPI() {
        std::lock_guard<std::mutex> lock(m_apiMutex);
        return m_api;
    }

    // The previous adapter is released outside the lock.
    void SetAPI(std::shared_ptr<Interface> api) {
        {
            std::lock_guard<std::mutex> lock(m_apiMutex);
            m_api.swap(api);
        }
    }

protected:
    std::shared_ptr<Interface> NewAPI() { return m_apiFactory(); }
    const ServicePoll& Poll() const { return m_poll; }

private:
    APIFactory m_apiFactory;
    std::shared_ptr<Interface> m_api;
    std::mutex m_apiMutex;
    ServicePoll m_poll;
};

}  // namespace servicechecks
