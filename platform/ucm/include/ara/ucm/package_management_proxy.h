// Proxy of ara::ucm::PackageManagement, built from a found handle.
#pragma once

#include <exception>
#include <string>
#include <utility>

#include "ara/com/internal/proxy.h"
#include "ara/ucm/package_management_common.h"
#include "zn/com/runtime.h"

namespace ara {
namespace ucm {
namespace proxy {

class PackageManagementProxy : public ara::com::internal::proxy::Proxy {
public:
    explicit PackageManagementProxy(const HandleType& handle) : Proxy(PackageManagement::service_id, handle) {}

    static zn::com::Service_handle_container FindService(const qv::com::runtime::Instance_id& instance) {
        return zn::com::runtime::find_service(PackageManagement::service_id, instance);
    }
    static zn::com::Find_service_handle StartFindService(zn::com::Find_service_handler handler,
                                                         const qv::com::runtime::Instance_id& instance) {
        return zn::com::runtime::start_find_service(PackageManagement::service_id, instance, std::move(handler));
    }

    // Returns at once; the future holds the installed clusters, or
    // PackageManagement::UCMServiceFailed, or an exception of the platform.
    ara::com::internal::proxy::Method<PackageManagement::GetVersions::Output()> GetVersions{
        *this, PackageManagement::GetVersions::method_id, [](std::uint32_t code, const std::string& what) {
            return code == PackageManagement::UCMServiceFailed::code
                       ? std::make_exception_ptr(PackageManagement::UCMServiceFailed(what))
                       : std::exception_ptr();
        }};
};

}  // namespace proxy
}  // namespace ucm
}  // namespace ara
