// The part that the update-manager and diagnostic-manager adapters share:
// finding the service and holding the proxy made for it.
#pragma once

#include <memory>
#include <vector>

#include "qv/com/runtime/service_handle.h"
#include "zn/com/exceptions.h"

namespace servicechecks {

// Implements FindService, CreateProxy and IsProxyCreated of an adapter
// interface over a generated proxy class.
//
// The proxy is created by the thread that connects while the check thread
// may already ask the same adapter for it, so the owning pointer is only
// ever published and read atomically; a caller keeps the proxy it got alive
// for its call even if it is replaced meanwhile.
template <typename Interface, typename Proxy>
class ProxyAdapter : public Interface {
public:
    // The offered instances of the proxy's interface (any instance id);
    // empty when the service is not offered.
    std::vector<qv::com::runtime::Service_handle> FindService() override { return Proxy::FindService("*"); }

    // Makes a proxy for the first handle; it replaces the one held.  An empty
    // list leaves the adapter as it is.
    void CreateProxy(std::vector<qv::com::runtime::Service_handle> handles) override {
        if (!handles.empty()) {
            std::atomic_store(&m_proxy, std::make_shared<Proxy>(handles.front()));
        }
    }

    bool IsProxyCreated() override { return std::atomic_load(&m_proxy) != nullptr; }

protected:
    // The proxy for one call.  Without one the call fails as a service that
    // is not available would, instead of reaching through an empty pointer.
    std::shared_ptr<Proxy> CallableProxy() const {
        std::shared_ptr<Proxy> proxy = std::atomic_load(&m_proxy);
        if (!proxy) {
            throw zn::com::Service_not_available_exception();
        }
        return proxy;
    }

private:
    std::shared_ptr<Proxy> m_proxy;
};

}  // namespace servicechecks
