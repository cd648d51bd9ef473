// comrouterd: the platform's communication daemon.  It keeps the registry of
// offered service instances, tells searching processes about every change,
// forwards event samples to subscribers and method calls to providers, and
// forgets everything of a process when its connection closes.
//
//   comrouterd [-s <socket path>]
//
// Without -s the socket is ZN_COM_SOCKET, or the platform's default path.
// Prints "comrouterd ready on <path>" once it accepts connections; SIGINT or
// SIGTERM end it with status 0.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "ara/log/logging.h"
#include "posix/unique_fd.h"
#include "protocol.h"
#include "zn/com/payload.h"
#include "zn/com/runtime.h"

namespace {

using zn::com::Payload_reader;
using zn::com::Payload_writer;
using zn::com::protocol::Message;
using Packet = std::vector<std::uint8_t>;

// A process that lets this many packets pile up is not reading any more.
constexpr std::size_t kMaxQueuedPackets = 8192;

Payload_writer packet(Message type) {
    Payload_writer writer;
    writer.write_uint<std::uint8_t>(static_cast<std::uint8_t>(type));
    return writer;
}

class Router {
public:
    Router(int listen_fd, int signal_fd) : m_listen_fd(listen_fd), m_signal_fd(signal_fd) {}

    void run() {
        for (;;) {
            std::vector<pollfd> fds{{m_listen_fd, POLLIN, 0}, {m_signal_fd, POLLIN, 0}};
            std::vector<std::uint64_t> ids;
            for (auto& entry : m_connections) {
                const short events = static_cast<short>(POLLIN | (entry.second.out.empty() ? 0 : POLLOUT));
                fds.push_back({entry.second.fd.get(), events, 0});
                ids.push_back(entry.first);
            }
            if (::poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                std::perror("poll() failed");
                return;
            }
            if (fds[1].revents != 0) {
                return;
            }
            if (fds[0].revents != 0) {
                accept_connection();
            }
            for (std::size_t i = 0; i < ids.size(); ++i) {
                const short revents = fds[i + 2].revents;
                auto it = m_connections.find(ids[i]);
                if (revents == 0 || it == m_connections.end() || it->second.closing) {
                    continue;
                }
                if (revents & POLLOUT) {
                    flush(it->second);
                }
                if (revents & (POLLIN | POLLHUP | POLLERR)) {
                    receive(it->second);
                }
            }
            close_marked();
        }
    }

private:
    struct Connection {
        std::uint64_t id = 0;
        posix::UniqueFd fd;
        std::uint64_t provider = 0;
        std::uint32_t pid = 0;
        std::deque<Packet> out;
        std::map<std::uint64_t, std::pair<std::string, std::string>> watches;
        bool closing = false;
    };
    struct Offer {
        std::uint64_t connection;
        std::uint64_t provider;
        std::string service;
        std::string instance;
        int count;
    };
    using Subscription_key = std::tuple<std::uint64_t, std::string, std::string, std::uint16_t>;
    struct Pending_call {
        std::uint64_t caller;
        std::uint64_t call_id;
        std::uint64_t provider_connection;
    };

    void accept_connection() {
        posix::UniqueFd fd(::accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!fd) {
            return;
        }
        Connection connection;
        connection.id = m_next_connection++;
        connection.fd = std::move(fd);
        m_connections[connection.id] = std::move(connection);
    }

    void receive(Connection& connection) {
        std::vector<std::uint8_t> buffer(zn::com::protocol::kMaxPacket);
        // A bounded number of packets per turn keeps one busy process from
        // starving the others.
        for (int i = 0; i < 64 && !connection.closing; ++i) {
            const ssize_t n = ::recv(connection.fd.get(), buffer.data(), buffer.size(), MSG_TRUNC | MSG_DONTWAIT);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0 && errno == EAGAIN) {
                return;
            }
            if (n <= 0) {
                connection.closing = true;
                return;
            }
            if (static_cast<std::size_t>(n) > buffer.size()) {
                ara::log::LogWarn() << "Oversized packet dropped";
                continue;
            }
            try {
                handle(connection, buffer.data(), static_cast<std::size_t>(n));
            } catch (const std::exception& e) {
                ara::log::LogWarn() << "Malformed packet dropped: " << e.what();
            }
        }
    }

    void send(Connection& connection, const Packet& data) {
        if (connection.closing) {
            return;
        }
        if (connection.out.empty()) {
            const ssize_t n = ::send(connection.fd.get(), data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n >= 0) {
                return;
            }
            if (errno != EAGAIN && errno != EINTR) {
                connection.closing = true;
                return;
            }
        }
        if (connection.out.size() >= kMaxQueuedPackets) {
            ara::log::LogWarn() << "Process " << connection.pid << " does not read its packets; connection closed";
            connection.closing = true;
            return;
        }
        connection.out.push_back(data);
    }

    void send(std::uint64_t id, const Packet& data) {
        auto it = m_connections.find(id);
        if (it != m_connections.end()) {
            send(it->second, data);
        }
    }

    void flush(Connection& connection) {
        while (!connection.out.empty()) {
            const Packet& data = connection.out.front();
            const ssize_t n = ::send(connection.fd.get(), data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EAGAIN || errno == EINTR) {
                    return;
                }
                connection.closing = true;
                return;
            }
            connection.out.pop_front();
        }
    }

    static bool matches(const std::string& wanted, const std::string& instance) {
        return wanted == "*" || wanted == instance;
    }

    void write_offers(Payload_writer& writer, const std::string& service, const std::string& instance) const {
        std::vector<const Offer*> found;
        for (const auto& offer : m_offers) {
            if (offer.service == service && matches(instance, offer.instance)) {
                found.push_back(&offer);
            }
        }
        writer.write_uint<std::uint32_t>(static_cast<std::uint32_t>(found.size()));
        for (const Offer* offer : found) {
            writer.write_uint<std::uint64_t>(offer->provider);
            writer.write(offer->instance);
        }
    }

    void send_watch_list(Connection& connection, std::uint64_t search) {
        const auto& watch = connection.watches.at(search);
        auto list = packet(Message::watch_list);
        list.write_uint<std::uint64_t>(search);
        write_offers(list, watch.first, watch.second);
        send(connection, list.data());
    }

    void notify_watchers(const std::string& service, const std::string& instance) {
        for (auto& entry : m_connections) {
            for (const auto& watch : entry.second.watches) {
                if (watch.second.first == service && matches(watch.second.second, instance)) {
                    send_watch_list(entry.second, watch.first);
                }
            }
        }
    }

    Offer* find_offer(std::uint64_t connection, const std::string& service, const std::string& instance) {
        for (auto& offer : m_offers) {
            if (offer.connection == connection && offer.service == service && offer.instance == instance) {
                return &offer;
            }
        }
        return nullptr;
    }

    void handle(Connection& connection, const std::uint8_t* data, std::size_t size) {
        Payload_reader reader(data, size);
        const auto type = static_cast<Message>(reader.read_uint<std::uint8_t>());
        if (type != Message::hello && connection.provider == 0) {
            throw std::invalid_argument("packet before hello");
        }
        switch (type) {
            case Message::hello:
                connection.provider = reader.read_uint<std::uint64_t>();
                connection.pid = reader.read_uint<std::uint32_t>();
                ara::log::LogDebug() << "Process " << connection.pid << " connected";
                return;
            case Message::offer: {
                std::string service = reader.read<std::string>();
                std::string instance = reader.read<std::string>();
                if (Offer* offer = find_offer(connection.id, service, instance)) {
                    ++offer->count;
                    return;
                }
                m_offers.push_back(Offer{connection.id, connection.provider, service, instance, 1});
                ara::log::LogDebug() << "Process " << connection.pid << " offers " << service.c_str() << " "
                                     << instance.c_str();
                notify_watchers(service, instance);
                return;
            }
            case Message::stop_offer: {
                const std::string service = reader.read<std::string>();
                const std::string instance = reader.read<std::string>();
                Offer* offer = find_offer(connection.id, service, instance);
                if (offer != nullptr && --offer->count == 0) {
                    m_offers.erase(m_offers.begin() + (offer - m_offers.data()));
                    notify_watchers(service, instance);
                }
                return;
            }
            case Message::watch: {
                const std::uint64_t search = reader.read_uint<std::uint64_t>();
                std::string service = reader.read<std::string>();
                std::string instance = reader.read<std::string>();
                connection.watches[search] = {std::move(service), std::move(instance)};
                send_watch_list(connection, search);
                return;
            }
            case Message::unwatch:
                connection.watches.erase(reader.read_uint<std::uint64_t>());
                return;
            case Message::find: {
                const std::uint64_t request = reader.read_uint<std::uint64_t>();
                const std::string service = reader.read<std::string>();
                const std::string instance = reader.read<std::string>();
                auto result = packet(Message::find_result);
                result.write_uint<std::uint64_t>(request);
                write_offers(result, service, instance);
                send(connection, result.data());
                return;
            }
            case Message::subscribe:
            case Message::unsubscribe: {
                Subscription_key key;
                std::get<0>(key) = reader.read_uint<std::uint64_t>();
                std::get<1>(key) = reader.read<std::string>();
                std::get<2>(key) = reader.read<std::string>();
                std::get<3>(key) = reader.read_uint<std::uint16_t>();
                if (type == Message::subscribe) {
                    m_subscriptions[key].insert(connection.id);
                } else {
                    auto it = m_subscriptions.find(key);
                    if (it != m_subscriptions.end()) {
                        it->second.erase(connection.id);
                        if (it->second.empty()) {
                            m_subscriptions.erase(it);
                        }
                    }
                }
                return;
            }
            case Message::notify: {
                const std::string service = reader.read<std::string>();
                const std::string instance = reader.read<std::string>();
                const std::uint16_t event_id = reader.read_uint<std::uint16_t>();
                if (find_offer(connection.id, service, instance) == nullptr) {
                    return;
                }
                auto it = m_subscriptions.find(Subscription_key{connection.provider, service, instance, event_id});
                if (it == m_subscriptions.end()) {
                    return;
                }
                auto event = packet(Message::event);
                event.write_uint<std::uint64_t>(connection.provider);
                event.write(service);
                event.write(instance);
                event.write_uint<std::uint16_t>(event_id);
                const std::size_t rest = reader.remaining();
                event.write_bytes(reader.read_bytes(rest), rest);
                for (std::uint64_t subscriber : it->second) {
                    send(subscriber, event.data());
                }
                return;
            }
            case Message::call: {
                const std::uint64_t call_id = reader.read_uint<std::uint64_t>();
                const std::uint64_t provider = reader.read_uint<std::uint64_t>();
                const std::string service = reader.read<std::string>();
                const std::string instance = reader.read<std::string>();
                const std::uint16_t method_id = reader.read_uint<std::uint16_t>();
                const Offer* target = nullptr;
                for (const auto& offer : m_offers) {
                    if (offer.provider == provider && offer.service == service && offer.instance == instance) {
                        target = &offer;
                        break;
                    }
                }
                if (target == nullptr) {
                    auto result = packet(Message::result);
                    result.write_uint<std::uint64_t>(call_id);
                    result.write_uint<std::uint8_t>(1);  // not available
                    send(connection, result.data());
                    return;
                }
                const std::uint64_t tag = m_next_tag++;
                m_pending[tag] = Pending_call{connection.id, call_id, target->connection};
                auto request = packet(Message::request);
                request.write_uint<std::uint64_t>(tag);
                request.write(service);
                request.write(instance);
                request.write_uint<std::uint16_t>(method_id);
                const std::size_t rest = reader.remaining();
                request.write_bytes(reader.read_bytes(rest), rest);
                send(target->connection, request.data());
                return;
            }
            case Message::reply: {
                const std::uint64_t tag = reader.read_uint<std::uint64_t>();
                auto it = m_pending.find(tag);
                if (it == m_pending.end() || it->second.provider_connection != connection.id) {
                    return;
                }
                const Pending_call call = it->second;
                m_pending.erase(it);
                auto result = packet(Message::result);
                result.write_uint<std::uint64_t>(call.call_id);
                const std::size_t rest = reader.remaining();
                result.write_bytes(reader.read_bytes(rest), rest);
                send(call.caller, result.data());
                return;
            }
            default:
                throw std::invalid_argument("unknown packet type");
        }
    }

    void close_marked() {
        for (;;) {
            auto it = m_connections.begin();
            while (it != m_connections.end() && !it->second.closing) {
                ++it;
            }
            if (it == m_connections.end()) {
                return;
            }
            Connection gone = std::move(it->second);
            m_connections.erase(it);
            gone.fd.reset();
            forget(gone);
        }
    }

    // Everything the closed connection offered, subscribed or asked for.
    void forget(const Connection& gone) {
        ara::log::LogDebug() << "Process " << gone.pid << " disconnected";
        std::set<std::pair<std::string, std::string>> withdrawn;
        for (auto it = m_offers.begin(); it != m_offers.end();) {
            if (it->connection == gone.id) {
                withdrawn.emplace(it->service, it->instance);
                it = m_offers.erase(it);
            } else {
                ++it;
            }
        }
        for (auto it = m_subscriptions.begin(); it != m_subscriptions.end();) {
            it->second.erase(gone.id);
            it = it->second.empty() ? m_subscriptions.erase(it) : std::next(it);
        }
        for (auto it = m_pending.begin(); it != m_pending.end();) {
            if (it->second.provider_connection == gone.id) {
                auto result = packet(Message::result);
                result.write_uint<std::uint64_t>(it->second.call_id);
                result.write_uint<std::uint8_t>(1);  // not available
                send(it->second.caller, result.data());
                it = m_pending.erase(it);
            } else if (it->second.caller == gone.id) {
                it = m_pending.erase(it);
            } else {
                ++it;
            }
        }
        if (gone.provider != 0) {
            auto notice = packet(Message::provider_gone);
            notice.write_uint<std::uint64_t>(gone.provider);
            for (auto& entry : m_connections) {
                send(entry.second, notice.data());
            }
        }
        for (const auto& offer : withdrawn) {
            notify_watchers(offer.first, offer.second);
        }
    }

    const int m_listen_fd;
    const int m_signal_fd;
    std::uint64_t m_next_connection = 1;
    std::uint64_t m_next_tag = 1;
    std::map<std::uint64_t, Connection> m_connections;
    std::vector<Offer> m_offers;  // in the order they were offered
    std::map<Subscription_key, std::set<std::uint64_t>> m_subscriptions;
    std::map<std::uint64_t, Pending_call> m_pending;
};

void make_parent_directories(const std::string& path) {
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        ::mkdir(path.substr(0, slash).c_str(), 0755);
    }
}

int usage() {
    std::fprintf(stderr, "usage: comrouterd [-s <socket path>]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string path = zn::com::runtime::socket_path();
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-s") == 0 && i + 1 < argc) {
            path = argv[++i];
        } else {
            return usage();
        }
    }
    ara::log::InitLogging("CRTR", "communication daemon", ara::log::LogLevel::kWarn, ara::log::LogMode::kRemote, "");

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    const posix::UniqueFd signal_fd(::signalfd(-1, &signals, SFD_CLOEXEC));
    ::signal(SIGPIPE, SIG_IGN);

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof(address.sun_path)) {
        std::fprintf(stderr, "comrouterd: socket path too long: %s\n", path.c_str());
        return 1;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    make_parent_directories(path);

    const posix::UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!fd || !signal_fd) {
        std::perror("socket() failed");
        return 1;
    }
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
        std::fprintf(stderr, "comrouterd: another daemon serves %s\n", path.c_str());
        return 1;
    }
    ::unlink(path.c_str());  // left behind by a daemon that died
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) < 0) {
        std::perror("bind() failed");
        return 1;
    }
    if (::listen(fd.get(), 64) < 0) {
        std::perror("listen() failed");
        return 1;
    }
    std::printf("comrouterd ready on %s\n", path.c_str());
    std::fflush(stdout);

    Router(fd.get(), signal_fd.get()).run();
    ::unlink(path.c_str());
    return 0;
}
