// The adapter through which brelvin reaches the update manager's service
// ara::ucm::PackageManagement.
#pragma once

#include <memory>
#include <vector>

#include "ara/ucm/package_management_common.h"
#include "qv/com/runtime/service_handle.h"
#include "servicechecks/proxy_adapter.h"
#include "zn/com/runtime.h"

namespace servicechecks {

class ARA_UCM_API_Interface {
public:
    virtual ~ARA_UCM_API_Interface() = default;

    // Calls GetVersions of the proxy; the future holds the answer or the
    // exception.  Needs a proxy (IsProxyCreated).
    virtual zn::com::Future<ara::ucm::PackageManagement::GetVersions::Output> GetVersions() = 0;
    // The offered instances of "ara::ucm::PackageManagement" (any instance
    // id); empty when the service is not offered.
    virtual std::vector<qv::com::runtime::Service_handle> FindService() = 0;
    // Makes a proxy for the first handle of a non-empty list; it replaces the
    // one held.
    virtual void CreateProxy(std::vector<qv::com::runtime::Service_handle> handles) = 0;
    virtual bool IsProxyCreated() = 0;
};

// The adapter over a generated proxy class; brelvin uses
// ARA_UCM_API<ara::ucm::proxy::PackageManagementProxy>.
template <typename PackageManagementProxy>
class ARA_UCM_API : public ProxyAdapter<ARA_UCM_API_Interface, PackageManagementProxy> {
public:
    zn::com::Future<ara::ucm::PackageManagement::GetVersions::Output> GetVersions() override {
        return this->CallableProxy()->GetVersions();
    }
};

// A new ARA_UCM_API<ara::ucm::proxy::PackageManagementProxy> without a proxy.
std::shared_ptr<ARA_UCM_API_Interface> CreateUCMAPI();

}  // namespace servicechecks
