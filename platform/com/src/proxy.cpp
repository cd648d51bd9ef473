/*
 * Checks that the handle is valid and names an instance of the proxy's own service, throwing
 * Invalid_argument_exception otherwise, and only then fetches the runtime.
 */
#include "ara/com/internal/proxy.h"

#include <string>

#include "zn/com/exceptions.h"

namespace ara {
namespace com {
namespace internal {
namespace proxy {

Proxy::Proxy(const char* service_id, const HandleType& handle) : m_handle(handle) {
    if (!handle.is_valid() || handle.get_service_id() != service_id) {
        throw zn::com::Invalid_argument_exception("Service handle does not name an instance of " +
                                                  std::string(service_id));
    }
    m_runtime = zn::com::detail::get_runtime();
}

}  // namespace proxy
}  // namespace internal
}  // namespace com
}  // namespace ara
