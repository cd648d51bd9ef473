// The service-communication runtime of a process: the runtime object that
// main builds first, service discovery, futures and processing modes.
//
// The runtime talks to the platform's communication daemon (comrouterd) over
// a Unix sequenced-packet socket.  Its path is the environment variable
// ZN_COM_SOCKET when set, otherwise kDefaultSocketPath.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "qv/com/runtime/service_handle.h"
#include "zn/com/exceptions.h"

namespace zn {
namespace com {

namespace detail {
class Search;
}

// Result of a method call or field getter; get() blocks until the answer and
// rethrows a stored exception.
template <typename T>
using Future = std::future<T>;

// How a skeleton serves method calls: kEvent on the platform's thread pool,
// kEventSingleThread one call at a time.  Polling is not offered.
enum class Method_call_processing_mode : std::uint8_t {
    kPoll = 0,
    kEvent = 1,
    kEventSingleThread = 2,
};

using Service_handle_container = std::vector<qv::com::runtime::Service_handle>;
using Find_service_handler = std::function<void(Service_handle_container)>;

// Keeps an asynchronous search running.  Releasing the handle (or stop())
// ends the search: once that returns, the handler is not called any more and
// no call of it is still running, unless stop() is called from the handler.
class Find_service_handle {
public:
    Find_service_handle() = default;
    explicit Find_service_handle(std::shared_ptr<detail::Search> search) : m_search(std::move(search)) {}
    Find_service_handle(Find_service_handle&& other) noexcept = default;
    Find_service_handle& operator=(Find_service_handle&& other) noexcept;
    Find_service_handle(const Find_service_handle&) = delete;
    Find_service_handle& operator=(const Find_service_handle&) = delete;
    ~Find_service_handle();

    void stop();
    bool is_active() const noexcept { return m_search != nullptr; }

private:
    std::shared_ptr<detail::Search> m_search;
};

namespace runtime {

constexpr const char* kDefaultSocketPath = "/var/run/adaptive/zn_com/comrouter.sock";

// The socket path that runtimes of this process use.
std::string socket_path();

// The runtime object.  Built by main before any other use of the
// communication layer and destroyed last; its destruction ends the runtime's
// threads and withdraws whatever the process still offers.  The arguments
// are accepted for compatibility and not used.
class Component_singleton {
public:
    Component_singleton(bool restricted, const std::string& component_name);
    ~Component_singleton();
    Component_singleton(const Component_singleton&) = delete;
    Component_singleton& operator=(const Component_singleton&) = delete;
};

// For a process that is stopping: every method call and field getter that
// still waits for its answer fails now (its future holds
// Transport_exception), and every later one fails at once, so that nothing
// waits on a service that does not answer.  Searches, offers and events go
// on until the runtime object goes.
void end_method_calls();

// Starts an asynchronous search for instances of the interface.  The handler
// runs on a strand of its own with the whole current list of handles on
// every change (the process's own offers first, then the others in the
// order they were offered), and with an empty list when the last one goes.
Find_service_handle start_find_service(const std::string& interface_name, const qv::com::runtime::Instance_id& instance,
                                       Find_service_handler handler);

// Lists the instances offered now (instance "*": all); empty when none is
// offered or the daemon cannot be reached.  Throws nothing.
Service_handle_container find_service(const std::string& interface_name,
                                      const qv::com::runtime::Instance_id& instance) noexcept;

}  // namespace runtime
}  // namespace com
}  // namespace zn
