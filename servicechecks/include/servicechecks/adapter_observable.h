// The part that the update-manager and diagnostic-manager observables share:
// the adapter factory, the current adapter and the lock of its pointer.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "framework/configuration.h"
#include "framework/logging.h"
#include "framework/observable.h"
#include "framework/system_call.h"
#include "framework/timer.h"
#include "qv/com/runtime/service_handle.h"
#include "servicechecks/service_poll.h"

namespace servicechecks {

// The lines and the pause of a monitor's connection poll.
struct PollTexts {
    const char* errorPrefix;   // of the error line of a failed search or proxy
    const char* notAvailable;  // a search that found nothing
    const char* initializing;  // before the proxy is made; none when null
    const char* connected;     // after the proxy is made
    const char* stopped;       // the poll gives up on a stop request
    std::int64_t pause;        // milliseconds after a search without a proxy
};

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

    // One pass of the connection poll on the adapter: a search, then a proxy
    // for what it found, or the pause.  A search or a proxy that fails is
    // logged and paused for like a service that is not offered yet.  False
    // when the pass ended without a proxy and a stop of the program has been
    // requested: the poll is to give up.
    bool PollOnce(Interface& api, const PollTexts& texts) {
        std::vector<qv::com::runtime::Service_handle> handles;
        try {
            handles = api.FindService();
        } catch (const std::exception& error) {
            framework::ErrorLog() << texts.errorPrefix << error.what();
        }
        if (handles.empty()) {
            framework::InfoLog() << texts.notAvailable;
            m_poll.sleep(texts.pause);
        } else {
            if (texts.initializing != nullptr) {
                framework::InfoLog() << texts.initializing;
            }
            try {
                api.CreateProxy(handles);
                framework::InfoLog() << texts.connected;
            } catch (const std::exception& error) {
                framework::ErrorLog() << texts.errorPrefix << error.what();
                m_poll.sleep(texts.pause);
            }
        }
        if (!api.IsProxyCreated() && m_poll.stopRequested()) {
            framework::InfoLog() << texts.stopped;
            return false;
        }
        return true;
    }

private:
    APIFactory m_apiFactory;
    std::shared_ptr<Interface> m_api;
    std::mutex m_apiMutex;
    ServicePoll m_poll;
};

}  // namespace servicechecks
