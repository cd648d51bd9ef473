// Bases of the generated skeleton classes: the skeleton itself, its events,
// methods and fields.  Event descriptors as in proxy.h.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "qv/com/runtime/service_handle.h"
#include "zn/com/detail/core.h"
#include "zn/com/exceptions.h"
#include "zn/com/payload.h"
#include "zn/com/runtime.h"

namespace ara {
namespace com {
namespace internal {
namespace skeleton {

class Skeleton {
public:
    Skeleton(const Skeleton&) = delete;
    Skeleton& operator=(const Skeleton&) = delete;

    // Starts method dispatching and offering; a no-op while offered.
    void OfferService() { m_core->offer(); }
    // Stops offering and method dispatching; a no-op while not offered.
    void StopOfferService() { m_core->stop_offer(); }
    bool is_offered() const { return m_core->is_offered(); }

    const std::shared_ptr<zn::com::detail::Skeleton_core>& core() const noexcept { return m_core; }

protected:
    // Throws Invalid_argument_exception for an empty or wildcard instance id
    // and for a processing mode that the platform does not offer.
    Skeleton(const char* service_id, qv::com::runtime::Instance_id instance, zn::com::Method_call_processing_mode mode);
    // Stops offering; method calls running elsewhere are waited for.
    ~Skeleton();

private:
    std::shared_ptr<zn::com::detail::Skeleton_core> m_core;
};

template <typename Descriptor>
class Event {
public:
    using SampleType = typename Descriptor::Sample_type;

    explicit Event(Skeleton& owner) : m_core(owner.core()) {}
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    // Serialises the sample and hands it to the platform for the
    // subscribers.  Throws zn::com::Transport_exception when the
    // communication daemon cannot be reached.
    void Send(const SampleType& sample) {
        zn::com::Payload_writer writer;
        Descriptor::serialize(writer, sample);
        m_core->send_event(Descriptor::event_id, writer.data());
    }

private:
    std::shared_ptr<zn::com::detail::Skeleton_core> m_core;
};

template <typename Signature>
class Method;

// A method of the interface.  The handler runs on a platform thread; what it
// returns is the answer, what it throws reaches the caller's future
// (zn::com::Application_error with its code, Service_not_available_exception
// as such, anything else as a transport error).
template <typename R, typename... Args>
class Method<R(Args...)> {
public:
    using Handler = std::function<R(Args...)>;

    Method(Skeleton& owner, std::uint16_t method_id) : m_core(owner.core()), m_method_id(method_id) {}

    void set_handler(Handler handler) {
        m_core->set_method(m_method_id, [handler = std::move(handler)](const std::vector<std::uint8_t>& arguments) {
            return zn::com::detail::reply_from([&](zn::com::Payload_writer& writer) {
                zn::com::Payload_reader reader(arguments);
                // Braced initialisation reads the arguments left to right.
                std::tuple<std::decay_t<Args>...> values{reader.read<std::decay_t<Args>>()...};
                if constexpr (std::is_void<R>::value) {
                    std::apply(handler, values);
                } else {
                    writer.write(std::apply(handler, values));
                }
            });
        });
    }

private:
    std::shared_ptr<zn::com::detail::Skeleton_core> m_core;
    std::uint16_t m_method_id;
};

// A field of the interface: getters are answered with the last value given
// to Update(), or by the get handler when one is registered.  A getter of a
// field that has no value yet is answered with an internal error.
template <typename T>
class Field {
public:
    Field(Skeleton& owner, std::uint16_t getter_id) : m_state(std::make_shared<State>()) {
        owner.core()->set_method(getter_id, [state = m_state](const std::vector<std::uint8_t>&) {
            return zn::com::detail::reply_from([&](zn::com::Payload_writer& writer) { writer.write(state->get()); });
        });
    }

    void Update(const T& value) {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->value = value;
    }
    void RegisterGetHandler(std::function<T()> handler) {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->get_handler = std::move(handler);
    }

private:
    struct State {
        std::mutex mutex;
        std::optional<T> value;
        std::function<T()> get_handler;

        T get() {
            std::function<T()> handler;
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (!get_handler) {
                    if (!value) {
                        throw std::logic_error("field has no value");
                    }
                    return *value;
                }
                handler = get_handler;
            }
            return handler();
        }
    };
    std::shared_ptr<State> m_state;
};

}  // namespace skeleton
}  // namespace internal
}  // namespace com
}  // namespace ara
