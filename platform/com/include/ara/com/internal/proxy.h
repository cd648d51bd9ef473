// Bases of the generated proxy classes: the proxy itself, its events, its
// methods and its field getters.
//
// An event descriptor D names what an event carries:
//   using Sample_type = ...;
//   static constexpr std::uint16_t event_id = ...;
//   static constexpr const char* name = "...";
//   static void serialize(zn::com::Payload_writer&, const Sample_type&);
//   static Sample_type deserialize(zn::com::Payload_reader&);
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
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

template <typename T>
using SamplePtr = std::shared_ptr<const T>;

enum class SubscriptionState : std::uint8_t {
    kSubscribed = 0,
    kNotSubscribed = 1,
    kSubscriptionPending = 2,
};

namespace internal {
namespace proxy {

class Proxy {
public:
    using HandleType = qv::com::runtime::Service_handle;

    Proxy(const Proxy&) = delete;
    Proxy& operator=(const Proxy&) = delete;

    const HandleType& GetHandle() const noexcept { return m_handle; }
    const std::shared_ptr<zn::com::detail::Runtime>& runtime() const noexcept { return m_runtime; }

protected:
    // Throws Invalid_argument_exception for a handle that names no offered
    // instance of the interface.
    Proxy(const char* service_id, const HandleType& handle);
    ~Proxy() = default;

private:
    HandleType m_handle;
    std::shared_ptr<zn::com::detail::Runtime> m_runtime;
};

template <typename Descriptor>
class Event {
public:
    using SampleType = typename Descriptor::Sample_type;

    explicit Event(Proxy& owner)
        : m_core(std::make_shared<zn::com::detail::Proxy_event_core>(
              owner.runtime(), owner.GetHandle(), Descriptor::event_id, Descriptor::name,
              [](const std::uint8_t* data, std::size_t size) -> zn::com::detail::Decoded_sample {
                  zn::com::Payload_reader reader(data, size);
                  return std::make_shared<const SampleType>(Descriptor::deserialize(reader));
              })) {}
    ~Event() { m_core->close(); }
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    // Keeps room for maxSampleCount received samples (the oldest go first);
    // a no-op while subscribed.  Throws Invalid_argument_exception for 0.
    void Subscribe(std::size_t maxSampleCount) { m_core->subscribe(maxSampleCount); }
    // A no-op while not subscribed; drops the samples not taken.
    void Unsubscribe() { m_core->unsubscribe(); }
    ara::com::SubscriptionState GetSubscriptionState() const {
        return m_core->is_subscribed() ? ara::com::SubscriptionState::kSubscribed
                                       : ara::com::SubscriptionState::kNotSubscribed;
    }
    // Called on a platform thread, one call at a time, when new samples have
    // arrived.
    void SetReceiveHandler(std::function<void()> handler) { m_core->set_receive_handler(std::move(handler)); }
    void UnsetReceiveHandler() { m_core->unset_receive_handler(); }
    std::size_t GetFreeSampleCount() const { return m_core->free_sample_count(); }

    // Hands each sample received since the last call, oldest first, to f as
    // an ara::com::SamplePtr<SampleType>; returns how many.
    template <typename F>
    std::size_t GetNewSamples(F&& f, std::size_t maxNumberOfSamples = std::numeric_limits<std::size_t>::max()) {
        auto samples = m_core->take(maxNumberOfSamples);
        for (auto& sample : samples) {
            f(ara::com::SamplePtr<SampleType>(std::static_pointer_cast<const SampleType>(std::move(sample))));
        }
        return samples.size();
    }

private:
    std::shared_ptr<zn::com::detail::Proxy_event_core> m_core;
};

namespace detail {
template <typename R>
void complete(std::promise<R>& promise, const zn::com::detail::Reply& reply,
              const zn::com::detail::Error_factory& errors) {
    if (auto error = zn::com::detail::reply_error(reply, errors)) {
        promise.set_exception(error);
        return;
    }
    try {
        if constexpr (std::is_void<R>::value) {
            promise.set_value();
        } else {
            zn::com::Payload_reader reader(reply.payload);
            promise.set_value(reader.read<R>());
        }
    } catch (const std::exception&) {
        promise.set_exception(std::make_exception_ptr(zn::com::Transport_exception()));
    }
}

template <typename R>
// NOLINTNEXTLINE(performance-unnecessary-value-param): moved into the call below
zn::com::Future<R> request(const Proxy& owner, std::uint16_t method_id, std::vector<std::uint8_t> arguments,
                           const zn::com::detail::Error_factory& errors) {
    auto promise = std::make_shared<std::promise<R>>();
    zn::com::Future<R> future = promise->get_future();
    zn::com::detail::call_method(
        owner.runtime(), owner.GetHandle(), method_id, std::move(arguments),
        [promise, errors](zn::com::detail::Reply reply) { complete(*promise, reply, errors); });
    return future;
}
}  // namespace detail

template <typename Signature>
class Method;

// A method of the interface.  Calling it returns a future at once; the call
// itself throws Service_not_available_exception when the provider is known
// to be gone.  Application errors become what the error factory makes of
// them (zn::com::Application_error by default).
template <typename R, typename... Args>
class Method<R(Args...)> {
public:
    Method(Proxy& owner, std::uint16_t method_id, zn::com::detail::Error_factory errors = {})
        : m_owner(owner), m_method_id(method_id), m_errors(std::move(errors)) {}

    zn::com::Future<R> operator()(const std::decay_t<Args>&... args) {
        zn::com::Payload_writer writer;
        (writer.write(args), ...);
        return detail::request<R>(m_owner, m_method_id, writer.release(), m_errors);
    }

private:
    Proxy& m_owner;
    std::uint16_t m_method_id;
    zn::com::detail::Error_factory m_errors;
};

// A field of the interface; only its getter is offered.
template <typename T>
class Field {
public:
    Field(Proxy& owner, std::uint16_t getter_id, zn::com::detail::Error_factory errors = {})
        : m_owner(owner), m_getter_id(getter_id), m_errors(std::move(errors)) {}

    zn::com::Future<T> Get() { return detail::request<T>(m_owner, m_getter_id, {}, m_errors); }

private:
    Proxy& m_owner;
    std::uint16_t m_getter_id;
    zn::com::detail::Error_factory m_errors;
};

}  // namespace proxy
}  // namespace internal
}  // namespace com
}  // namespace ara
