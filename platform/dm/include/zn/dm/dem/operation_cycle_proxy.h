// Proxy of zn::dm::dem::OperationCycle, built from a found handle.
#pragma once

#include <utility>

#include "ara/com/internal/proxy.h"
#include "zn/com/runtime.h"
#include "zn/dm/dem/operation_cycle_common.h"

namespace zn {
namespace dm {
namespace dem {
namespace proxy {

class OperationCycleProxy : public ara::com::internal::proxy::Proxy {
public:
    explicit OperationCycleProxy(const HandleType& handle) : Proxy(OperationCycle::service_id, handle) {}

    static zn::com::Service_handle_container FindService(const qv::com::runtime::Instance_id& instance) {
        return zn::com::runtime::find_service(OperationCycle::service_id, instance);
    }
    static zn::com::Find_service_handle StartFindService(zn::com::Find_service_handler handler,
                                                         const qv::com::runtime::Instance_id& instance) {
        return zn::com::runtime::start_find_service(OperationCycle::service_id, instance, std::move(handler));
    }

    // State.Get() returns at once; the future holds the state, an
    // application error of the service (zn::com::Application_error) or an
    // exception of the platform.
    ara::com::internal::proxy::Field<OperationCycle::State::Type> State{*this, OperationCycle::State::getter_id};
};

}  // namespace proxy
}  // namespace dem
}  // namespace dm
}  // namespace zn
