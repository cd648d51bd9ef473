/*
 * Connects a process to a communication daemon over a Unix SOCK_SEQPACKET socket and carries its
 * offers, searches, subscriptions, events and method calls. Daemon_connection owns the socket, the
 * wake eventfd, reconnect pacing and the logging of refusals. Registrations remembers what the
 * process offers, searches and subscribes, and replays all of it on each new connection.
 * Pending_calls matches replies and find results to their waiters by id. Runtime ties these
 * together: one receiving thread connects, polls the socket and the wake fd, decodes each packet
 * and dispatches it, while shutdown stops that thread before it releases the registrations, closes
 * the socket, fails pending work and stops the pool.
 */
#include "runtime_impl.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>

#include "ara/log/logging.h"
#include "protocol.h"

namespace zn {
namespace com {
namespace detail {

namespace {

using protocol::Message;

// How long a synchronous find waits for the daemon's answer.
constexpr auto kFindTimeout = std::chrono::seconds(2);
// How long connecting or sending a packet may block before the daemon
// counts as stuck.
constexpr int kSendTimeoutMs = 1000;
// Pause between connection attempts while the daemon's listen backlog is
// full.
constexpr int kConnectRetryMs = 10;
// Pause between connection attempts while the daemon cannot be reached.
constexpr int kReconnectPauseMs = 100;
// The longest pause between connection attempts while the daemon refuses
// this process.
constexpr int kRefusedPauseMaxMs = 5000;
// Refusals this soon after the runtime started are told at the first
// attempt after it, when the program has set up its logging.
constexpr auto kQuietStart = std::chrono::seconds(1);
// Providers known to be gone that a runtime remembers; beyond that it
// forgets them all (calls to them are then answered "not available" by the
// daemon instead of failing at once).
constexpr std::size_t kMaxGoneProviders = 4096;
// Worker threads of the pool each Runtime creates; the pool is stopped last in shutdown.
constexpr std::size_t kPoolThreads = 4;

// The upper half is the process's user id, which the daemon checks, so that
// a process of another user cannot take the id; the lower half is random.
std::uint64_t provider_id() {
    // The loop keeps the lower half nonzero, so an id is never just the user id shifted up; for
    // euid 1000 (0x3E8) the id is 0x000003E8 in the upper 32 bits ORed with the random word.
    std::random_device device;
    std::uint32_t random = 0;
    while (random == 0) {
        random = device();
    }
    return (static_cast<std::uint64_t>(::geteuid()) << 32) | random;
}

// Guards g_runtime only; every shutdown in this file runs after the lock is released, so joining
// the receiving thread never blocks callers of get_runtime.
std::mutex g_runtime_mutex;
std::shared_ptr<Runtime> g_runtime;

// Ends a runtime that was made without a runtime object before the
// process's statics go away.
struct Exit_guard {
    ~Exit_guard() {
        std::shared_ptr<Runtime> runtime;
        {
            std::lock_guard<std::mutex> lock(g_runtime_mutex);
            // Moving out leaves g_runtime empty, so a later shutdown_process_runtime or
            // end_process_calls finds nothing to do.
            runtime = std::move(g_runtime);
        }
        if (runtime) {
            runtime->shutdown();
        }
    }
} g_exit_guard;

}  // namespace

// Creates the runtime lazily and replaces one that has been shut down, so a process gets a fresh
// runtime after Component_singleton ended the old one. start runs under the lock, so concurrent
// first callers wait and all receive the same instance.
std::shared_ptr<Runtime> get_runtime() {
    std::lock_guard<std::mutex> lock(g_runtime_mutex);
    if (!g_runtime || g_runtime->is_shut_down()) {
        g_runtime = std::make_shared<Runtime>(runtime::socket_path());
        g_runtime->start();
    }
    return g_runtime;
}

void shutdown_process_runtime() {
    std::shared_ptr<Runtime> runtime;
    {
        std::lock_guard<std::mutex> lock(g_runtime_mutex);
        runtime = std::move(g_runtime);
    }
    if (runtime) {
        runtime->shutdown();
    }
}

// ------------------------------------------------------------------ list parts

std::optional<Offer_list> List_parts::add(Offer_list offers, bool more) {
    // Gathers a list that the daemon sends in several packets: add({a,b}, true) returns nullopt,
    // then add({c}, false) returns {a,b,c}.
    m_parts.insert(m_parts.end(), std::make_move_iterator(offers.begin()), std::make_move_iterator(offers.end()));
    if (more) {
        return std::nullopt;
    }
    Offer_list whole = std::move(m_parts);
    // A moved-from vector is only valid but unspecified, so it is cleared to make the next list
    // start empty.
    m_parts.clear();
    return whole;
}

// ----------------------------------------------------------- daemon connection

namespace {
// Makes sends on the socket block for at most the time-out; 0 or the error.
int bound_sends(int fd, int milliseconds) {
    // The socket is created non-blocking for the connect; here that flag is removed and
    // SO_SNDTIMEO bounds blocking sends instead. 1500 ms becomes {1 s, 500000 µs}.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags == -1 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1) {
        return errno;
    }
    const timeval timeout{milliseconds / 1000, (milliseconds % 1000) * 1000};
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout)) == -1) {
        return errno;
    }
    return 0;
}
}  // namespace

// The eventfd is non-blocking and only ever polled; m_started marks the start of the quiet period,
// and the pace starts at the normal reconnect pause.
Daemon_connection::Daemon_connection(std::string socket_path)
    : m_path(std::move(socket_path)),
      m_wake_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      m_started(std::chrono::steady_clock::now()),
      m_pause_ms(kReconnectPauseMs) {}

// Nothing in this file reads the eventfd, so after this write every later poll on it returns at
// once, ending both rest and the receiving thread's wait.
void Daemon_connection::stop() {
    m_stopping = true;
    const std::uint64_t one = 1;
    if (m_wake_fd && ::write(m_wake_fd.get(), &one, sizeof(one)) < 0) {
        // the receiving thread also ends at its next packet
    }
}

// receive_loop treats a negative value as "no connection".
int Daemon_connection::fd() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_fd.get();
}

void Daemon_connection::close() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_fd.reset();
}

// The mutex keeps packets from several threads whole and in order, and keeps close from closing
// the socket mid-send. A send that exceeds SO_SNDTIMEO fails with EAGAIN and, like any error
// except EMSGSIZE, shuts the socket down.
bool Daemon_connection::send(const Packet& data) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The daemon would drop a larger packet; the connection stays.
    if (!m_fd || data.size() > protocol::kMaxPacket) {
        return false;
    }
    for (;;) {
        if (::send(m_fd.get(), data.data(), data.size(), MSG_NOSIGNAL) >= 0) {
            return true;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EMSGSIZE) {
            // Broken or stuck daemon: the receiving thread sees the shutdown
            // and takes the connection down.
            ::shutdown(m_fd.get(), SHUT_RDWR);
        }
        return false;
    }
}

// On a non-blocking Unix socket, EAGAIN means the listen backlog is full, so the connect is
// retried every kConnectRetryMs until the deadline (about 100 attempts in 1000 ms) or until stop.
// Any other error, such as no listener at the path, is returned at once.
int Daemon_connection::connect_within(int fd, const sockaddr_un& address, int milliseconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
            return 0;
        }
        const int error = errno;
        if (error == EINTR) {
            continue;
        }
        if (error != EAGAIN || m_stopping || std::chrono::steady_clock::now() >= deadline) {
            return error;
        }
        rest(kConnectRetryMs);
    }
}

// Returns 0 or an errno value and publishes the socket only when it is fully set up, so fd and
// send never see a half-ready socket.
int Daemon_connection::open(bool report_failure) {
    posix::UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) {
        return errno;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    int error = ENAMETOOLONG;
    // sun_path must also hold the terminating NUL, so a path as long as sun_path fails with
    // ENAMETOOLONG.
    if (m_path.size() < sizeof(address.sun_path)) {
        std::memcpy(address.sun_path, m_path.c_str(), m_path.size() + 1);
        error = connect_within(fd.get(), address, kSendTimeoutMs);
    }
    if (error == 0) {
        // Sends block from here on, for at most the send time-out; a
        // connection without that bound is not used.
        error = bound_sends(fd.get(), kSendTimeoutMs);
    }
    // Set on every attempt, whatever the outcome, and read by refused; an attempt 0.5 s after
    // start leaves it false, so a refusal then only slows the pace.
    m_report_refusal = report_failure && std::chrono::steady_clock::now() - m_started >= kQuietStart;
    if (error != 0) {
        // A daemon that comes back is asked at the usual pace.
        m_pause_ms = kReconnectPauseMs;
        m_reported_refusal.clear();
        // The unreachable warning appears once per outage; connected clears the flag again.
        if (report_failure && !m_reported_unreachable) {
            m_reported_unreachable = true;
            ara::log::LogWarn() << "Communication daemon not reachable at " << m_path.c_str() << ": "
                                << std::strerror(error);
        }
        return error;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_fd = std::move(fd);
    return 0;
}

// Drains every packet still queued without blocking and keeps the reason of the last refusal among
// them; other packets are discarded. ECONNRESET is retried because packets queued before the
// daemon closed can still be read after it.
void Daemon_connection::take_refusal() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::uint8_t> buffer(protocol::kMaxPacket);
    for (;;) {
        const ssize_t n = ::recv(m_fd.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == ECONNRESET)) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        try {
            const auto size = static_cast<std::size_t>(n);
            if (protocol::message_type(buffer.data(), size) == Message::refused) {
                m_refusal = protocol::decode<protocol::Refused>(buffer.data(), size).reason;
            }
        } catch (const std::exception&) {
            // not a refusal
        }
    }
}

// Clearing the flag lets the next outage be reported again.
void Daemon_connection::connected() {
    m_reported_unreachable = false;
    ara::log::LogDebug() << "Connected to the communication daemon at " << m_path.c_str();
}

// A stored refusal wins over everything and backs off the pace. A failed replay without a refusal
// (lost false) keeps the current pace. A lost connection resets the pace and is logged unless the
// runtime is stopping.
void Daemon_connection::ended(bool lost) {
    if (!m_refusal.empty()) {
        refused();
        return;
    }
    if (!lost) {
        return;
    }
    m_pause_ms = kReconnectPauseMs;
    m_reported_refusal.clear();
    if (!m_stopping) {
        ara::log::LogError() << "Connection to the communication daemon lost";
    }
}

// The pause doubles with each refusal, up to its cap: 100, 200, 400, 800, 1600, 3200, then 5000
// ms. The same reason is logged only once, until a loss or an unreachable daemon clears the
// remembered one.
void Daemon_connection::refused() {
    // A program sets up its logging after its runtime: a refusal in the
    // first moments is told at the first attempt after them.
    if (m_report_refusal && m_refusal != m_reported_refusal) {
        ara::log::LogError() << "Refused by the communication daemon at " << m_path.c_str() << ": "
                             << m_refusal.c_str();
        m_reported_refusal = m_refusal;
    }
    m_pause_ms = std::min(2 * m_pause_ms, kRefusedPauseMaxMs);
    m_refusal.clear();
}

// Polls only the wake fd, so the wait ends early once stop has written to it.
void Daemon_connection::rest(int milliseconds) {
    pollfd wake{m_wake_fd.get(), POLLIN, 0};
    ::poll(&wake, 1, milliseconds);
}

// --------------------------------------------------------------- registrations

namespace {

Packet offer_packet(const Skeleton_core& skeleton) {
    return protocol::encode(protocol::Offer{skeleton.service_id(), skeleton.instance().to_string()});
}

Packet watch_packet(const Search& search) {
    return protocol::encode(protocol::Watch{search.id, search.service, search.instance.to_string()});
}

// Events of different proxies bound to the same provider, service, instance and event id share one
// key, and so one subscription at the daemon.
Subscription_key key_of(const Proxy_event_core& event) {
    return Subscription_key{event.handle().get_provider(), event.handle().get_service_id(),
                            event.handle().get_instance_id().to_string(), event.event_id()};
}

bool offers_instance(const Skeleton_core& skeleton, const std::string& service, const std::string& instance) {
    return skeleton.service_id() == service && skeleton.instance().to_string() == instance;
}

// The handles of the offers, the process's own first.
Service_handle_container handles_of(std::uint64_t own_provider, const std::string& service, Offer_list offers) {
    Service_handle_container handles;
    for (auto& offer : offers) {
        handles.emplace_back(service, std::move(offer.instance), offer.provider);
    }
    std::stable_partition(handles.begin(), handles.end(),
                          [&](const qv::com::runtime::Service_handle& h) { return h.get_provider() == own_provider; });
    return handles;
}

}  // namespace

Registrations::Registrations(Daemon_connection& connection, std::uint64_t provider)
    : m_connection(connection), m_provider(provider) {}

// The mutex is held throughout, so no add or remove can send a packet before the Hello or between
// the replayed ones; anything added meanwhile sends itself once m_connected is true. The && stops
// sending after the first failure, and m_connected stays false when the replay fails.
bool Registrations::replay() {
    std::lock_guard<std::mutex> lock(m_mutex);
    bool ok = m_connection.send(protocol::encode(protocol::Hello{m_provider, static_cast<std::uint32_t>(::getpid())}));
    for (const auto& skeleton : m_offers) {
        ok = ok && m_connection.send(offer_packet(*skeleton));
    }
    for (const auto& entry : m_searches) {
        entry.second->parts.clear();  // of a list the old daemon did not finish
        ok = ok && m_connection.send(watch_packet(*entry.second));
    }
    for (const auto& entry : m_subscriptions) {
        ok = ok && m_connection.send(protocol::encode(protocol::Subscribe{entry.first}));
    }
    if (!ok) {
        return false;
    }
    m_connected = true;
    // The daemon tells again which providers go; what it said before the
    // connection was lost may be out of date.
    m_gone_providers.clear();
    return true;
}

// From here until the next replay, changes are only stored; replay sends the current state.
void Registrations::disconnected() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_connected = false;
}

bool Registrations::connected() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connected;
}

// After this, add_offer and add_subscription ignore new entries. The containers go to the caller
// so their shared pointers are destroyed outside this mutex.
Registrations::Released Registrations::release() {
    Released released;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_connected = false;
    m_released = true;
    released.searches.swap(m_searches);
    released.subscriptions.swap(m_subscriptions);
    released.offers.swap(m_offers);
    return released;
}

// Search ids come from a counter that only grows. While disconnected, the watch is sent by the
// next replay instead. The weak runtime lets a Find_service_handle stop the search without keeping
// the runtime alive.
std::shared_ptr<Search> Registrations::start_search(const std::string& service,
                                                    const qv::com::runtime::Instance_id& instance,
                                                    Find_service_handler handler, std::shared_ptr<Strand> strand,
                                                    std::weak_ptr<Runtime> runtime) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::uint64_t id = m_next_search++;
    auto search =
        std::make_shared<Search>(id, service, instance, std::move(handler), std::move(strand), std::move(runtime));
    m_searches[id] = search;
    if (m_connected) {
        m_connection.send(watch_packet(*search));
    }
    return search;
}

// Lookup is by id, so stopping a search twice is a no-op. While disconnected the search is simply
// dropped and is never replayed.
void Registrations::stop_search(const Search& search) {
    std::shared_ptr<Search> removed;  // released after the mutex
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_searches.find(search.id);
    if (it == m_searches.end()) {
        return;
    }
    removed = std::move(it->second);
    m_searches.erase(it);
    if (m_connected) {
        m_connection.send(protocol::encode(protocol::Unwatch{search.id}));
    }
}

// The key is built before locking. Only the first event under a key sends Subscribe; later ones
// just join the list.
void Registrations::add_subscription(const std::shared_ptr<Proxy_event_core>& event) {
    const Subscription_key key = key_of(*event);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_released) {
        return;
    }
    auto& events = m_subscriptions[key];
    events.push_back(event);
    if (events.size() == 1 && m_connected) {
        m_connection.send(protocol::encode(protocol::Subscribe{key}));
    }
}

// Events are matched by address. Unsubscribe goes out only when the last event of the key leaves.
void Registrations::remove_subscription(const Proxy_event_core& event) {
    const Subscription_key key = key_of(event);
    std::shared_ptr<Proxy_event_core> removed;  // released after the mutex
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_subscriptions.find(key);
    if (it == m_subscriptions.end()) {
        return;
    }
    auto& events = it->second;
    auto found = std::find_if(events.begin(), events.end(), [&](const auto& e) { return e.get() == &event; });
    if (found == events.end()) {
        return;
    }
    removed = std::move(*found);
    events.erase(found);
    if (events.empty()) {
        m_subscriptions.erase(it);
        if (m_connected) {
            m_connection.send(protocol::encode(protocol::Unsubscribe{{key}}));
        }
    }
}

// Ignored after release, so a skeleton offered during shutdown is not kept.
void Registrations::add_offer(const std::shared_ptr<Skeleton_core>& skeleton) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_released) {
        return;
    }
    m_offers.push_back(skeleton);
    if (m_connected) {
        m_connection.send(offer_packet(*skeleton));
    }
}

// Matched by address; the Stop_offer names the service and instance, not the skeleton.
void Registrations::remove_offer(const Skeleton_core& skeleton) {
    std::shared_ptr<Skeleton_core> removed;  // released after the mutex
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = std::find_if(m_offers.begin(), m_offers.end(), [&](const auto& s) { return s.get() == &skeleton; });
    if (found == m_offers.end()) {
        return;
    }
    removed = std::move(*found);
    m_offers.erase(found);
    if (m_connected) {
        m_connection.send(
            protocol::encode(protocol::Stop_offer{{skeleton.service_id(), skeleton.instance().to_string()}}));
    }
}

// Runs on the receiving thread. A list for an unknown search (one already stopped) is ignored, and
// an unchanged list is not reported again.
void Registrations::watch_list(protocol::Watch_list list) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_searches.find(list.search);
    if (it == m_searches.end()) {
        return;
    }
    auto search = it->second;
    auto offers = search->parts.add(std::move(list.offers), list.more != 0);
    if (!offers) {
        return;
    }
    auto handles = handles_of(m_provider, search->service, std::move(*offers));
    if (handles == search->last) {
        return;
    }
    search->last = handles;
    // The task holds its own pointer to the search, so it stays valid after stop_search. Posting
    // to the search's strand runs its handler off the receiving thread, inside the guard that
    // Find_service_handle::stop closes.
    search->strand->post([search, handles = std::move(handles)]() mutable {
        search->guard.run([&] { search->handler(std::move(handles)); });
    });
}

// Returns a copy so delivery runs without the mutex; an event removed meanwhile may still receive
// the event being delivered.
std::vector<std::shared_ptr<Proxy_event_core>> Registrations::subscribers(const Subscription_key& key) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_subscriptions.find(key);
    return it != m_subscriptions.end() ? it->second : std::vector<std::shared_ptr<Proxy_event_core>>{};
}

// Returns the first matching offer, or null when none matches.
std::shared_ptr<Skeleton_core> Registrations::offer_of(const std::string& service, const std::string& instance) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& offer : m_offers) {
        if (offers_instance(*offer, service, instance)) {
            return offer;
        }
    }
    return nullptr;
}

// Removes every skeleton for the refused service and instance, so replay does not offer them
// again; they are notified outside the mutex.
std::vector<std::shared_ptr<Skeleton_core>> Registrations::take_refused_offers(const protocol::Offer_refused& refused) {
    std::vector<std::shared_ptr<Skeleton_core>> skeletons;
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_offers.begin(); it != m_offers.end();) {
        if (offers_instance(**it, refused.service, refused.instance)) {
            skeletons.push_back(std::move(*it));
            it = m_offers.erase(it);
        } else {
            ++it;
        }
    }
    return skeletons;
}

// The whole key is dropped, so every event that shared the refused subscription is told.
std::vector<std::shared_ptr<Proxy_event_core>> Registrations::take_refused_subscription(const Subscription_key& key) {
    std::vector<std::shared_ptr<Proxy_event_core>> events;
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_subscriptions.find(key);
    if (it != m_subscriptions.end()) {
        events = std::move(it->second);
        m_subscriptions.erase(it);
    }
    return events;
}

// Bounded: once 4096 providers are stored, the next notice empties the set and leaves just that
// one.
void Registrations::provider_gone(std::uint64_t provider) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_gone_providers.size() >= kMaxGoneProviders) {
        m_gone_providers.clear();
    }
    m_gone_providers.insert(provider);
}

void Registrations::provider_up(std::uint64_t provider) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_gone_providers.erase(provider);
}

// Lets call fail at once for a provider the daemon reported gone.
bool Registrations::is_gone(std::uint64_t provider) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_gone_providers.count(provider) != 0;
}

// --------------------------------------------------------------- pending calls

std::optional<std::uint64_t> Pending_calls::add_call(Reply_handler& handler) {
    // The handler is moved from only on success; after end_calls it stays untouched so the caller
    // can still invoke it. Calls and finds draw ids from one counter but live in separate maps.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_calls_ended) {
        return std::nullopt;
    }
    const std::uint64_t id = m_next_id++;
    m_calls[id] = std::move(handler);
    return id;
}

std::optional<Reply_handler> Pending_calls::take_call(std::uint64_t id) {
    // Removal under the mutex means whichever path takes a call first (result, send failure,
    // fail_all or end_calls) runs its handler; any other path gets nullopt, so a handler runs at
    // most once.
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_calls.find(id);
    if (it == m_calls.end()) {
        return std::nullopt;
    }
    Reply_handler handler = std::move(it->second);
    m_calls.erase(it);
    return handler;
}

// Finds are accepted even after end_calls.
std::uint64_t Pending_calls::add_find(std::string service,
                                      std::shared_ptr<std::promise<Service_handle_container>> promise) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::uint64_t id = m_next_id++;
    m_finds[id] = Find{std::move(service), std::move(promise), {}};
    return id;
}

void Pending_calls::remove_find(std::uint64_t id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_finds.erase(id);
}

std::optional<std::pair<Pending_calls::Find, Offer_list>> Pending_calls::find_result(protocol::Find_result result) {
    // Returns nullopt for a request no longer waiting (timed out and removed) and for a list still
    // incomplete.
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_finds.find(result.request);
    if (it == m_finds.end()) {
        return std::nullopt;
    }
    auto offers = it->second.parts.add(std::move(result.offers), result.more != 0);
    if (!offers) {
        return std::nullopt;
    }
    std::pair<Find, Offer_list> done{std::move(it->second), std::move(*offers)};
    m_finds.erase(it);
    return done;
}

// Handlers run after the lock is released, so one that calls back into Pending_calls cannot
// deadlock. Finds resolve with an empty container, which wakes the waiting find at once. New calls
// are still accepted afterwards, for the next connection.
void Pending_calls::fail_all() {
    std::map<std::uint64_t, Reply_handler> calls;
    std::map<std::uint64_t, Find> finds;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        calls.swap(m_calls);
        finds.swap(m_finds);
    }
    for (auto& call : calls) {
        call.second(Reply{Status::transport_error, {}});
    }
    for (auto& find : finds) {
        find.second.promise->set_value({});
    }
}

// Unlike fail_all, this is permanent: each later add_call returns nullopt.
void Pending_calls::end_calls() {
    std::map<std::uint64_t, Reply_handler> calls;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls_ended = true;
        calls.swap(m_calls);
    }
    for (auto& call : calls) {
        call.second(Reply{Status::transport_error, {}});
    }
}

// --------------------------------------------------------------------- runtime

Runtime::Runtime(std::string socket_path)
    : m_provider(provider_id()),
      m_pool(std::make_shared<Thread_pool>(kPoolThreads)),
      m_connection(std::move(socket_path)),
      m_registrations(m_connection, m_provider) {}

// Safe to reach after an explicit shutdown, since call_once runs the body only once.
Runtime::~Runtime() { shutdown(); }

void Runtime::start() {
    // Failing here is said by the receiving thread's next attempt, once the
    // program has had the chance to set up its logging.
    try_connect(false);
    // The receiving thread starts only after the first attempt, so that attempt's outcome is in
    // place before the thread checks fd.
    m_receiver = std::thread([this] { receive_loop(); });
}

void Runtime::shutdown() {
    std::call_once(m_shutdown_once, [this] {
        m_connection.stop();
        if (m_receiver.joinable()) {
            // When the last reference is dropped on the receiving thread itself, joining would
            // fail, so the thread is detached instead.
            if (m_receiver.get_id() == std::this_thread::get_id()) {
                m_receiver.detach();
            } else {
                m_receiver.join();
            }
        }
        // What the registrations held goes last, outside every mutex.
        const Registrations::Released released = m_registrations.release();
        // The socket closes only after the receiving thread has ended, so it never polls a closed
        // descriptor.
        m_connection.close();
        m_pending.fail_all();
        m_pool->stop();
    });
}

bool Runtime::try_connect(bool report_failure) {
    // Returns false, and the caller pauses, when the runtime is stopping or the socket cannot be
    // opened.
    if (m_connection.stopping() || m_connection.open(report_failure) != 0) {
        return false;
    }
    // Tell the new daemon everything this process offers, searches and has
    // subscribed; a daemon that restarted knows nothing of it.
    if (!m_registrations.replay()) {
        // A daemon that refuses this process may have closed the connection
        // before these packets went out; its reason is still to be read.
        m_connection.take_refusal();
        // ended(false) turns a refusal read here into backoff and otherwise leaves the pace as it
        // is.
        m_connection.close();
        m_connection.ended(false);
        return false;
    }
    m_connection.connected();
    return true;
}

void Runtime::lose_connection() {
    // Marking disconnected first makes concurrent adds only store their entries, which the next
    // replay sends. ended then sees any refusal that handle recorded, and fail_all ends calls in
    // flight with transport_error.
    m_registrations.disconnected();
    m_connection.close();
    m_connection.ended(true);
    m_pending.fail_all();
}

void Runtime::receive_loop() {
    // One buffer of the largest packet size is reused for every receive.
    std::vector<std::uint8_t> buffer(protocol::kMaxPacket);
    while (!m_connection.stopping()) {
        const int fd = m_connection.fd();
        if (fd < 0) {
            // Reconnect attempts from this thread log their failures, unlike the first one in
            // start.
            if (!try_connect(true)) {
                m_connection.pause();
            }
        } else if (!receive(fd, buffer)) {
            // A daemon that closes the connection at once (one that refuses
            // this process) is not asked again at full speed.
            lose_connection();
            m_connection.pause();
        }
    }
}

bool Runtime::receive(int fd, std::vector<std::uint8_t>& buffer) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {m_connection.wake_fd(), POLLIN, 0}};
    // A readable wake fd returns true so the loop can see the stop flag; a poll error also returns
    // true and is retried. POLLHUP or POLLERR on the socket leads to the recv below.
    if (::poll(fds, 2, -1) < 0 || fds[1].revents != 0 || fds[0].revents == 0) {
        return true;
    }
    // With MSG_TRUNC, recv on a SOCK_SEQPACKET socket returns the packet's real length, so a
    // packet larger than the buffer is detected below instead of being handled cut short.
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_TRUNC | MSG_DONTWAIT);
    // A daemon that closed the connection before it read everything makes
    // the first receive fail; what it sent before (a refusal) is read after
    // that.
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == ECONNRESET)) {
        return true;
    }
    if (n <= 0) {
        // 0 means the daemon closed the connection; the caller then loses it.
        return false;
    }
    if (static_cast<std::size_t>(n) > buffer.size()) {
        ara::log::LogWarn() << "Oversized packet from the communication daemon dropped";
        return true;
    }
    try {
        // decode throws on a malformed packet; catching it here drops that packet while the
        // connection stays up.
        handle(buffer.data(), static_cast<std::size_t>(n));
    } catch (const std::exception& e) {
        ara::log::LogWarn() << "Malformed packet from the communication daemon dropped: " << e.what();
    }
    return true;
}

void Runtime::handle(const std::uint8_t* data, std::size_t size) {
    using protocol::decode;
    switch (protocol::message_type(data, size)) {
        case Message::watch_list:
            return m_registrations.watch_list(decode<protocol::Watch_list>(data, size));
        case Message::find_result:
            return find_result(decode<protocol::Find_result>(data, size));
        case Message::event:
            return event(decode<protocol::Event>(data, size));
        case Message::request:
            return request(decode<protocol::Request>(data, size));
        case Message::result:
            return result(decode<protocol::Result>(data, size));
        case Message::offer_refused:
            return offer_refused(decode<protocol::Offer_refused>(data, size));
        case Message::subscribe_refused:
            return subscribe_refused(decode<protocol::Subscribe_refused>(data, size));
        case Message::provider_gone:
            return m_registrations.provider_gone(decode<protocol::Provider_gone>(data, size).provider);
        case Message::provider_up:
            return m_registrations.provider_up(decode<protocol::Provider_up>(data, size).provider);
        case Message::refused:
            // A refusal is only recorded here; it is acted on when the connection ends.
            return m_connection.set_refusal(decode<protocol::Refused>(data, size).reason);
        default:
            ara::log::LogWarn() << "Unexpected packet from the communication daemon dropped";
            return;
    }
}

void Runtime::find_result(protocol::Find_result result) {
    // The promise is set on the receiving thread, which wakes the find waiting for it.
    if (auto done = m_pending.find_result(std::move(result))) {
        auto& find = done->first;
        find.promise->set_value(handles_of(m_provider, find.service, std::move(done->second)));
    }
}

void Runtime::event(const protocol::Event& event) {
    // Delivery runs on the receiving thread, over a copy of the subscriber list.
    for (const auto& subscriber : m_registrations.subscribers(event.key)) {
        subscriber->deliver(event.payload.data(), event.payload.size());
    }
}

void Runtime::request(protocol::Request request) {
    // A request for an instance this process no longer offers is answered not_available with the
    // request's own tag.
    const auto skeleton = m_registrations.offer_of(request.service, request.instance);
    if (!skeleton) {
        reply(request.tag, Reply{Status::not_available, {}});
        return;
    }
    skeleton->dispatch(request.tag, request.method_id, std::move(request.arguments));
}

void Runtime::result(protocol::Result result) {
    // A result for a call that has already been failed is ignored.
    if (auto handler = m_pending.take_call(result.call)) {
        (*handler)(Reply{result.status, std::move(result.payload)});
    }
}

void Runtime::offer_refused(const protocol::Offer_refused& refused) {
    for (const auto& skeleton : m_registrations.take_refused_offers(refused)) {
        // The reason is prefixed so the skeleton can tell it came from the daemon.
        skeleton->refused("Communication daemon: " + refused.reason);
    }
}

void Runtime::subscribe_refused(const protocol::Subscribe_refused& refused) {
    for (const auto& event : m_registrations.take_refused_subscription(refused.key)) {
        event->refused("Communication daemon: " + refused.reason);
    }
}

// Returns empty without asking when disconnected or stopping, and also when the send fails or no
// answer comes within 2 s. The promise is shared so it outlives this call if the receiving thread
// or fail_all still holds it.
Service_handle_container Runtime::find(const std::string& service, const qv::com::runtime::Instance_id& instance) {
    if (!m_registrations.connected() || m_connection.stopping()) {
        return {};
    }
    auto promise = std::make_shared<std::promise<Service_handle_container>>();
    auto future = promise->get_future();
    const std::uint64_t id = m_pending.add_find(service, promise);
    if (m_connection.send(protocol::encode(protocol::Find{id, service, instance.to_string()})) &&
        future.wait_for(kFindTimeout) == std::future_status::ready) {
        return future.get();
    }
    // Removing the entry makes a late answer be ignored by Pending_calls::find_result.
    m_pending.remove_find(id);
    return {};
}

std::shared_ptr<Search> Runtime::start_search(const std::string& service, const qv::com::runtime::Instance_id& instance,
                                              Find_service_handler handler) {
    // weak_from_this needs the runtime to be owned by a shared_ptr, as get_runtime does with
    // make_shared.
    return m_registrations.start_search(service, instance, std::move(handler), make_strand(), weak_from_this());
}

void Runtime::add_subscription(const std::shared_ptr<Proxy_event_core>& event) {
    // Ignored once stopping, so nothing new is registered during shutdown.
    if (!m_connection.stopping()) {
        m_registrations.add_subscription(event);
    }
}

void Runtime::add_offer(const std::shared_ptr<Skeleton_core>& skeleton) {
    if (!m_connection.stopping()) {
        m_registrations.add_offer(skeleton);
    }
}

void Runtime::notify(const std::string& service, const std::string& instance, std::uint16_t event_id,
                     const std::vector<std::uint8_t>& payload) {
    // Nothing is queued: a notify while stopping or without a connection throws at once.
    if (m_connection.stopping() ||
        !m_connection.send(protocol::encode(protocol::Notify{service, instance, event_id, payload}))) {
        throw Transport_exception();
    }
}

void Runtime::reply(std::uint64_t tag, const Reply& answer) {
    // The fallback is sent only when the first send failed; if the connection is gone, it fails
    // too and the daemon answers the caller.
    if (!m_connection.send(protocol::encode(protocol::Reply{tag, answer.status, answer.payload}))) {
        // The daemon answers the caller itself when the connection is gone;
        // an answer too large to travel becomes an internal error.
        m_connection.send(protocol::encode(protocol::Reply{tag, Status::internal_error, {}}));
    }
}

void Runtime::call(const qv::com::runtime::Service_handle& handle, std::uint16_t method_id,
                   std::vector<std::uint8_t> arguments, Reply_handler handler) {
    // Thrown synchronously, before any handler is stored.
    if (m_registrations.is_gone(handle.get_provider())) {
        throw Service_not_available_exception();
    }
    // When calls have ended, the handler was not moved from, so it is invoked here directly.
    const auto id = m_pending.add_call(handler);
    if (!id) {
        handler(Reply{Status::transport_error, {}});
        return;
    }
    const auto request =
        protocol::encode(protocol::Call{*id, handle.get_provider(), handle.get_service_id(),
                                        handle.get_instance_id().to_string(), method_id, std::move(arguments)});
    // After a failed send, take_call decides whether this path or lose_connection's fail_all runs
    // the handler.
    if (m_connection.stopping() || !m_connection.send(request)) {
        // Gone already when the loss of the connection failed it.
        if (auto pending = m_pending.take_call(*id)) {
            (*pending)(Reply{Status::transport_error, {}});
        }
    }
}

// Uses only an existing runtime and never creates one; end_calls runs outside the lock.
void end_process_calls() {
    std::shared_ptr<Runtime> runtime;
    {
        std::lock_guard<std::mutex> lock(g_runtime_mutex);
        runtime = g_runtime;
    }
    if (runtime) {
        runtime->end_calls();
    }
}

}  // namespace detail

// ----------------------------------------------------------- search handles

Find_service_handle& Find_service_handle::operator=(Find_service_handle&& other) noexcept {
    // The handle's own search is stopped first, so the one being replaced is unwatched.
    if (this != &other) {
        stop();
        m_search = std::move(other.m_search);
    }
    return *this;
}

Find_service_handle::~Find_service_handle() { stop(); }

void Find_service_handle::stop() {
    // Moving out leaves the handle empty, so stop runs once however often it is called.
    auto search = std::move(m_search);
    if (!search) {
        return;
    }
    // If the runtime is already gone, only the guard is closed.
    if (auto runtime = search->runtime.lock()) {
        runtime->stop_search(*search);
    }
    search->guard.close();
}

namespace runtime {

std::string socket_path() {
    // An unset or empty variable selects kDefaultSocketPath.
    const char* path = std::getenv("ZN_COM_SOCKET");
    return path != nullptr && *path != '\0' ? std::string(path) : std::string(kDefaultSocketPath);
}

// Both arguments are ignored; constructing this creates and starts the process runtime.
Component_singleton::Component_singleton(bool, const std::string&) { detail::get_runtime(); }

void end_method_calls() { detail::end_process_calls(); }

Component_singleton::~Component_singleton() {
    // The runtime is shut down here even if proxies or skeletons still
    // refer to it; they then behave as if the daemon were out of reach.
    detail::shutdown_process_runtime();
}

Find_service_handle start_find_service(const std::string& interface_name, const qv::com::runtime::Instance_id& instance,
                                       Find_service_handler handler) {
    // May create the process runtime.
    return Find_service_handle(detail::get_runtime()->start_search(interface_name, instance, std::move(handler)));
}

Service_handle_container find_service(const std::string& interface_name,
                                      const qv::com::runtime::Instance_id& instance) noexcept {
    // Any exception, including one raised while creating the runtime, becomes an empty result, as
    // noexcept requires.
    try {
        return detail::get_runtime()->find(interface_name, instance);
    } catch (...) {
        return {};
    }
}

}  // namespace runtime

}  // namespace com
}  // namespace zn
