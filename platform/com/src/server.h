// The connections of comrouterd: accepts processes on the listening socket,
// reads their packets into the Router and queues the Router's packets for
// them, until a signal arrives on the signal descriptor.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "packet_queue.h"
#include "posix/unique_fd.h"
#include "router.h"
#include "warnings.h"

namespace zn {
namespace com {
namespace router {

// Bytes that may wait in the daemon for one connection, for all connections
// of one user, and for all connections together (each packet counts its size
// plus kPacketOverhead).  A connection that lets more pile up is not reading
// any more and is closed; beyond the bound of a user, or of all, the
// connection of that user (of all) that has the most waiting is closed.
constexpr std::size_t kMaxQueuedBytes = 4 * 1024 * 1024;
constexpr std::size_t kMaxQueuedBytesPerUser = 16 * 1024 * 1024;
constexpr std::size_t kMaxQueuedBytesInAll = 64 * 1024 * 1024;
constexpr std::size_t kPacketOverhead = 64;

// Empty chunks of packet queues kept mapped for reuse (kChunkSize each).
constexpr std::size_t kPooledChunks = 16;

// Connections one user may have at a time; the next one is refused, so that
// one user cannot take every descriptor of the daemon.
constexpr std::size_t kMaxConnectionsPerUser = 64;

// Packets taken from one connection, and from all connections of one user,
// per turn, so that one busy process, or one user with many connections, does
// not starve the others: a turn lasts as long as what the users' packets ask
// for, whatever number of connections a user holds.
constexpr std::size_t kPacketsPerConnectionPerTurn = 64;
constexpr std::size_t kPacketsPerUserPerTurn = 16;
// Bytes that the daemon encodes and sends or queues in one turn on behalf of
// one user: a packet is charged with every packet it makes the daemon send
// (answers, forwarded calls and samples, notices), and a search's list that
// a change of offers causes is charged to the searching user.  Once a user's charge reaches the bound, no more of its
// packets are taken and no more lists go to its searches in that turn, but for the first packet of the user in each
// turn; so a turn costs at most this much per user, and one packet or list more.
constexpr std::size_t kBytesPerUserPerTurn = 512 * 1024;

// While the daemon is out of descriptors, new connections wait in the
// listen backlog; the listener is polled again after this pause.
constexpr std::chrono::milliseconds kAcceptPause{100};

// Who may connect, by the credentials of the connecting process
// (SO_PEERCRED): root, the daemon's own user, and processes whose group is
// the daemon's group.  Others are closed at once.
bool may_connect(const ucred& peer, uid_t daemon_user, gid_t daemon_group);

class Server : private Outbox {
public:
    // Takes the listening socket (non-blocking not required), a descriptor
    // that becomes readable when the daemon is to end, and the provider
    // policy.
    Server(posix::UniqueFd listener, posix::UniqueFd stop, Provider_policy policy);
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Serves until the stop descriptor is readable; false when polling fails.
    // Each turn: the lists that changes of offers have caused go out, the
    // daemon waits for its descriptors, accepts a connection, and serves a
    // turn (serve_turn); then the connections that have ended are forgotten.
    bool run();

private:
    struct Connection {
        explicit Connection(Chunk_pool& pool) : out(pool) {}
        posix::UniqueFd fd;
        pid_t pid = 0;  // from its credentials
        uid_t uid = 0;
        Packet_queue out;
        std::size_t queued_bytes = 0;
        bool closing = false;
    };
    // What the connections of one user hold.
    struct User {
        std::size_t connections = 0;
        std::size_t queued_bytes = 0;
        std::size_t taken_this_turn = 0;    // packets of its connections
        std::size_t charged_this_turn = 0;  // bytes (kBytesPerUserPerTurn)
    };
    // The descriptors polled: the listener, the stop descriptor, then the
    // connections.
    struct Polled {
        std::vector<pollfd> fds;
        std::vector<Connection_id> ids;  // of fds[2] on
    };
    enum class Wake { events, stop, interrupted, failed };

    void send(Connection_id connection, const Shared_packet& packet) override;
    void warn(Connection_id connection, const std::string& text) override;
    void drop(Connection_id connection, const std::string& reason) override;
    void warn_user(Connection_id connection, const std::string& text) override;
    bool ready_for_list(Connection_id connection) override;
    void warn(Connection& connection, const std::string& text);

    // Every user's share of the turn starts anew.
    void start_turn();
    // Searches' lists to the connections that have read what they had
    // (Router::send_lists), within their users' shares.
    void send_lists();
    // Polls every descriptor until one has something, the next count of
    // warnings is due, the accept pause ends, or at once when lists wait
    // for a share.
    Wake wait(Polled& polled);
    void accept_connection();
    // One turn: sends what waits for connections that can take it, takes
    // everything a connection that has hung up sent (drain), and from the
    // others packets in their shares (take_shares).
    void serve_turn(const Polled& polled);
    // The process has closed its end: everything it sent is taken now, so
    // that its end is settled before a new connection of the same process
    // speaks.
    void drain(Connection_id id, Connection& connection);
    // Takes packets one per connection at a time, in passes, the connections
    // taking turns at being first, while may_take allows it; what is left
    // unread stays readable for the next turn.
    void take_shares(std::vector<Connection_id> readable);
    // The share rules of a turn: a connection gives up to
    // kPacketsPerConnectionPerTurn packets, one per pass, but only one when
    // packets wait in the daemon for it (it does not keep up with what it
    // asks for); the connections of a user together give up to
    // kPacketsPerUserPerTurn and, but for the user's first, none once the
    // user's charge has reached kBytesPerUserPerTurn.
    bool may_take(const Connection& connection, std::size_t pass);
    // Takes one packet of the connection into the router, charged to its
    // user; false when none is waiting or the connection has ended.
    bool take_packet(Connection_id id, Connection& connection);
    void flush(Connection& connection);
    // Queues the packet unless that takes the connection, its user or all
    // beyond their bound of waiting bytes: then the connection (of the user,
    // of all) with the most waiting is closed first.
    void enqueue(Connection& connection, const protocol::Packet& packet);
    // The connection of the user (of any user, without one) with the most
    // bytes waiting; none when no connection has any.
    Connection* fullest(const uid_t* user);
    // Marks the connection closing and lets go of what it has waiting.
    void close(Connection& connection, const std::string& reason);
    void release(Connection& connection, std::size_t bytes);
    // Forgets the connections marked closing; true when there were any.
    bool close_marked();

    const posix::UniqueFd m_listener;
    const posix::UniqueFd m_stop;
    std::chrono::steady_clock::time_point m_accept_paused_until{};
    bool m_out_of_descriptors = false;
    const uid_t m_user;
    const gid_t m_group;
    Peer_warnings m_warnings;
    Router m_router;
    Connection_id m_next_connection = 1;
    Chunk_pool m_chunk_pool{kPooledChunks};
    std::map<Connection_id, Connection> m_connections;
    std::map<uid_t, User> m_users;
    std::size_t m_turn = 0;
    std::size_t m_queued_bytes = 0;  // of all connections
    User* m_payer = nullptr;         // whose packet the router handles
    bool m_lists_held = false;       // lists wait for a share of a later turn
    std::vector<std::uint8_t> m_buffer;
};

}  // namespace router
}  // namespace com
}  // namespace zn
