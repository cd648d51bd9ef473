// Type-erased parts of proxies and skeletons.  The templates of the
// generated classes sit on top of these; applications do not use them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qv/com/runtime/service_handle.h"
#include "zn/com/exceptions.h"
#include "zn/com/payload.h"
#include "zn/com/runtime.h"
#include "zn/com/strand.h"

namespace zn {
namespace com {
namespace detail {

class Runtime;
std::shared_ptr<Runtime> get_runtime();

// Answer codes of a method call.
enum class Status : std::uint8_t {
    ok = 0,
    not_available = 1,
    application_error = 2,
    internal_error = 3,
    unknown_method = 4,
    transport_error = 0xFF,  // only inside a process: the daemon is out of reach
};

struct Reply {
    Status status = Status::ok;
    std::vector<std::uint8_t> payload;
};

using Reply_handler = std::function<void(Reply)>;
using Error_factory = std::function<std::exception_ptr(std::uint32_t code, const std::string& what)>;

// The exception that a reply carries, or null for an answer.
std::exception_ptr reply_error(const Reply& reply, const Error_factory& errors);

// Runs callbacks until it is closed; close() waits for the ones running on
// other threads.
class Callback_guard {
public:
    template <typename F>
    bool run(F&& callback) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_closed) {
                return false;
            }
            m_runners.push_back(std::this_thread::get_id());
        }
        struct Leave {
            Callback_guard& guard;
            ~Leave() { guard.leave(); }
        } leave{*this};
        callback();
        return true;
    }
    void close();

private:
    void leave();

    std::mutex m_mutex;
    std::condition_variable m_left;
    std::vector<std::thread::id> m_runners;
    bool m_closed = false;
};

// The step that an offer and a subscription share: the request goes to the
// daemon, the caller waits until the daemon has handled it, and a refusal
// that came meanwhile is thrown as Invalid_argument_exception.  A refusal
// that comes while no request waits (of what the runtime replays to a new
// daemon) is logged as a warning.
class Refusal_wait {
public:
    void request(Runtime& runtime, const std::function<void()>& send);
    void refused(const std::string& text);

private:
    std::mutex m_mutex;
    bool m_waiting = false;
    std::optional<std::string> m_refusal;
};

// Sends a method request to the handle's provider; the handler receives the
// reply on a platform thread.  Throws Service_not_available_exception when
// the provider is known to be gone.
void call_method(const std::shared_ptr<Runtime>& runtime, const qv::com::runtime::Service_handle& handle,
                 std::uint16_t method_id, std::vector<std::uint8_t> arguments, Reply_handler handler);

using Decoded_sample = std::shared_ptr<const void>;
using Sample_decoder = std::function<Decoded_sample(const std::uint8_t* data, std::size_t size)>;

class Proxy_event_core : public std::enable_shared_from_this<Proxy_event_core> {
public:
    Proxy_event_core(std::shared_ptr<Runtime> runtime, qv::com::runtime::Service_handle handle, std::uint16_t event_id,
                     std::string event_name, Sample_decoder decoder);
    ~Proxy_event_core();

    void subscribe(std::size_t max_samples);
    void unsubscribe();
    bool is_subscribed() const;
    void set_receive_handler(std::function<void()> handler);
    void unset_receive_handler();
    std::vector<Decoded_sample> take(std::size_t max_samples);
    std::size_t free_sample_count() const;
    // Unsubscribes and waits for a receive handler running elsewhere.
    void close();

    // From the runtime's receiving thread.
    void deliver(const std::uint8_t* data, std::size_t size);
    // The daemon did not take the subscription: it ends, and a subscribe()
    // that waits for the daemon throws Invalid_argument_exception with the
    // text; otherwise the text is logged.
    void refused(const std::string& text);

    const qv::com::runtime::Service_handle& handle() const noexcept { return m_handle; }
    std::uint16_t event_id() const noexcept { return m_event_id; }

private:
    void run_handler();

    const std::shared_ptr<Runtime> m_runtime;
    const qv::com::runtime::Service_handle m_handle;
    const std::uint16_t m_event_id;
    const std::string m_event_name;
    const Sample_decoder m_decoder;
    const std::shared_ptr<Strand> m_strand;
    std::mutex m_subscription_mutex;  // orders subscribe and unsubscribe
    mutable std::mutex m_mutex;       // the fields below
    bool m_subscribed = false;
    std::size_t m_reserve = 0;
    std::deque<Decoded_sample> m_samples;
    std::function<void()> m_handler;
    bool m_handler_pending = false;
    Refusal_wait m_refusal;  // taken with m_subscription_mutex held, not with m_mutex
    Callback_guard m_guard;
};

using Method_dispatcher = std::function<Reply(const std::vector<std::uint8_t>& arguments)>;

// Runs a method implementation and turns its result or exception into a
// reply: Application_error travels as an application error,
// Service_not_available_exception as not available, anything else as an
// internal error.
Reply reply_from(const std::function<void(Payload_writer&)>& implementation);

class Skeleton_core : public std::enable_shared_from_this<Skeleton_core> {
public:
    Skeleton_core(std::shared_ptr<Runtime> runtime, std::string service_id, qv::com::runtime::Instance_id instance,
                  Method_call_processing_mode mode);
    ~Skeleton_core();

    void set_method(std::uint16_t method_id, Method_dispatcher dispatcher);
    void offer();
    void stop_offer();
    bool is_offered() const;
    // Hands the payload to the daemon for the subscribers; nothing is sent
    // while the instance is not offered.  Throws Transport_exception when the
    // daemon cannot be reached.
    void send_event(std::uint16_t event_id, const std::vector<std::uint8_t>& payload);
    // Stops offering and waits for method calls running elsewhere.
    void close();

    // From the runtime's receiving thread.
    void dispatch(std::uint64_t tag, std::uint16_t method_id, std::vector<std::uint8_t> arguments);
    // The daemon did not take the offer: the instance is not offered, and an
    // offer() that waits for the daemon throws Invalid_argument_exception
    // with the text; otherwise the text is logged.
    void refused(const std::string& text);

    const std::string& service_id() const noexcept { return m_service_id; }
    const qv::com::runtime::Instance_id& instance() const noexcept { return m_instance; }

private:
    const std::shared_ptr<Runtime> m_runtime;
    const std::string m_service_id;
    const qv::com::runtime::Instance_id m_instance;
    const Method_call_processing_mode m_mode;
    const std::shared_ptr<Strand> m_strand;
    std::mutex m_offer_mutex;  // orders offer and stop offer
    mutable std::mutex m_mutex;
    bool m_offered = false;
    Refusal_wait m_refusal;  // taken with m_offer_mutex held, not with m_mutex
    std::map<std::uint16_t, Method_dispatcher> m_methods;
    Callback_guard m_guard;
};

}  // namespace detail
}  // namespace com
}  // namespace zn
