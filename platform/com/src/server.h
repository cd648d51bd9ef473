// The connections of comrouterd: accepts processes on the listening socket,
// reads their packets into the Router and queues the Router's packets for
// them, until a signal arrives on the signal descriptor.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "posix/unique_fd.h"
#include "router.h"
#include "warnings.h"

namespace zn {
namespace com {
namespace router {

// Bytes that may wait in the daemon for one connection (each packet counts
// its size plus kPacketOverhead).  A connection that lets more pile up is
// not reading any more and is closed.
constexpr std::size_t kMaxQueuedBytes = 4 * 1024 * 1024;
constexpr std::size_t kPacketOverhead = 64;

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
    bool run();

private:
    struct Connection {
        posix::UniqueFd fd;
        pid_t pid = 0;  // from its credentials
        uid_t uid = 0;
        std::deque<Shared_packet> out;
        std::size_t queued_bytes = 0;
        bool closing = false;
    };

    void send(Connection_id connection, const Shared_packet& packet) override;
    void warn(Connection_id connection, const std::string& text) override;
    void drop(Connection_id connection, const std::string& reason) override;
    void warn(Connection& connection, const std::string& text);
    void accept_connection();
    // Takes up to `packets` packets of the connection.
    void receive(Connection_id id, Connection& connection, std::size_t packets);
    void flush(Connection& connection);
    void close_marked();

    const posix::UniqueFd m_listener;
    const posix::UniqueFd m_stop;
    std::chrono::steady_clock::time_point m_accept_paused_until{};
    bool m_out_of_descriptors = false;
    const uid_t m_user;
    const gid_t m_group;
    Peer_warnings m_warnings;
    Router m_router;
    Connection_id m_next_connection = 1;
    std::map<Connection_id, Connection> m_connections;
    std::vector<std::uint8_t> m_buffer;
};

}  // namespace router
}  // namespace com
}  // namespace zn
