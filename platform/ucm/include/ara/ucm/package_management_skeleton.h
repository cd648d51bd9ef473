// Skeleton of ara::ucm::PackageManagement: the update manager sets the
// handler of GetVersions and offers the instance.
#pragma once

#include <utility>

#include "ara/com/internal/skeleton.h"
#include "ara/ucm/package_management_common.h"

namespace ara {
namespace ucm {
namespace skeleton {

class PackageManagementSkeleton : public ara::com::internal::skeleton::Skeleton {
public:
    explicit PackageManagementSkeleton(
        qv::com::runtime::Instance_id instance,
        zn::com::Method_call_processing_mode mode = zn::com::Method_call_processing_mode::kEvent)
        : Skeleton(PackageManagement::service_id, std::move(instance), mode) {}

    // The handler runs on a platform thread per call; what it returns is the
    // answer, PackageManagement::UCMServiceFailed reaches the caller as such.
    ara::com::internal::skeleton::Method<PackageManagement::GetVersions::Output()> GetVersions{
        *this, PackageManagement::GetVersions::method_id};
};

}  // namespace skeleton
}  // namespace ucm
}  // namespace ara
