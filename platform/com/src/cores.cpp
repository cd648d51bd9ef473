/*
 * Runtime-side cores behind generated proxies and skeletons, and the conversion between exceptions
 * and method-call replies. Proxy_event_core decodes the samples handed to deliver, keeps up to the
 * subscription's reserve of them for take, and posts the receive handler on its strand.
 * Skeleton_core finds each incoming call's dispatcher and answers through the runtime, on its
 * strand or the pool depending on the processing mode. Both register with the daemon through
 * Refusal_wait, which turns a refusal into Invalid_argument_exception, and their close waits
 * through Callback_guard for callbacks still running.
 */
#include <algorithm>

#include "ara/log/logging.h"
#include "runtime_impl.h"
#include "zn/com/detail/core.h"
#include "zn/com/exceptions.h"
#include "zn/com/payload.h"

namespace zn {
namespace com {
namespace detail {

// Marks the guard closed, then waits until the only threads still listed as running a callback are
// the caller itself, so close called from inside a callback does not wait for its own call.
void Callback_guard::close() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_closed = true;
    const auto self = std::this_thread::get_id();
    m_left.wait(lock, [&] {
        return std::all_of(m_runners.begin(), m_runners.end(), [&](std::thread::id id) { return id == self; });
    });
}

void Callback_guard::leave() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Removes one entry for this thread, so a thread listed twice stays listed until both of its
    // calls leave.
    auto it = std::find(m_runners.begin(), m_runners.end(), std::this_thread::get_id());
    if (it != m_runners.end()) {
        m_runners.erase(it);
    }
    m_left.notify_all();
}

// Turns a reply into the exception the caller's future should hold, or null for ok.
std::exception_ptr reply_error(const Reply& reply, const Error_factory& errors) {
    switch (reply.status) {
        case Status::ok:
            return nullptr;
        case Status::not_available:
            return std::make_exception_ptr(Service_not_available_exception());
        case Status::application_error:
            try {
                // The payload is a 32-bit code and then the text, as reply_from writes them; the
                // interface's factory may map them first, and a null result falls back to
                // Application_error.
                Payload_reader reader(reply.payload);
                const std::uint32_t code = reader.read_uint<std::uint32_t>();
                const std::string what = reader.read<std::string>();
                if (errors) {
                    if (auto error = errors(code, what)) {
                        return error;
                    }
                }
                return std::make_exception_ptr(Application_error(code, what));
            } catch (const std::exception&) {
                return std::make_exception_ptr(Transport_exception());
            }
        default:
            return std::make_exception_ptr(Transport_exception());
    }
}

// Runs a method implementation and packs its result or its exception into a Reply; the writer
// lives inside the try, so output written before a throw is discarded.
Reply reply_from(const std::function<void(Payload_writer&)>& implementation) {
    Reply reply;
    try {
        Payload_writer writer;
        implementation(writer);
        reply.payload = writer.release();
    } catch (const Application_error& e) {
        Payload_writer writer;
        writer.write_uint<std::uint32_t>(e.code());
        writer.write(std::string(e.what()));
        reply = Reply{Status::application_error, writer.release()};
    } catch (const Service_not_available_exception&) {
        reply = Reply{Status::not_available, {}};
    } catch (const std::exception& e) {
        ara::log::LogWarn() << "Method call failed: " << e.what();
        reply = Reply{Status::internal_error, {}};
    } catch (...) {
        reply = Reply{Status::internal_error, {}};
    }
    return reply;
}

// Arms the wait and clears any earlier refusal before sending, so a refusal that arrives while
// send or the barrier runs is kept for this request.
void Refusal_wait::request(Runtime& runtime, const std::function<void()>& send) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_waiting = true;
        m_refusal.reset();
    }
    send();
    // The daemon's refusal, if any, comes before the answer of the barrier.
    runtime.barrier();
    std::optional<std::string> refusal;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_waiting = false;
        refusal.swap(m_refusal);
    }
    if (refusal) {
        throw Invalid_argument_exception(*refusal);
    }
}

// Called with the daemon's refusal text; stored for request while one waits, otherwise only logged
// as a warning.
void Refusal_wait::refused(const std::string& text) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_waiting) {
            m_refusal = text;
            return;
        }
    }
    ara::log::LogWarn() << text.c_str();
}

void call_method(const std::shared_ptr<Runtime>& runtime, const qv::com::runtime::Service_handle& handle,
                 std::uint16_t method_id, std::vector<std::uint8_t> arguments, Reply_handler handler) {
    runtime->call(handle, method_id, std::move(arguments), std::move(handler));
}

// ---------------------------------------------------------------- proxy events

Proxy_event_core::Proxy_event_core(std::shared_ptr<Runtime> runtime, qv::com::runtime::Service_handle handle,
                                   std::uint16_t event_id, std::string event_name, Sample_decoder decoder)
    : m_runtime(std::move(runtime)),
      m_handle(std::move(handle)),
      m_event_id(event_id),
      m_event_name(std::move(event_name)),
      m_decoder(std::move(decoder)),
      m_strand(m_runtime->make_strand()) {}

Proxy_event_core::~Proxy_event_core() = default;

// A reserve of 0 is refused at once, and so is a service id plus instance name longer than
// protocol::kMaxNames bytes.
void Proxy_event_core::subscribe(std::size_t max_samples) {
    if (max_samples == 0) {
        throw Invalid_argument_exception("Sample reserve of 0 for event " + m_event_name);
    }
    const std::size_t names = m_handle.get_service_id().size() + m_handle.get_instance_id().to_string().size();
    if (names > protocol::kMaxNames) {
        throw Invalid_argument_exception("Names of " + std::to_string(names) + " bytes cannot be subscribed to");
    }
    std::lock_guard<std::mutex> order(m_subscription_mutex);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A second subscribe while subscribed keeps the first reserve; its max_samples is ignored.
        if (m_subscribed) {
            return;
        }
        // Set before add_subscription is sent so deliver keeps samples that arrive right away; a
        // refusal resets it in refused, and request then throws.
        m_subscribed = true;
        m_reserve = max_samples;
    }
    // Samples sent after Subscribe returns reach this process.
    m_refusal.request(*m_runtime, [this] { m_runtime->add_subscription(shared_from_this()); });
}

void Proxy_event_core::refused(const std::string& text) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_subscribed = false;
        m_samples.clear();
    }
    m_refusal.refused(text);
}

void Proxy_event_core::unsubscribe() {
    std::lock_guard<std::mutex> order(m_subscription_mutex);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_subscribed) {
            return;
        }
        m_subscribed = false;
        // Cleared before the daemon is told, so samples still in flight are dropped by deliver.
        m_samples.clear();
    }
    m_runtime->remove_subscription(*this);
}

bool Proxy_event_core::is_subscribed() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_subscribed;
}

void Proxy_event_core::set_receive_handler(std::function<void()> handler) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_handler = std::move(handler);
}

void Proxy_event_core::unset_receive_handler() {
    // Declared before the lock so the old handler, and whatever it captured, is destroyed after
    // m_mutex is released.
    std::function<void()> old;
    std::lock_guard<std::mutex> lock(m_mutex);
    old.swap(m_handler);
}

// Moves the oldest samples out first: with 5 buffered and max_samples 3, the first 3 are returned
// and 2 stay.
std::vector<Decoded_sample> Proxy_event_core::take(std::size_t max_samples) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::size_t n = std::min(max_samples, m_samples.size());
    std::vector<Decoded_sample> taken(std::make_move_iterator(m_samples.begin()),
                                      std::make_move_iterator(m_samples.begin() + static_cast<std::ptrdiff_t>(n)));
    m_samples.erase(m_samples.begin(), m_samples.begin() + static_cast<std::ptrdiff_t>(n));
    return taken;
}

std::size_t Proxy_event_core::free_sample_count() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Reserve minus buffered, never below zero: a reserve of 4 with 1 sample buffered gives 3.
    return m_reserve > m_samples.size() ? m_reserve - m_samples.size() : 0;
}

void Proxy_event_core::close() {
    unsubscribe();
    unset_receive_handler();
    m_guard.close();
}

void Proxy_event_core::deliver(const std::uint8_t* data, std::size_t size) {
    Decoded_sample sample;
    // Decoding happens outside m_mutex; a sample that fails to decode is logged and dropped
    // without touching the buffer.
    try {
        sample = m_decoder(data, size);
    } catch (const std::exception& e) {
        ara::log::LogError() << "Deserialization of a sample of event " << m_event_name.c_str() << " of "
                             << m_handle.get_service_id().c_str() << " failed, sample dropped: " << e.what();
        return;
    }
    bool post = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_subscribed) {
            return;
        }
        m_samples.push_back(std::move(sample));
        // Past the reserve the oldest samples go: with reserve 2 holding a and b, a new c leaves b
        // and c.
        while (m_samples.size() > m_reserve) {
            m_samples.pop_front();
        }
        // At most one handler run is pending at a time, so a burst of samples before it runs leads
        // to a single call that should take them all.
        if (m_handler && !m_handler_pending) {
            m_handler_pending = post = true;
        }
    }
    if (post) {
        m_strand->post([self = shared_from_this()] { self->run_handler(); });
    }
}

void Proxy_event_core::run_handler() {
    m_guard.run([this] {
        std::function<void()> handler;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Cleared before the handler is read, so a sample delivered while the handler runs
            // posts another run.
            m_handler_pending = false;
            // Copied under the lock and called outside it, so the handler can call take or
            // unset_receive_handler without deadlocking.
            handler = m_handler;
        }
        if (handler) {
            handler();
        }
    });
}

// ------------------------------------------------------------------ skeletons

Skeleton_core::Skeleton_core(std::shared_ptr<Runtime> runtime, std::string service_id,
                             qv::com::runtime::Instance_id instance, Method_call_processing_mode mode)
    : m_runtime(std::move(runtime)),
      m_service_id(std::move(service_id)),
      m_instance(std::move(instance)),
      m_mode(mode),
      m_strand(m_runtime->make_strand()) {}

Skeleton_core::~Skeleton_core() = default;

void Skeleton_core::set_method(std::uint16_t method_id, Method_dispatcher dispatcher) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_methods[method_id] = std::move(dispatcher);
}

void Skeleton_core::offer() {
    std::lock_guard<std::mutex> order(m_offer_mutex);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_offered) {
            return;
        }
        m_offered = true;  // method dispatching starts before the offer goes out
    }
    // Once the offer returns, every process finds the instance.
    m_refusal.request(*m_runtime, [this] { m_runtime->add_offer(shared_from_this()); });
}

void Skeleton_core::refused(const std::string& text) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_offered = false;
    }
    m_refusal.refused(text);
}

void Skeleton_core::stop_offer() {
    std::lock_guard<std::mutex> order(m_offer_mutex);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_offered) {
            return;
        }
    }
    // The barrier waits until the daemon has handled the withdrawal; calls that reach the skeleton
    // until then are still dispatched.
    m_runtime->remove_offer(*this);
    m_runtime->barrier();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_offered = false;  // method dispatching ends after the offer is withdrawn
}

bool Skeleton_core::is_offered() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_offered;
}

void Skeleton_core::send_event(std::uint16_t event_id, const std::vector<std::uint8_t>& payload) {
    if (!is_offered()) {
        return;
    }
    m_runtime->notify(m_service_id, m_instance.to_string(), event_id, payload);
}

// Withdraws the offer before waiting for running method calls, so no new call is dispatched while
// close waits.
void Skeleton_core::close() {
    stop_offer();
    m_guard.close();
}

void Skeleton_core::dispatch(std::uint64_t tag, std::uint16_t method_id, std::vector<std::uint8_t> arguments) {
    Method_dispatcher dispatcher;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Calls after stop_offer get not_available and calls for a method without a dispatcher get
        // unknown_method, both answered at once.
        if (!m_offered) {
            m_runtime->reply(tag, Reply{Status::not_available, {}});
            return;
        }
        auto it = m_methods.find(method_id);
        if (it == m_methods.end()) {
            m_runtime->reply(tag, Reply{Status::unknown_method, {}});
            return;
        }
        // Copied under the lock so set_method may replace the entry while the call runs.
        dispatcher = it->second;
    }
    auto task = [self = shared_from_this(), tag, dispatcher = std::move(dispatcher), arguments = std::move(arguments)] {
        Reply answer{Status::not_available, {}};
        self->m_guard.run([&] { answer = dispatcher(arguments); });
        self->m_runtime->reply(tag, answer);
    };
    // kEventSingleThread queues calls on the skeleton's strand so they run one at a time in
    // arrival order; every other mode hands them to the runtime's pool.
    if (m_mode == Method_call_processing_mode::kEventSingleThread) {
        m_strand->post(std::move(task));
    } else {
        m_runtime->post(std::move(task));
    }
}

}  // namespace detail
}  // namespace com
}  // namespace zn
