// A service interface of the tests: two events, three methods and a field.
#pragma once

#include <cstdint>
#include <vector>

#include "ara/com/internal/proxy.h"
#include "ara/com/internal/skeleton.h"

namespace test_support {

struct Calc {
    // Proxy and skeleton use the same id. The skeleton constructor also counts its length against
    // the name limit.
    static constexpr const char* service_id = "comtest::Calc";

    // Each event type gives its sample type, its id, its name, and how a sample is written to and
    // read from a payload.
    struct value {
        using Sample_type = std::uint32_t;
        static constexpr std::uint16_t event_id = 0;
        static constexpr const char* name = "value";
        // A value travels as one 32-bit unsigned integer.
        static void serialize(zn::com::Payload_writer& w, const Sample_type& v) { w.write_uint<std::uint32_t>(v); }
        static Sample_type deserialize(zn::com::Payload_reader& r) { return r.read_uint<std::uint32_t>(); }
    };
    // Carries its bytes as they are.
    struct marker {
        using Sample_type = std::vector<std::uint8_t>;
        static constexpr std::uint16_t event_id = 1;
        static constexpr const char* name = "marker";
        static void serialize(zn::com::Payload_writer& w, const Sample_type& v) { w.write_bytes(v.data(), v.size()); }
        // The sample is whatever the payload holds after the read position.
        static Sample_type deserialize(zn::com::Payload_reader& r) { return r.read_rest(); }
    };
    // The tests expect the State field getter to answer running.
    enum class State : std::uint8_t { idle = 0, running = 3 };

    // Fail(mode): 1 application error 7, 2 not available, 3 other exception,
    // 4 answers 42 after 300 ms, 5 answers 0 after 5 s.
    enum Method_id : std::uint16_t { add = 1, fail = 2, state_get = 3, pid = 4 };
};

class CalcProxy : public ara::com::internal::proxy::Proxy {
public:
    // The tests show that a handle of another service, or an empty one, makes this constructor
    // throw Invalid_argument_exception.
    explicit CalcProxy(const HandleType& handle) : Proxy(Calc::service_id, handle) {}

    // Every member is bound to this proxy by reference, so the members live exactly as long as the
    // proxy.
    ara::com::internal::proxy::Event<Calc::value> value{*this};
    ara::com::internal::proxy::Event<Calc::marker> marker{*this};
    ara::com::internal::proxy::Method<std::uint32_t(std::uint32_t, std::uint32_t)> Add{*this, Calc::add};
    ara::com::internal::proxy::Method<std::uint32_t(std::uint32_t)> Fail{*this, Calc::fail};
    ara::com::internal::proxy::Method<std::uint32_t()> Pid{*this, Calc::pid};
    ara::com::internal::proxy::Field<Calc::State> State{*this, Calc::state_get};
};

class CalcSkeleton : public ara::com::internal::skeleton::Skeleton {
public:
    // kEvent is the default. The skeleton constructor accepts only kEvent and kEventSingleThread.
    explicit CalcSkeleton(qv::com::runtime::Instance_id instance,
                          zn::com::Method_call_processing_mode mode = zn::com::Method_call_processing_mode::kEvent);

    // Each member is bound to this skeleton and is built after the Skeleton base, whose core
    // already exists by then.
    ara::com::internal::skeleton::Event<Calc::value> value{*this};
    ara::com::internal::skeleton::Event<Calc::marker> marker{*this};
    ara::com::internal::skeleton::Method<std::uint32_t(std::uint32_t, std::uint32_t)> Add{*this, Calc::add};
    ara::com::internal::skeleton::Method<std::uint32_t(std::uint32_t)> Fail{*this, Calc::fail};
    ara::com::internal::skeleton::Method<std::uint32_t()> Pid{*this, Calc::pid};
    ara::com::internal::skeleton::Field<Calc::State> State{*this, Calc::state_get};
};

}  // namespace test_support
