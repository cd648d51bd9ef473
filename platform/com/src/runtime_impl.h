// The runtime of one process, in three parts, each with its own mutex:
//   Daemon_connection  the socket to the communication daemon, sending, and
//                      the pace and reports of reconnecting;
//   Registrations      the mirror of what the process offers, searches and
//                      subscribes, told to every new daemon;
//   Pending_calls      the method calls and finds that wait for an answer.
// Runtime owns them, the receiving thread and the thread pool, and hands
// each message of the daemon to the part it concerns.
//
// Lock order: the Registrations' mutex, then the Daemon_connection's (the
// mirror sends while it changes, so that a new daemon is told each change
// exactly once).  The Pending_calls' mutex is never held with another.
#pragma once

#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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

using Packet = protocol::Packet;
using Offer_list = std::vector<protocol::Offered_instance>;

// A list of offers that the daemon sends in several packets when it does not
// fit in one (a search list, a find answer): each but the last says "more".
class List_parts {
public:
    // The whole list once its last packet has come; until then nothing.
    std::optional<Offer_list> add(Offer_list offers, bool more);
    // Forgets a list that the daemon did not finish.
    void clear() noexcept { m_parts.clear(); }

private:
    Offer_list m_parts;
};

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
    // Guarded by the Registrations' mutex: the list last handed to the
    // handler, and the packets of the list now coming in.
    Service_handle_container last;
    List_parts parts;
};

using protocol::Subscription_key;

// The socket to the daemon and the reconnecting around it.  send() and
// close() may be called from any thread; the rest is the receiving
// thread's (and start()'s, before that thread runs).
class Daemon_connection {
public:
    explicit Daemon_connection(std::string socket_path);

    const std::string& path() const noexcept { return m_path; }
    bool stopping() const noexcept { return m_stopping.load(); }
    // Ends the waits and connection attempts of the receiving thread.
    void stop();

    // Connects a new socket, waiting at most the send time-out for a daemon
    // whose listen backlog is full, and bounds its sends by that time-out;
    // 0 or the error.  An error is logged once until the next success when
    // `report_failure` is set.
    int open(bool report_failure);
    // The descriptor that the receiving thread reads; -1 while there is none.
    int fd() const;
    // Sends one packet; false when it could not be sent (the connection is
    // then shut down and the receiving thread notices) or is larger than the
    // daemon takes (the connection stays).
    bool send(const Packet& packet);
    // Closes the descriptor; the receiving thread then makes a new one.
    void close();

    // The daemon's refusal of this process, from its packet.
    void set_refusal(std::string reason) { m_refusal = std::move(reason); }
    // Reads what the daemon sent on a connection that could not be set up,
    // for a refusal.
    void take_refusal();
    // A connection has been made and told everything.
    void connected();
    // The connection has ended (or could not be set up): a refusal is
    // logged once per reason and the pause before the next attempt doubles,
    // otherwise the loss is logged and the pause is the usual one.
    void ended(bool lost);
    // Waits the pause before the next attempt, or until stop().
    void pause() { rest(m_pause_ms); }
    // Waits the time, or until stop().
    void rest(int milliseconds);
    int wake_fd() const noexcept { return m_wake_fd.get(); }

private:
    int connect_within(int fd, const sockaddr_un& address, int milliseconds);
    void refused();

    const std::string m_path;
    const posix::UniqueFd m_wake_fd;
    std::atomic<bool> m_stopping{false};

    mutable std::mutex m_mutex;  // the descriptor, and sends on it
    posix::UniqueFd m_fd;

    // The receiving thread's.
    const std::chrono::steady_clock::time_point m_started;
    int m_pause_ms;
    bool m_report_refusal = false;        // the current connection was made by the receiving thread, not at once
    bool m_reported_unreachable = false;  // until the next connection
    std::string m_refusal;                // the reason the daemon gave on the current connection
    std::string m_reported_refusal;       // the refusal logged last, until a connection ends otherwise
};

// What the process offers, searches and subscribes, and the providers that
// the daemon said are gone.  Each change is sent to the daemon while the
// mutex is held, when connected; a new connection is told everything.
class Registrations {
public:
    Registrations(Daemon_connection& connection, std::uint64_t provider);

    // Tells a new connection the process's id and everything it has; then
    // the changes go to it.  False when a packet could not be sent.
    bool replay();
    void disconnected();
    bool connected() const;
    // Ends every registration (nothing more is sent); what they held is
    // released by the caller, outside the mutex.
    struct Released {
        std::map<std::uint64_t, std::shared_ptr<Search>> searches;
        std::map<Subscription_key, std::vector<std::shared_ptr<Proxy_event_core>>> subscriptions;
        std::vector<std::shared_ptr<Skeleton_core>> offers;
    };
    Released release();

    std::shared_ptr<Search> start_search(const std::string& service, const qv::com::runtime::Instance_id& instance,
                                         Find_service_handler handler, std::shared_ptr<Strand> strand,
                                         std::weak_ptr<Runtime> runtime);
    void stop_search(const Search& search);
    void add_subscription(const std::shared_ptr<Proxy_event_core>& event);
    void remove_subscription(const Proxy_event_core& event);
    void add_offer(const std::shared_ptr<Skeleton_core>& skeleton);
    void remove_offer(const Skeleton_core& skeleton);

    // From the daemon's messages.
    void watch_list(protocol::Watch_list list);
    std::vector<std::shared_ptr<Proxy_event_core>> subscribers(const Subscription_key& key) const;
    std::shared_ptr<Skeleton_core> offer_of(const std::string& service, const std::string& instance) const;
    std::vector<std::shared_ptr<Skeleton_core>> take_refused_offers(const protocol::Offer_refused& refused);
    std::vector<std::shared_ptr<Proxy_event_core>> take_refused_subscription(const Subscription_key& key);
    void provider_gone(std::uint64_t provider);
    void provider_up(std::uint64_t provider);
    bool is_gone(std::uint64_t provider) const;

private:
    Daemon_connection& m_connection;
    const std::uint64_t m_provider;

    mutable std::mutex m_mutex;
    bool m_connected = false;
    bool m_released = false;
    std::map<std::uint64_t, std::shared_ptr<Search>> m_searches;
    std::uint64_t m_next_search = 1;
    std::map<Subscription_key, std::vector<std::shared_ptr<Proxy_event_core>>> m_subscriptions;
    std::vector<std::shared_ptr<Skeleton_core>> m_offers;
    std::set<std::uint64_t> m_gone_providers;
};

// The method calls and finds that wait for the daemon's answer.
class Pending_calls {
public:
    // The id of the new call; nothing once calls have ended (the handler is
    // then not taken).
    std::optional<std::uint64_t> add_call(Reply_handler& handler);
    std::optional<Reply_handler> take_call(std::uint64_t id);
    std::uint64_t add_find(std::string service, std::shared_ptr<std::promise<Service_handle_container>> promise);
    void remove_find(std::uint64_t id);
    struct Find {
        std::string service;
        std::shared_ptr<std::promise<Service_handle_container>> promise;
        List_parts parts;
    };
    // Joins a packet of a find's answer; the find with the whole answer once
    // it has come.
    std::optional<std::pair<Find, Offer_list>> find_result(protocol::Find_result result);
    // Fails every waiting call and find (the connection is gone).
    void fail_all();
    // Fails the waiting calls and every later one.
    void end_calls();

private:
    std::mutex m_mutex;
    bool m_calls_ended = false;
    std::uint64_t m_next_id = 1;
    std::map<std::uint64_t, Reply_handler> m_calls;
    std::map<std::uint64_t, Find> m_finds;
};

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
    bool is_shut_down() const noexcept { return m_connection.stopping(); }

    std::uint64_t provider() const noexcept { return m_provider; }
    std::shared_ptr<Strand> make_strand() { return std::make_shared<Strand>(m_pool); }
    bool post(std::function<void()> task) { return m_pool->post(std::move(task)); }

    Service_handle_container find(const std::string& service, const qv::com::runtime::Instance_id& instance);
    std::shared_ptr<Search> start_search(const std::string& service, const qv::com::runtime::Instance_id& instance,
                                         Find_service_handler handler);
    void stop_search(const Search& search) { m_registrations.stop_search(search); }

    void add_subscription(const std::shared_ptr<Proxy_event_core>& event);
    void remove_subscription(const Proxy_event_core& event) { m_registrations.remove_subscription(event); }

    // Returns once the daemon has handled every packet sent before (at most
    // the find time-out later).
    void barrier() { find(std::string(), qv::com::runtime::Instance_id("")); }

    void add_offer(const std::shared_ptr<Skeleton_core>& skeleton);
    void remove_offer(const Skeleton_core& skeleton) { m_registrations.remove_offer(skeleton); }
    void notify(const std::string& service, const std::string& instance, std::uint16_t event_id,
                const std::vector<std::uint8_t>& payload);
    void reply(std::uint64_t tag, const Reply& reply);

    void call(const qv::com::runtime::Service_handle& handle, std::uint16_t method_id,
              std::vector<std::uint8_t> arguments, Reply_handler handler);
    // Fails the calls that wait for their answers, and every later one at
    // once, with a transport error.
    void end_calls() { m_pending.end_calls(); }

private:
    void receive_loop();
    // Waits for one packet of the daemon (or shutdown()) and handles it;
    // false when the connection has ended.
    bool receive(int fd, std::vector<std::uint8_t>& buffer);
    // Connects and tells the daemon what the process offers, searches and
    // subscribes.
    bool try_connect(bool report_failure);
    void lose_connection();

    // One method per message of the daemon.
    void handle(const std::uint8_t* data, std::size_t size);
    void find_result(protocol::Find_result result);
    void event(const protocol::Event& event);
    void request(protocol::Request request);
    void result(protocol::Result result);
    void offer_refused(const protocol::Offer_refused& refused);
    void subscribe_refused(const protocol::Subscribe_refused& refused);

    const std::uint64_t m_provider;
    const std::shared_ptr<Thread_pool> m_pool;
    Daemon_connection m_connection;
    Registrations m_registrations;
    Pending_calls m_pending;
    std::thread m_receiver;
    std::once_flag m_shutdown_once;
};

}  // namespace detail
}  // namespace com
}  // namespace zn
