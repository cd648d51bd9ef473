// The runtime of one process: its connection to the communication daemon,
// the searches, subscriptions and offers of the process, and the pending
// method calls.
#pragma once

#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "posix/unique_fd.h"
#include "protocol.h"
#include "zn/com/detail/core.h"
#include "zn/com/runtime.h"
#include "zn/com/strand.h"

namespace zn {
namespace com {
namespace detail {

// Shuts down the process's runtime; the next use makes a new one.
void shutdown_process_runtime();
// Ends the method calls of the process's runtime, if it has one.
void end_process_calls();

class Search {
public:
    Search(std::uint64_t search_id, std::string service_name, qv::com::runtime::Instance_id wanted,
           Find_service_handler on_found, std::shared_ptr<Strand> handler_strand, std::weak_ptr<Runtime> owner)
        : id(search_id),
          service(std::move(service_name)),
          instance(std::move(wanted)),
          handler(std::move(on_found)),
          strand(std::move(handler_strand)),
          runtime(std::move(owner)) {}

    const std::uint64_t id;
    const std::string service;
    const qv::com::runtime::Instance_id instance;
    const Find_service_handler handler;
    const std::shared_ptr<Strand> strand;
    const std::weak_ptr<Runtime> runtime;
    Callback_guard guard;
    // Guarded by the runtime's state mutex: the list last handed to the
    // handler, and the packets of the list now coming in.
    Service_handle_container last;
    std::vector<protocol::Offered_instance> parts;
};

using protocol::Subscription_key;

class Runtime : public std::enable_shared_from_this<Runtime> {
public:
    explicit Runtime(std::string socket_path);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Makes the first connection attempt and starts the receiving thread.
    void start();
    // Ends the threads and the connection; the runtime stays usable as one
    // that cannot reach the daemon.
    void shutdown();
    bool is_shut_down() const noexcept { return m_stopping.load(); }

    std::uint64_t provider() const noexcept { return m_provider; }
    std::shared_ptr<Strand> make_strand() { return std::make_shared<Strand>(m_pool); }
    bool post(std::function<void()> task) { return m_pool->post(std::move(task)); }

    Service_handle_container find(const std::string& service, const qv::com::runtime::Instance_id& instance);
    std::shared_ptr<Search> start_search(const std::string& service, const qv::com::runtime::Instance_id& instance,
                                         Find_service_handler handler);
    void stop_search(const Search& search);

    void add_subscription(const std::shared_ptr<Proxy_event_core>& event);
    void remove_subscription(const Proxy_event_core& event);

    // Returns once the daemon has handled every packet sent before (at most
    // the find time-out later).
    void barrier() { find(std::string(), qv::com::runtime::Instance_id("")); }

    void add_offer(const std::shared_ptr<Skeleton_core>& skeleton);
    void remove_offer(const Skeleton_core& skeleton);
    void notify(const std::string& service, const std::string& instance, std::uint16_t event_id,
                const std::vector<std::uint8_t>& payload);
    void reply(std::uint64_t tag, const Reply& reply);

    void call(const qv::com::runtime::Service_handle& handle, std::uint16_t method_id,
              std::vector<std::uint8_t> arguments, Reply_handler handler);
    // Fails the calls that wait for their answers, and every later one at
    // once, with a transport error.
    void end_calls();

private:
    using Packet = protocol::Packet;

    static Packet offer_of(const Skeleton_core& skeleton);
    static Packet watch_of(const Search& search);

    void receive_loop();
    // Connects and tells the daemon what the process offers, searches and
    // subscribes.  Waits at most the send time-out for a daemon whose listen
    // backlog is full.  A failure is logged once until the next success
    // when report_failure is set.
    bool try_connect(bool report_failure);
    // Connects the non-blocking socket, trying again while the listen
    // backlog is full, up to the time-out; 0 or the error.
    int connect_within(int fd, const sockaddr_un& address, int milliseconds);
    void lose_connection();
    // Logs the daemon's refusal of the connection that has just ended, once
    // per reason, and sets the pause before the next attempt: it doubles
    // while the daemon keeps refusing.
    void refused();
    // Reads what the daemon sent on a connection that could not be set up,
    // for a refusal.
    void take_refusal();
    // Waits the time, or until shutdown() wakes the receiving thread.
    void rest(int milliseconds);
    // Closes the connection's descriptor; the receiving thread then makes a
    // new one.
    void close_socket();
    void handle(const std::uint8_t* data, std::size_t size);
    // Sends one packet; false when it could not be sent (the connection is
    // then shut down and the receiving thread notices) or is larger than the
    // daemon takes (the connection stays).
    bool send(const Packet& packet);
    Service_handle_container own_first(const std::string& service, Service_handle_container handles) const;
    void fail_pending();

    const std::string m_socket_path;
    const std::uint64_t m_provider;
    const std::shared_ptr<Thread_pool> m_pool;
    const posix::UniqueFd m_wake_fd;
    std::atomic<bool> m_stopping{false};
    std::thread m_receiver;
    // Used by the receiving thread only (and by start() before it runs).
    const std::chrono::steady_clock::time_point m_started;
    int m_reconnect_pause_ms;
    bool m_report_refusal = false;   // the current connection was made by the receiving thread, not at once
    std::string m_refusal;           // the reason the daemon gave on the current connection
    std::string m_reported_refusal;  // the refusal logged last, until a connection ends otherwise
    std::once_flag m_shutdown_once;

    // Lock order: m_state_mutex, then m_send_mutex, then m_calls_mutex.
    std::mutex m_state_mutex;
    bool m_connected = false;
    bool m_reported_unreachable = false;
    std::map<std::uint64_t, std::shared_ptr<Search>> m_searches;
    std::uint64_t m_next_search = 1;
    std::map<Subscription_key, std::vector<std::shared_ptr<Proxy_event_core>>> m_subscriptions;
    std::vector<std::shared_ptr<Skeleton_core>> m_offers;
    std::set<std::uint64_t> m_gone_providers;

    std::mutex m_send_mutex;
    posix::UniqueFd m_fd;

    std::mutex m_calls_mutex;
    bool m_calls_ended = false;
    std::uint64_t m_next_call = 1;
    std::map<std::uint64_t, Reply_handler> m_calls;
    struct Pending_find {
        std::string service;
        std::shared_ptr<std::promise<Service_handle_container>> promise;
        std::vector<protocol::Offered_instance> parts;  // of the answer coming in
    };
    std::map<std::uint64_t, Pending_find> m_finds;
};

}  // namespace detail
}  // namespace com
}  // namespace zn
