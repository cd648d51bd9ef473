/*
 * Checks the arguments of a service provider and only then builds the shared core that does the
 * work. The constructor rejects three kinds of input: an empty or wildcard instance, a service id
 * and instance id whose lengths together exceed the protocol's name limit, and any processing mode
 * other than the two event modes. Every check throws before get_runtime is called, so a refused
 * skeleton never touches the runtime. The destructor closes the core.
 */
#include "ara/com/internal/skeleton.h"

#include <cstring>
#include <memory>
#include <string>

#include "protocol.h"
#include "zn/com/exceptions.h"

namespace ara {
namespace com {
namespace internal {
namespace skeleton {

Skeleton::Skeleton(const char* service_id, qv::com::runtime::Instance_id instance,
                   zn::com::Method_call_processing_mode mode) {
    if (instance.to_string().empty() || instance.is_any()) {
        throw zn::com::Invalid_argument_exception("Instance id \"" + instance.to_string() + "\" cannot be offered");
    }
    // The limit covers both names together. An instance id of 70000 bytes fails here whatever the
    // service id is, and the tests rely on exactly that.
    if (std::strlen(service_id) + instance.to_string().size() > zn::com::protocol::kMaxNames) {
        throw zn::com::Invalid_argument_exception("Instance id of " + std::to_string(instance.to_string().size()) +
                                                  " bytes is too long to be offered");
    }
    if (mode != zn::com::Method_call_processing_mode::kEvent &&
        mode != zn::com::Method_call_processing_mode::kEventSingleThread) {
        throw zn::com::Invalid_argument_exception("Method call processing mode not supported");
    }
    m_core = std::make_shared<zn::com::detail::Skeleton_core>(zn::com::detail::get_runtime(), service_id,
                                                              std::move(instance), mode);
}

// A constructor that throws runs no destructor, so m_core is always set when this line runs.
Skeleton::~Skeleton() { m_core->close(); }

}  // namespace skeleton
}  // namespace internal
}  // namespace com
}  // namespace ara
