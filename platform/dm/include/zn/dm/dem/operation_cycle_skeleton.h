// Skeleton of zn::dm::dem::OperationCycle: the diagnostic manager updates the
// field State (or registers a get handler) and offers the instance.
#pragma once

#include <utility>

#include "ara/com/internal/skeleton.h"
#include "zn/dm/dem/operation_cycle_common.h"

namespace zn {
namespace dm {
namespace dem {
namespace skeleton {

class OperationCycleSkeleton : public ara::com::internal::skeleton::Skeleton {
public:
    explicit OperationCycleSkeleton(
        qv::com::runtime::Instance_id instance,
        zn::com::Method_call_processing_mode mode = zn::com::Method_call_processing_mode::kEvent)
        : Skeleton(OperationCycle::service_id, std::move(instance), mode) {}

    ara::com::internal::skeleton::Field<OperationCycle::State::Type> State{*this, OperationCycle::State::getter_id};
};

}  // namespace skeleton
}  // namespace dem
}  // namespace dm
}  // namespace zn
