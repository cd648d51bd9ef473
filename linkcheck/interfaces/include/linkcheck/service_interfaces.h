// Proxy and skeleton classes of the seven service interfaces that connect
// the tessary instances of the VMs.  Each interface carries one event with
// an unsigned 32-bit sample (event id 0), sent as 4 bytes, most significant
// first; a shorter payload cannot be read and is dropped by the platform,
// bytes after the fourth are ignored.
//
// Per interface <ns>::<name> (for example selftest::selftest_serviceinterface):
//   <ns>::<name>                      service id, instance id, event types
//   <ns>::<name>::<event>             the event (Sample_type std::uint32_t)
//   <ns>::proxy::<name>Proxy          proxy, built from a found handle
//   <ns>::skeleton::<name>Skeleton    skeleton, built from an instance id
#pragma once

#include <cstdint>
#include <utility>

#include "ara/com/internal/proxy.h"
#include "ara/com/internal/skeleton.h"
#include "zn/com/payload.h"
#include "zn/com/runtime.h"

namespace linkcheck {
namespace interfaces {

// The one event of every interface.
struct U32_event {
    using Sample_type = std::uint32_t;
    static constexpr std::uint16_t event_id = 0;

    static void serialize(zn::com::Payload_writer& writer, const Sample_type& value) {
        writer.write_uint<std::uint32_t>(value);
    }
    static Sample_type deserialize(zn::com::Payload_reader& reader) { return reader.read_uint<std::uint32_t>(); }
};

// What an interface declares to the platform: one event, no methods.
constexpr std::uint32_t kServiceInterfaceDescription = 1;

}  // namespace interfaces
}  // namespace linkcheck

// NOLINTBEGIN(bugprone-macro-parentheses): the arguments name namespaces, classes and members
#define LINKCHECK_SERVICE_INTERFACE(NS, NAME, EVENT, INSTANCE)                                                    \
    namespace NS {                                                                                                \
    struct NAME {                                                                                                 \
        static constexpr const char* service_id = #NS "::" #NAME;                                                 \
        static constexpr const char* instance_id = INSTANCE;                                                      \
        static constexpr std::uint32_t description = ::linkcheck::interfaces::kServiceInterfaceDescription;       \
        struct EVENT : ::linkcheck::interfaces::U32_event {                                                       \
            static constexpr const char* name = #EVENT;                                                           \
        };                                                                                                        \
    };                                                                                                            \
    namespace proxy {                                                                                             \
    class NAME##Proxy : public ::ara::com::internal::proxy::Proxy {                                               \
    public:                                                                                                       \
        explicit NAME##Proxy(const HandleType& handle) : Proxy(NAME::service_id, handle), EVENT(*this) {}         \
        static ::zn::com::Find_service_handle StartFindService(::zn::com::Find_service_handler handler,           \
                                                               const ::qv::com::runtime::Instance_id& instance) { \
            return ::zn::com::runtime::start_find_service(NAME::service_id, instance, std::move(handler));        \
        }                                                                                                         \
        static ::zn::com::Service_handle_container FindService(const ::qv::com::runtime::Instance_id& instance) { \
            return ::zn::com::runtime::find_service(NAME::service_id, instance);                                  \
        }                                                                                                         \
        ::ara::com::internal::proxy::Event<NAME::EVENT> EVENT;                                                    \
    };                                                                                                            \
    }                                                                                                             \
    namespace skeleton {                                                                                          \
    class NAME##Skeleton : public ::ara::com::internal::skeleton::Skeleton {                                      \
    public:                                                                                                       \
        explicit NAME##Skeleton(                                                                                  \
            ::qv::com::runtime::Instance_id instance,                                                             \
            ::zn::com::Method_call_processing_mode mode = ::zn::com::Method_call_processing_mode::kEvent)         \
            : Skeleton(NAME::service_id, std::move(instance), mode), EVENT(*this) {}                              \
        ::ara::com::internal::skeleton::Event<NAME::EVENT> EVENT;                                                 \
    };                                                                                                            \
    }                                                                                                             \
    }
// NOLINTEND(bugprone-macro-parentheses)

LINKCHECK_SERVICE_INTERFACE(adaptive, AP_HK_serviceinterface, AP_HK_query_data, "AP_HK")
LINKCHECK_SERVICE_INTERFACE(housekeeping, HK_AP_serviceinterface, HK_AP_response_data, "HK_AP")
LINKCHECK_SERVICE_INTERFACE(java, JP_HK_serviceinterface, JP_HK_query_data, "JP_HK")
LINKCHECK_SERVICE_INTERFACE(housekeeping, HK_JP_serviceinterface, HK_JP_response_data, "HK_JP")
LINKCHECK_SERVICE_INTERFACE(housekeeping, HK_AP2_serviceinterface, HK_AP_query_data, "HK_AP2")
LINKCHECK_SERVICE_INTERFACE(adaptive, AP_HK2_serviceinterface, AP_HK_response_data, "AP_HK2")
LINKCHECK_SERVICE_INTERFACE(selftest, selftest_serviceinterface, selftest_data, "selftest")

#undef LINKCHECK_SERVICE_INTERFACE
