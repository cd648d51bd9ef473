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

// Removes and returns the entry that waits for `id`, if it is still there.
template <typename Map>
std::optional<typename Map::mapped_type> take_pending(std::mutex& mutex, Map& map, std::uint64_t id) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = map.find(id);
    if (it == map.end()) {
        return std::nullopt;
    }
    auto entry = std::move(it->second);
    map.erase(it);
    return entry;
}

}  // namespace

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
constexpr std::size_t kPoolThreads = 4;

// The upper half is the process's user id, which the daemon checks, so that
// a process of another user cannot take the id; the lower half is random.
std::uint64_t provider_id() {
    std::random_device device;
    std::uint32_t random = 0;
    while (random == 0) {
        random = device();
    }
    return (static_cast<std::uint64_t>(::geteuid()) << 32) | random;
}

std::mutex g_runtime_mutex;
std::shared_ptr<Runtime> g_runtime;

// Ends a runtime that was made without a runtime object before the
// process's statics go away.
struct Exit_guard {
    ~Exit_guard() {
        std::shared_ptr<Runtime> runtime;
        {
            std::lock_guard<std::mutex> lock(g_runtime_mutex);
            runtime = std::move(g_runtime);
        }
        if (runtime) {
            runtime->shutdown();
        }
    }
} g_exit_guard;

}  // namespace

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

Runtime::Runtime(std::string socket_path)
    : m_socket_path(std::move(socket_path)),
      m_provider(provider_id()),
      m_pool(std::make_shared<Thread_pool>(kPoolThreads)),
      m_wake_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      m_started(std::chrono::steady_clock::now()),
      m_reconnect_pause_ms(kReconnectPauseMs) {}

Runtime::~Runtime() { shutdown(); }

void Runtime::start() {
    // Failing here is said by the receiving thread's next attempt, once the
    // program has had the chance to set up its logging.
    try_connect(false);
    m_receiver = std::thread([this] { receive_loop(); });
}

void Runtime::shutdown() {
    std::call_once(m_shutdown_once, [this] {
        m_stopping = true;
        const std::uint64_t one = 1;
        if (m_wake_fd && ::write(m_wake_fd.get(), &one, sizeof(one)) < 0) {
            // the receiving thread also ends at its next packet
        }
        if (m_receiver.joinable()) {
            if (m_receiver.get_id() == std::this_thread::get_id()) {
                m_receiver.detach();
            } else {
                m_receiver.join();
            }
        }
        std::map<std::uint64_t, std::shared_ptr<Search>> searches;
        std::map<Subscription_key, std::vector<std::shared_ptr<Proxy_event_core>>> subscriptions;
        std::vector<std::shared_ptr<Skeleton_core>> offers;
        {
            std::lock_guard<std::mutex> lock(m_state_mutex);
            m_connected = false;
            close_socket();
            searches.swap(m_searches);
            subscriptions.swap(m_subscriptions);
            offers.swap(m_offers);
        }
        fail_pending();
        m_pool->stop();
    });
}

void Runtime::close_socket() {
    std::lock_guard<std::mutex> send_lock(m_send_mutex);
    m_fd.reset();
}

bool Runtime::send(const Packet& data) {
    std::lock_guard<std::mutex> lock(m_send_mutex);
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

namespace {
// Makes sends on the socket block for at most the time-out; 0 or the error.
int bound_sends(int fd, int milliseconds) {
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

int Runtime::connect_within(int fd, const sockaddr_un& address, int milliseconds) {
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

bool Runtime::try_connect(bool report_failure) {
    if (m_stopping) {
        return false;
    }
    posix::UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) {
        return false;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    int error = ENAMETOOLONG;
    if (m_socket_path.size() < sizeof(address.sun_path)) {
        std::memcpy(address.sun_path, m_socket_path.c_str(), m_socket_path.size() + 1);
        error = connect_within(fd.get(), address, kSendTimeoutMs);
    }
    if (error == 0) {
        // Sends block from here on, for at most the send time-out; a
        // connection without that bound is not used.
        error = bound_sends(fd.get(), kSendTimeoutMs);
    }
    std::unique_lock<std::mutex> lock(m_state_mutex);
    m_report_refusal = report_failure && std::chrono::steady_clock::now() - m_started >= kQuietStart;
    if (error != 0) {
        // A daemon that comes back is asked at the usual pace.
        m_reconnect_pause_ms = kReconnectPauseMs;
        m_reported_refusal.clear();
        if (report_failure && !m_reported_unreachable) {
            m_reported_unreachable = true;
            lock.unlock();
            ara::log::LogWarn() << "Communication daemon not reachable at " << m_socket_path.c_str() << ": "
                                << std::strerror(error);
        }
        return false;
    }
    {
        std::lock_guard<std::mutex> send_lock(m_send_mutex);
        m_fd = std::move(fd);
    }
    // Tell the new daemon everything this process offers, searches and has
    // subscribed; a daemon that restarted knows nothing of it.
    bool ok = send(protocol::encode(protocol::Hello{m_provider, static_cast<std::uint32_t>(::getpid())}));
    for (const auto& skeleton : m_offers) {
        ok = ok && send(offer_of(*skeleton));
    }
    for (const auto& entry : m_searches) {
        entry.second->parts.clear();  // of a list the old daemon did not finish
        ok = ok && send(watch_of(*entry.second));
    }
    for (const auto& entry : m_subscriptions) {
        ok = ok && send(protocol::encode(protocol::Subscribe{entry.first}));
    }
    if (!ok) {
        // A daemon that refuses this process may have closed the connection
        // before these packets went out; its reason is still to be read.
        take_refusal();
        close_socket();
        lock.unlock();
        if (!m_refusal.empty()) {
            refused();
        }
        return false;
    }
    m_connected = true;
    m_reported_unreachable = false;
    // The daemon tells again which providers go; what it said before the
    // connection was lost may be out of date.
    m_gone_providers.clear();
    lock.unlock();
    ara::log::LogDebug() << "Connected to the communication daemon at " << m_socket_path.c_str();
    return true;
}

void Runtime::lose_connection() {
    {
        std::lock_guard<std::mutex> lock(m_state_mutex);
        m_connected = false;
        close_socket();
    }
    if (!m_refusal.empty()) {
        refused();
    } else {
        m_reconnect_pause_ms = kReconnectPauseMs;
        m_reported_refusal.clear();
        if (!m_stopping) {
            ara::log::LogError() << "Connection to the communication daemon lost";
        }
    }
    fail_pending();
}

void Runtime::take_refusal() {
    std::lock_guard<std::mutex> lock(m_send_mutex);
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

void Runtime::refused() {
    // A program sets up its logging after its runtime: a refusal in the
    // first moments is told at the first attempt after them.
    if (m_report_refusal && m_refusal != m_reported_refusal) {
        ara::log::LogError() << "Refused by the communication daemon at " << m_socket_path.c_str() << ": "
                             << m_refusal.c_str();
        m_reported_refusal = m_refusal;
    }
    m_reconnect_pause_ms = std::min(2 * m_reconnect_pause_ms, kRefusedPauseMaxMs);
    m_refusal.clear();
}

void Runtime::fail_pending() {
    std::map<std::uint64_t, Reply_handler> calls;
    std::map<std::uint64_t, Pending_find> finds;
    {
        std::lock_guard<std::mutex> lock(m_calls_mutex);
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

void Runtime::rest(int milliseconds) {
    pollfd wake{m_wake_fd.get(), POLLIN, 0};
    ::poll(&wake, 1, milliseconds);
}

void Runtime::receive_loop() {
    std::vector<std::uint8_t> buffer(protocol::kMaxPacket);
    while (!m_stopping) {
        int fd;
        {
            std::lock_guard<std::mutex> lock(m_send_mutex);
            fd = m_fd.get();
        }
        if (fd < 0) {
            if (!try_connect(true)) {
                rest(m_reconnect_pause_ms);
            }
            continue;
        }
        pollfd fds[2] = {{fd, POLLIN, 0}, {m_wake_fd.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            continue;
        }
        if (fds[1].revents != 0 || fds[0].revents == 0) {
            continue;
        }
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_TRUNC | MSG_DONTWAIT);
        // A daemon that closed the connection before it read everything
        // makes the first receive fail; what it sent before (a refusal) is
        // read after that.
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == ECONNRESET)) {
            continue;
        }
        if (n <= 0) {
            // A daemon that closes the connection at once (one that refuses
            // this process) is not asked again at full speed.
            lose_connection();
            rest(m_reconnect_pause_ms);
            continue;
        }
        if (static_cast<std::size_t>(n) > buffer.size()) {
            ara::log::LogWarn() << "Oversized packet from the communication daemon dropped";
            continue;
        }
        try {
            handle(buffer.data(), static_cast<std::size_t>(n));
        } catch (const std::exception& e) {
            ara::log::LogWarn() << "Malformed packet from the communication daemon dropped: " << e.what();
        }
    }
}

Service_handle_container Runtime::own_first(const std::string& service, Service_handle_container handles) const {
    std::stable_partition(handles.begin(), handles.end(),
                          [&](const qv::com::runtime::Service_handle& h) { return h.get_provider() == m_provider; });
    (void)service;
    return handles;
}

namespace {
Service_handle_container handles_of(const std::string& service, std::vector<protocol::Offered_instance> offers) {
    Service_handle_container handles;
    for (auto& offer : offers) {
        handles.emplace_back(service, std::move(offer.instance), offer.provider);
    }
    return handles;
}
}  // namespace

Runtime::Packet Runtime::offer_of(const Skeleton_core& skeleton) {
    return protocol::encode(protocol::Offer{skeleton.service_id(), skeleton.instance().to_string()});
}

Runtime::Packet Runtime::watch_of(const Search& search) {
    return protocol::encode(protocol::Watch{search.id, search.service, search.instance.to_string()});
}

void Runtime::handle(const std::uint8_t* data, std::size_t size) {
    switch (protocol::message_type(data, size)) {
        case Message::watch_list: {
            auto list = protocol::decode<protocol::Watch_list>(data, size);
            std::lock_guard<std::mutex> lock(m_state_mutex);
            auto it = m_searches.find(list.search);
            if (it == m_searches.end()) {
                return;
            }
            auto search = it->second;
            auto& parts = search->parts;
            parts.insert(parts.end(), std::make_move_iterator(list.offers.begin()),
                         std::make_move_iterator(list.offers.end()));
            if (list.more != 0) {
                return;
            }
            auto offers = std::move(parts);
            parts.clear();
            auto handles = own_first(search->service, handles_of(search->service, std::move(offers)));
            if (handles == search->last) {
                return;
            }
            search->last = handles;
            search->strand->post([search, handles = std::move(handles)]() mutable {
                search->guard.run([&] { search->handler(std::move(handles)); });
            });
            return;
        }
        case Message::find_result: {
            auto result = protocol::decode<protocol::Find_result>(data, size);
            Pending_find find;
            {
                std::lock_guard<std::mutex> lock(m_calls_mutex);
                auto it = m_finds.find(result.request);
                if (it == m_finds.end()) {
                    return;
                }
                auto& parts = it->second.parts;
                parts.insert(parts.end(), std::make_move_iterator(result.offers.begin()),
                             std::make_move_iterator(result.offers.end()));
                if (result.more != 0) {
                    return;
                }
                find = std::move(it->second);
                m_finds.erase(it);
            }
            find.promise->set_value(own_first(find.service, handles_of(find.service, std::move(find.parts))));
            return;
        }
        case Message::event: {
            const auto event = protocol::decode<protocol::Event>(data, size);
            std::vector<std::shared_ptr<Proxy_event_core>> events;
            {
                std::lock_guard<std::mutex> lock(m_state_mutex);
                auto it = m_subscriptions.find(event.key);
                if (it != m_subscriptions.end()) {
                    events = it->second;
                }
            }
            for (const auto& subscriber : events) {
                subscriber->deliver(event.payload.data(), event.payload.size());
            }
            return;
        }
        case Message::request: {
            auto request = protocol::decode<protocol::Request>(data, size);
            std::shared_ptr<Skeleton_core> skeleton;
            {
                std::lock_guard<std::mutex> lock(m_state_mutex);
                for (const auto& offer : m_offers) {
                    if (offer->service_id() == request.service && offer->instance().to_string() == request.instance) {
                        skeleton = offer;
                        break;
                    }
                }
            }
            if (!skeleton) {
                reply(request.tag, Reply{Status::not_available, {}});
                return;
            }
            skeleton->dispatch(request.tag, request.method_id, std::move(request.arguments));
            return;
        }
        case Message::result: {
            auto result = protocol::decode<protocol::Result>(data, size);
            if (auto handler = take_pending(m_calls_mutex, m_calls, result.call)) {
                (*handler)(Reply{result.status, std::move(result.payload)});
            }
            return;
        }
        case Message::offer_refused: {
            const auto refused = protocol::decode<protocol::Offer_refused>(data, size);
            std::vector<std::shared_ptr<Skeleton_core>> skeletons;
            {
                std::lock_guard<std::mutex> lock(m_state_mutex);
                for (auto it = m_offers.begin(); it != m_offers.end();) {
                    if ((*it)->service_id() == refused.service && (*it)->instance().to_string() == refused.instance) {
                        skeletons.push_back(std::move(*it));
                        it = m_offers.erase(it);
                    } else {
                        ++it;
                    }
                }
            }
            for (const auto& skeleton : skeletons) {
                skeleton->refused("Communication daemon: " + refused.reason);
            }
            return;
        }
        case Message::subscribe_refused: {
            const auto refused = protocol::decode<protocol::Subscribe_refused>(data, size);
            std::vector<std::shared_ptr<Proxy_event_core>> events;
            {
                std::lock_guard<std::mutex> lock(m_state_mutex);
                auto it = m_subscriptions.find(refused.key);
                if (it != m_subscriptions.end()) {
                    events = std::move(it->second);
                    m_subscriptions.erase(it);
                }
            }
            for (const auto& event : events) {
                event->refused("Communication daemon: " + refused.reason);
            }
            return;
        }
        case Message::provider_gone: {
            const auto gone = protocol::decode<protocol::Provider_gone>(data, size);
            std::lock_guard<std::mutex> lock(m_state_mutex);
            if (m_gone_providers.size() >= kMaxGoneProviders) {
                m_gone_providers.clear();
            }
            m_gone_providers.insert(gone.provider);
            return;
        }
        case Message::refused:
            m_refusal = protocol::decode<protocol::Refused>(data, size).reason;
            return;
        case Message::provider_up: {
            const auto up = protocol::decode<protocol::Provider_up>(data, size);
            std::lock_guard<std::mutex> lock(m_state_mutex);
            m_gone_providers.erase(up.provider);
            return;
        }
        default:
            ara::log::LogWarn() << "Unexpected packet from the communication daemon dropped";
            return;
    }
}

Service_handle_container Runtime::find(const std::string& service, const qv::com::runtime::Instance_id& instance) {
    {
        std::lock_guard<std::mutex> lock(m_state_mutex);
        if (!m_connected || m_stopping) {
            return {};
        }
    }
    auto promise = std::make_shared<std::promise<Service_handle_container>>();
    auto future = promise->get_future();
    std::uint64_t id;
    {
        std::lock_guard<std::mutex> lock(m_calls_mutex);
        id = m_next_call++;
        m_finds[id] = Pending_find{service, promise, {}};
    }
    if (send(protocol::encode(protocol::Find{id, service, instance.to_string()})) &&
        future.wait_for(kFindTimeout) == std::future_status::ready) {
        return future.get();
    }
    std::lock_guard<std::mutex> lock(m_calls_mutex);
    m_finds.erase(id);
    return {};
}

std::shared_ptr<Search> Runtime::start_search(const std::string& service, const qv::com::runtime::Instance_id& instance,
                                              Find_service_handler handler) {
    std::lock_guard<std::mutex> lock(m_state_mutex);
    const std::uint64_t id = m_next_search++;
    auto search = std::make_shared<Search>(id, service, instance, std::move(handler), make_strand(), weak_from_this());
    m_searches[id] = search;
    if (m_connected) {
        send(watch_of(*search));
    }
    return search;
}

void Runtime::stop_search(const Search& search) {
    std::shared_ptr<Search> removed;
    std::lock_guard<std::mutex> lock(m_state_mutex);
    auto it = m_searches.find(search.id);
    if (it == m_searches.end()) {
        return;
    }
    removed = std::move(it->second);
    m_searches.erase(it);
    if (m_connected) {
        send(protocol::encode(protocol::Unwatch{search.id}));
    }
}

namespace {
Subscription_key key_of(const Proxy_event_core& event) {
    return Subscription_key{event.handle().get_provider(), event.handle().get_service_id(),
                            event.handle().get_instance_id().to_string(), event.event_id()};
}
}  // namespace

void Runtime::add_subscription(const std::shared_ptr<Proxy_event_core>& event) {
    const Subscription_key key = key_of(*event);
    std::lock_guard<std::mutex> lock(m_state_mutex);
    if (m_stopping) {
        return;
    }
    auto& events = m_subscriptions[key];
    events.push_back(event);
    if (events.size() == 1 && m_connected) {
        send(protocol::encode(protocol::Subscribe{key}));
    }
}

void Runtime::remove_subscription(const Proxy_event_core& event) {
    const Subscription_key key = key_of(event);
    std::shared_ptr<Proxy_event_core> removed;
    std::lock_guard<std::mutex> lock(m_state_mutex);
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
            send(protocol::encode(protocol::Unsubscribe{{key}}));
        }
    }
}

void Runtime::add_offer(const std::shared_ptr<Skeleton_core>& skeleton) {
    std::lock_guard<std::mutex> lock(m_state_mutex);
    if (m_stopping) {
        return;
    }
    m_offers.push_back(skeleton);
    if (m_connected) {
        send(offer_of(*skeleton));
    }
}

void Runtime::remove_offer(const Skeleton_core& skeleton) {
    std::shared_ptr<Skeleton_core> removed;
    std::lock_guard<std::mutex> lock(m_state_mutex);
    auto found = std::find_if(m_offers.begin(), m_offers.end(), [&](const auto& s) { return s.get() == &skeleton; });
    if (found == m_offers.end()) {
        return;
    }
    removed = std::move(*found);
    m_offers.erase(found);
    if (m_connected) {
        send(protocol::encode(protocol::Stop_offer{{skeleton.service_id(), skeleton.instance().to_string()}}));
    }
}

void Runtime::notify(const std::string& service, const std::string& instance, std::uint16_t event_id,
                     const std::vector<std::uint8_t>& payload) {
    if (m_stopping || !send(protocol::encode(protocol::Notify{service, instance, event_id, payload}))) {
        throw Transport_exception();
    }
}

void Runtime::reply(std::uint64_t tag, const Reply& answer) {
    if (!send(protocol::encode(protocol::Reply{tag, answer.status, answer.payload}))) {
        // The daemon answers the caller itself when the connection is gone;
        // an answer too large to travel becomes an internal error.
        send(protocol::encode(protocol::Reply{tag, Status::internal_error, {}}));
    }
}

void Runtime::call(const qv::com::runtime::Service_handle& handle, std::uint16_t method_id,
                   std::vector<std::uint8_t> arguments, Reply_handler handler) {
    {
        std::lock_guard<std::mutex> lock(m_state_mutex);
        if (m_gone_providers.count(handle.get_provider()) != 0) {
            throw Service_not_available_exception();
        }
    }
    std::uint64_t id;
    {
        std::unique_lock<std::mutex> lock(m_calls_mutex);
        if (m_calls_ended) {
            lock.unlock();
            handler(Reply{Status::transport_error, {}});
            return;
        }
        id = m_next_call++;
        m_calls[id] = std::move(handler);
    }
    const auto request =
        protocol::encode(protocol::Call{id, handle.get_provider(), handle.get_service_id(),
                                        handle.get_instance_id().to_string(), method_id, std::move(arguments)});
    if (m_stopping || !send(request)) {
        // Gone already when the loss of the connection failed it.
        if (auto pending = take_pending(m_calls_mutex, m_calls, id)) {
            (*pending)(Reply{Status::transport_error, {}});
        }
    }
}

void Runtime::end_calls() {
    std::map<std::uint64_t, Reply_handler> calls;
    {
        std::lock_guard<std::mutex> lock(m_calls_mutex);
        m_calls_ended = true;
        calls.swap(m_calls);
    }
    for (auto& call : calls) {
        call.second(Reply{Status::transport_error, {}});
    }
}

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
    if (this != &other) {
        stop();
        m_search = std::move(other.m_search);
    }
    return *this;
}

Find_service_handle::~Find_service_handle() { stop(); }

void Find_service_handle::stop() {
    auto search = std::move(m_search);
    if (!search) {
        return;
    }
    if (auto runtime = search->runtime.lock()) {
        runtime->stop_search(*search);
    }
    search->guard.close();
}

namespace runtime {

std::string socket_path() {
    const char* path = std::getenv("ZN_COM_SOCKET");
    return path != nullptr && *path != '\0' ? std::string(path) : std::string(kDefaultSocketPath);
}

Component_singleton::Component_singleton(bool, const std::string&) { detail::get_runtime(); }

void end_method_calls() { detail::end_process_calls(); }

Component_singleton::~Component_singleton() {
    // The runtime is shut down here even if proxies or skeletons still
    // refer to it; they then behave as if the daemon were out of reach.
    detail::shutdown_process_runtime();
}

Find_service_handle start_find_service(const std::string& interface_name, const qv::com::runtime::Instance_id& instance,
                                       Find_service_handler handler) {
    return Find_service_handle(detail::get_runtime()->start_search(interface_name, instance, std::move(handler)));
}

Service_handle_container find_service(const std::string& interface_name,
                                      const qv::com::runtime::Instance_id& instance) noexcept {
    try {
        return detail::get_runtime()->find(interface_name, instance);
    } catch (...) {
        return {};
    }
}

}  // namespace runtime

}  // namespace com
}  // namespace zn
