/*
 * The daemon's event loop: run() polls the listener, the stop descriptor and every connection,
 * accepts processes that may_connect admits while their user has room, feeds their packets to the
 * Router in shares per connection and per user, and sends or queues the Router's packets through
 * the Outbox overrides. Waiting bytes are bounded per connection, per user and in all. A failing
 * connection is only marked closing with its queued bytes released; close_marked() erases it after
 * the turn and tells the Router. m_users holds per-user counters that start_turn() resets, and
 * m_payer names the user whose packet is being handled, so its sends are charged to that user.
 */
#include "server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <exception>
#include <string>
#include <tuple>
#include <utility>

#include "ara/log/logging.h"

namespace zn {
namespace com {
namespace router {

namespace {

// The credentials of the process at the other end; nobody's when they
// cannot be read.
ucred peer_credentials(int fd) {
    // A uid and gid of -1 are not root, so a peer whose credentials cannot be read gets in only if
    // the daemon's own uid or gid is -1.
    const ucred nobody{0, static_cast<uid_t>(-1), static_cast<gid_t>(-1)};
    ucred credentials = nobody;
    socklen_t length = sizeof(credentials);
    // length goes in as the buffer size and comes back as the bytes written.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
        return nobody;
    }
    return credentials;
}

// Tells the process why its connection ends, when the packet fits at once;
// its runtime logs the reason instead of a lost connection.
void tell_refusal(int fd, const std::string& reason) {
    const protocol::Packet packet = protocol::encode(protocol::Refused{reason});
    // MSG_DONTWAIT gives up rather than block when the socket buffer is full, and MSG_NOSIGNAL
    // avoids SIGPIPE if the peer has already gone; the result is ignored either way.
    if (::send(fd, packet.data(), packet.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
        // the process learns of the closed connection alone
    }
}

}  // namespace

bool may_connect(const ucred& peer, uid_t daemon_user, gid_t daemon_group) {
    // Any one condition admits: a peer with uid 1000 whose gid is the daemon's group gets in.
    return peer.uid == 0 || peer.uid == daemon_user || peer.gid == daemon_group;
}

Server::Server(posix::UniqueFd listener, posix::UniqueFd stop, Provider_policy policy)
    : m_listener(std::move(listener)),
      m_stop(std::move(stop)),
      m_user(::geteuid()),
      m_group(::getegid()),
      m_router(*this, std::move(policy)),
      m_buffer(protocol::kMaxPacket) {}

bool Server::run() {
    Polled polled;
    for (;;) {
        // Shares are reset before lists go out, so the lists sent at the top of a turn count
        // against that turn's per-user byte bound.
        start_turn();
        send_lists();
        switch (wait(polled)) {
            case Wake::failed:
                return false;
            case Wake::stop:
                return true;
            case Wake::interrupted:
                // An interrupted poll begins a new turn, which resets every share again.
                continue;
            case Wake::events:
                break;
        }
        if (polled.fds[0].revents != 0) {
            // At most one connection is accepted per turn; one still in the backlog keeps the
            // listener readable for the next turn.
            accept_connection();
        }
        serve_turn(polled);
        // Closing after the turn keeps the Connection references that serve_turn and take_shares
        // hold valid.
        close_marked();
    }
}

void Server::start_turn() {
    for (auto& user : m_users) {
        user.second.taken_this_turn = 0;
        user.second.charged_this_turn = 0;
    }
    m_lists_held = false;
}

void Server::send_lists() {
    // Forgetting a connection that a list overfilled changes lists again.
    do {
        // close_marked() returns true while it forgot anything, and each disconnect may change
        // lists, so the loop repeats until a pass forgets nothing.
        m_router.send_lists();
    } while (close_marked());
}

Server::Wake Server::wait(Polled& polled) {
    // While accepting is paused the listener is left out (a negative
    // descriptor is not polled) and the pause bounds the wait.  Counts of
    // warnings not shown are due when their interval ends.
    int listener = m_listener.get();
    const auto now = std::chrono::steady_clock::now();
    // flush() gives the time the next count of warnings is due, or nothing when none is due.
    auto wake = m_warnings.flush(now);
    if (now < m_accept_paused_until) {
        listener = -1;
        wake = wake ? std::min(*wake, m_accept_paused_until) : m_accept_paused_until;
    }
    if (m_lists_held) {
        // A zero timeout makes poll return at once, so held lists get the fresh shares of the next
        // turn without waiting for traffic.
        wake = now;
    }
    // Rounding up keeps a short wait from becoming 0: 0.3 ms left waits 1 ms instead of spinning;
    // without any wake time, -1 waits indefinitely.
    const int timeout = wake ? static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*wake - now).count()) : -1;
    // The listener and stop descriptor always occupy slots 0 and 1; polled.ids lines up with fds
    // from slot 2 onward.
    polled.fds.assign({{listener, POLLIN, 0}, {m_stop.get(), POLLIN, 0}});
    polled.ids.clear();
    for (auto& entry : m_connections) {
        // POLLOUT is asked for only when packets are queued; otherwise a writable socket would
        // wake poll every time.
        const short events = static_cast<short>(POLLIN | (entry.second.out.empty() ? 0 : POLLOUT));
        polled.fds.push_back({entry.second.fd.get(), events, 0});
        polled.ids.push_back(entry.first);
    }
    if (::poll(polled.fds.data(), polled.fds.size(), timeout) < 0) {
        if (errno == EINTR) {
            return Wake::interrupted;
        }
        ara::log::LogError() << "poll() failed: " << std::strerror(errno);
        return Wake::failed;
    }
    // When stop is readable, connection events from the same poll are not served.
    return polled.fds[1].revents != 0 ? Wake::stop : Wake::events;
}

void Server::serve_turn(const Polled& polled) {
    std::vector<Connection_id> readable;
    for (std::size_t i = 0; i < polled.ids.size(); ++i) {
        const short revents = polled.fds[i + 2].revents;
        auto it = m_connections.find(polled.ids[i]);
        // A connection may have been closed by an earlier step of this loop, such as a packet
        // drained from another connection.
        if (revents == 0 || it == m_connections.end() || it->second.closing) {
            continue;
        }
        if (revents & POLLOUT) {
            // Queued packets go out before reading, so a connection that catches up is no longer
            // held to one packet per turn by may_take.
            flush(it->second);
        }
        if (revents & POLLHUP) {
            // A hung-up connection is read to the end regardless of its share.
            drain(it->first, it->second);
        } else if (revents & (POLLIN | POLLERR)) {
            // POLLERR joins the readers so that recv surfaces the error and take_packet closes the
            // connection.
            readable.push_back(it->first);
        }
    }
    take_shares(std::move(readable));
}

void Server::drain(Connection_id id, Connection& connection) {
    while (!connection.closing && take_packet(id, connection)) {
    }
}

void Server::take_shares(std::vector<Connection_id> readable) {
    if (!readable.empty()) {
        // The start moves by one each turn: with 3 readable connections and m_turn 4, the list
        // starts at index 1.
        std::rotate(readable.begin(), readable.begin() + static_cast<std::ptrdiff_t>(m_turn++ % readable.size()),
                    readable.end());
    }
    for (std::size_t pass = 0; pass < kPacketsPerConnectionPerTurn && !readable.empty(); ++pass) {
        std::size_t kept = 0;
        for (const Connection_id id : readable) {
            auto it = m_connections.find(id);
            if (it == m_connections.end() || it->second.closing || !may_take(it->second, pass)) {
                continue;
            }
            // Only connections that gave a packet and are still open stay for the next pass;
            // readable is compacted in place.
            if (take_packet(id, it->second) && !it->second.closing) {
                readable[kept++] = id;
            }
        }
        readable.resize(kept);
    }
}

bool Server::may_take(const Connection& connection, std::size_t pass) {
    const User& user = m_users[connection.uid];
    // A user that has taken nothing this turn gets one packet even when its lists already used its
    // byte charge: taken 0 and charged 600 KiB still passes.
    if (user.taken_this_turn >= kPacketsPerUserPerTurn ||
        (user.taken_this_turn > 0 && user.charged_this_turn >= kBytesPerUserPerTurn)) {
        return false;
    }
    // After the first pass, a connection with packets waiting in the daemon gives no more.
    return pass == 0 || connection.out.empty();
}

void Server::accept_connection() {
    posix::UniqueFd fd(::accept4(m_listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!fd) {
        // Out of descriptors or memory, the listener stays readable: leave
        // the connection in the backlog for a while instead of polling in a
        // busy loop.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            if (!m_out_of_descriptors) {
                m_out_of_descriptors = true;
                ara::log::LogWarn() << "Cannot accept connections: " << std::strerror(errno)
                                    << "; new connections wait until descriptors are free";
            }
            // Every failure of this kind renews the pause; the warning is logged once until an
            // accept succeeds.
            m_accept_paused_until = std::chrono::steady_clock::now() + kAcceptPause;
        }
        return;
    }
    if (m_out_of_descriptors) {
        m_out_of_descriptors = false;
        ara::log::LogInfo() << "Accepting connections again";
    }
    const ucred peer = peer_credentials(fd.get());
    // A refused peer gets a refusal and is dropped without ever being counted in m_users.
    if (!may_connect(peer, m_user, m_group)) {
        const std::string user = std::to_string(peer.uid);
        const std::string group = std::to_string(peer.gid);
        tell_refusal(fd.get(), "user " + user + " (group " + group + ") is not allowed to connect");
        m_warnings.warn(peer.pid, peer.uid,
                        "Process " + std::to_string(peer.pid) + " (user " + user + ", group " + group +
                            ") is not allowed to connect; connection closed");
        return;
    }
    User& user = m_users[peer.uid];
    if (user.connections >= kMaxConnectionsPerUser) {
        const std::string limit = std::to_string(kMaxConnectionsPerUser);
        tell_refusal(fd.get(),
                     "user " + std::to_string(peer.uid) + " has " + limit + " connections, the most one user may have");
        m_warnings.warn(peer.pid, peer.uid,
                        "Process " + std::to_string(peer.pid) + " (user " + std::to_string(peer.uid) +
                            ") refused: its user has " + limit + " connections, the most one user may have");
        return;
    }
    // The user's count rises only once the connection is admitted; close_marked lowers it and
    // erases the user at zero.
    ++user.connections;
    const Connection_id id = m_next_connection++;
    // Connection has no default constructor; piecewise construction passes the shared chunk pool
    // to its queue.
    Connection& connection =
        m_connections.emplace(std::piecewise_construct, std::forward_as_tuple(id), std::forward_as_tuple(m_chunk_pool))
            .first->second;
    connection.pid = peer.pid;
    connection.uid = peer.uid;
    connection.fd = std::move(fd);
    // The Router is told only after the connection is in the map, so anything it sends at once can
    // be delivered.
    m_router.connect(id, connection.pid, connection.uid);
}

bool Server::take_packet(Connection_id id, Connection& connection) {
    ssize_t n = 0;
    do {
        // With MSG_TRUNC the return is the packet's full length, so an n above the buffer size
        // means the packet did not fit.
        n = ::recv(connection.fd.get(), m_buffer.data(), m_buffer.size(), MSG_TRUNC | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && errno == EAGAIN) {
        return false;
    }
    // 0 means the peer closed; any other error also closes, without a warning.
    if (n <= 0) {
        close(connection, "");
        return false;
    }
    // Users are only erased with their last connection, after the turn.
    User& user = m_users[connection.uid];
    // An oversized packet still counts toward the user's packets for the turn.
    ++user.taken_this_turn;
    if (static_cast<std::size_t>(n) > m_buffer.size()) {
        warn(connection, "oversized packet dropped (" + std::to_string(n) + " bytes)");
        return true;
    }
    // While the Router handles the packet, everything it sends is charged to this user.
    m_payer = &user;
    try {
        m_router.handle(id, m_buffer.data(), static_cast<std::size_t>(n));
    } catch (const std::exception& e) {
        warn(connection, std::string("malformed packet dropped: ") + e.what());
    }
    m_payer = nullptr;
    return true;
}

void Server::send(Connection_id id, const Shared_packet& packet) {
    auto it = m_connections.find(id);
    if (it == m_connections.end() || it->second.closing) {
        return;
    }
    Connection& connection = it->second;
    (m_payer != nullptr ? *m_payer : m_users[connection.uid]).charged_this_turn += packet->size();
    // A direct send is tried only with an empty queue, so packets keep their order.
    if (connection.out.empty()) {
        const ssize_t n = ::send(connection.fd.get(), packet->data(), packet->size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) {
            return;
        }
        // A full socket buffer or an interruption leaves the packet to be queued and sent by
        // flush.
        if (errno != EAGAIN && errno != EINTR) {
            close(connection, "");
            return;
        }
    }
    enqueue(connection, *packet);
}

void Server::enqueue(Connection& connection, const protocol::Packet& packet) {
    // A 1000-byte packet costs 1064 against each bound.
    const std::size_t cost = packet.size() + kPacketOverhead;
    const auto not_reading = [](const Connection& c, const std::string& bound) {
        return "does not read its packets (" + std::to_string(c.queued_bytes) + " bytes waiting" + bound +
               "); connection closed";
    };
    if (connection.queued_bytes + cost > kMaxQueuedBytes) {
        // Over its own bound, the connection itself is closed.
        close(connection, not_reading(connection, ""));
        return;
    }
    User& user = m_users[connection.uid];
    while (!connection.closing && user.queued_bytes + cost > kMaxQueuedBytesPerUser) {
        // The fullest may be this very connection, which ends the loop; closed connections drop to
        // 0 queued bytes and fullest skips them, so each pass closes a different one.
        Connection* worst = fullest(&connection.uid);
        if (worst == nullptr) {
            break;
        }
        close(*worst, not_reading(*worst, ", the most of user " + std::to_string(connection.uid) + ", whose " +
                                              "connections may hold " + std::to_string(kMaxQueuedBytesPerUser)));
    }
    while (!connection.closing && m_queued_bytes + cost > kMaxQueuedBytesInAll) {
        Connection* worst = fullest(nullptr);
        if (worst == nullptr) {
            break;
        }
        close(*worst, not_reading(*worst, ", the most of all, which may hold " + std::to_string(kMaxQueuedBytesInAll)));
    }
    if (connection.closing) {
        return;
    }
    if (!connection.out.push(packet.data(), packet.size())) {
        close(connection, "no memory for its packets; connection closed");
        return;
    }
    connection.queued_bytes += cost;
    user.queued_bytes += cost;
    m_queued_bytes += cost;
}

Server::Connection* Server::fullest(const uid_t* user) {
    Connection* worst = nullptr;
    for (auto& entry : m_connections) {
        Connection& candidate = entry.second;
        if ((user == nullptr || candidate.uid == *user) && candidate.queued_bytes != 0 &&
            (worst == nullptr || candidate.queued_bytes > worst->queued_bytes)) {
            worst = &candidate;
        }
    }
    return worst;
}

void Server::close(Connection& connection, const std::string& reason) {
    if (!reason.empty()) {
        warn(connection, reason);
    }
    connection.closing = true;
    // The descriptor stays open until close_marked erases the connection.
    release(connection, connection.queued_bytes);
    // The bytes are released before the queue is cleared, because release reads queued_bytes.
    connection.out.clear();
}

void Server::release(Connection& connection, std::size_t bytes) {
    connection.queued_bytes -= bytes;
    m_users[connection.uid].queued_bytes -= bytes;
    m_queued_bytes -= bytes;
}

void Server::warn(Connection_id id, const std::string& text) {
    auto it = m_connections.find(id);
    if (it != m_connections.end()) {
        warn(it->second, text);
    }
}

void Server::drop(Connection_id id, const std::string& reason) {
    auto it = m_connections.find(id);
    if (it != m_connections.end() && !it->second.closing) {
        // The refusal goes out before the queue is dropped; it is lost if the socket buffer is
        // full.
        tell_refusal(it->second.fd.get(), reason);
        close(it->second, reason + "; connection closed");
    }
}

void Server::warn_user(Connection_id id, const std::string& text) {
    auto it = m_connections.find(id);
    if (it != m_connections.end()) {
        m_warnings.warn_user(it->second.uid, "Process " + std::to_string(it->second.pid) + ": " + text);
    }
}

bool Server::ready_for_list(Connection_id id) {
    auto it = m_connections.find(id);
    if (it == m_connections.end() || it->second.closing || !it->second.out.empty()) {
        return false;  // a connection that reads is ready once it has read what waits
    }
    if (m_users[it->second.uid].charged_this_turn >= kBytesPerUserPerTurn) {
        // m_lists_held makes the next wait return at once, so the list gets the user's fresh
        // share.
        m_lists_held = true;
        return false;
    }
    return true;
}

void Server::warn(Connection& connection, const std::string& text) {
    m_warnings.warn(connection.pid, connection.uid, "Process " + std::to_string(connection.pid) + ": " + text);
}

void Server::flush(Connection& connection) {
    while (!connection.out.empty()) {
        const auto packet = connection.out.front();
        const ssize_t n = ::send(connection.fd.get(), packet.first, packet.second, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) {
                return;
            }
            close(connection, "");
            return;
        }
        // Each sent packet releases its size plus kPacketOverhead, matching what enqueue added.
        release(connection, packet.second + kPacketOverhead);
        connection.out.pop();
    }
}

// Forgetting a connection sends packets to others, which may close them too.
bool Server::close_marked() {
    // Each pass rescans from the start, because disconnect may mark connections closing that were
    // already passed.
    for (bool closed = false;; closed = true) {
        auto it = m_connections.begin();
        while (it != m_connections.end() && !it->second.closing) {
            ++it;
        }
        if (it == m_connections.end()) {
            return closed;
        }
        const Connection_id id = it->first;
        const auto user = m_users.find(it->second.uid);
        if (--user->second.connections == 0) {
            m_users.erase(user);
        }
        // Erasing before disconnect makes send() ignore anything the Router sends to this id.
        m_connections.erase(it);
        m_router.disconnect(id);
    }
}

}  // namespace router
}  // namespace com
}  // namespace zn
