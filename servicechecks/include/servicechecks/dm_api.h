// The adapter through which quorrel reaches the diagnostic manager's
// operation-cycle service zn::dm::dem::OperationCycle.
#pragma once

#include <memory>
#include <vector>

#include "qv/com/runtime/service_handle.h"
#include "servicechecks/proxy_adapter.h"
#include "zn/com/runtime.h"
#include "zn/dm/types/operation_cycle_state.h"

namespace servicechecks {

class ARA_DM_API_Interface {
public:
    virtual ~ARA_DM_API_Interface() = default;

    // Calls Get of the proxy's field State; the future holds the state or the
    // exception.  Needs a proxy (IsProxyCreated).
    virtual zn::com::Future<zn::dm::types::OperationCycleStateType> GetState() = 0;
    // The offered instances of "zn::dm::dem::OperationCycle" (any instance
    // id); empty when the service is not offered.
    virtual std::vector<qv::com::runtime::Service_handle> FindService() = 0;
    // Makes a proxy for the first handle of a non-empty list; it replaces the
    // one held.
    virtual void CreateProxy(std::vector<qv::com::runtime::Service_handle> handles) = 0;
    virtual bool IsProxyCreated() = 0;
};

// The adapter over a generated proxy class; quorrel uses
// ARA_DM_API<zn::dm::dem::proxy::OperationCycleProxy>.
template <typename OperationCycleProxy>
class ARA_DM_API : public ProxyAdapter<ARA_DM_API_Interface, OperationCycleProxy> {
public:
    zn::com::Future<zn::dm::types::OperationCycleStateType> GetState() override {
        return this->CallableProxy()->State.Get();
    }
};

// A new ARA_DM_API<zn::dm::dem::proxy::OperationCycleProxy> without a proxy.
std::shared_ptr<ARA_DM_API_Interface> CreateDMAPI();

}  // namespace servicechecks
