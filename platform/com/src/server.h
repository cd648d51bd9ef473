// The connections of comrouterd: accepts processes on the listening socket,
// reads their packets into the Router and queues the Router's packets for
// them, until a signal arrives on the signal descriptor.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "posix/unique_fd.h"
#include "router.h"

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

// The first warning about a connection is logged; the ones that follow
// within this interval are only counted, and the count is logged with the
// next warning after it or when the connection closes.
constexpr std::chrono::seconds kWarningInterval{10};

class Server : private Outbox {
public:
    // Takes the listening socket (non-blocking not required) and a
    // descriptor that becomes readable when the daemon is to end.
    Server(posix::UniqueFd listener, posix::UniqueFd stop);
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Serves until the stop descriptor is readable; false when polling fails.
    bool run();

private:
    struct Connection {
        posix::UniqueFd fd;
        pid_t pid = 0;
        std::deque<Shared_packet> out;
        std::size_t queued_bytes = 0;
        bool closing = false;
        bool warned = false;
        std::chrono::steady_clock::time_point last_warning{};
        std::uint64_t warnings_not_shown = 0;
    };

    void send(Connection_id connection, const Shared_packet& packet) override;
    void warn(Connection_id connection, const std::string& text) override;
    void warn(Connection& connection, const std::string& text);
    void accept_connection();
    void receive(Connection_id id, Connection& connection);
    void flush(Connection& connection);
    void close_marked();

    const posix::UniqueFd m_listener;
    const posix::UniqueFd m_stop;
    std::chrono::steady_clock::time_point m_accept_paused_until{};
    bool m_out_of_descriptors = false;
    Router m_router{*this};
    Connection_id m_next_connection = 1;
    std::map<Connection_id, Connection> m_connections;
    std::vector<std::uint8_t> m_buffer;
};

}  // namespace router
}  // namespace com
}  // namespace zn
