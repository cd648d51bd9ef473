// A connection to comrouterd that sends and reads packets as a test says,
// behaving as no runtime would.  Suites that use it link comrouter_internals
// (the wire format, protocol.h).
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "posix/unique_fd.h"
#include "protocol.h"
#include "test_support/unix_socket.h"

namespace test_support {

namespace protocol = zn::com::protocol;

constexpr std::chrono::milliseconds kRawClientWait{10000};

// A connection to the daemon that sends and reads packets as the test says.
class RawClient {
public:
    explicit RawClient(const std::string& path) : m_fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0)) {
        const sockaddr_un address = UnixAddress(path);
        m_connected = ::connect(m_fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
        timeval timeout{5, 0};
        ::setsockopt(m_fd.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
    }

    bool connected() const { return m_connected; }
    int fd() const { return m_fd.get(); }

    // False once the daemon has closed the connection (or after 5 s).
    bool Send(const protocol::Packet& packet) {
        return ::send(m_fd.get(), packet.data(), packet.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(packet.size());
    }
    template <typename Record>
    bool SendRecord(const Record& record) {
        return Send(protocol::encode(record));
    }

    // The next packet; nothing when none comes in time or the connection
    // is closed.  A daemon that closed the connection with packets of ours unread makes
    // the first receive fail; what it sent before comes after that.
    std::optional<protocol::Packet> Receive(std::chrono::milliseconds timeout = kRawClientWait) {
        protocol::Packet packet(protocol::kMaxPacket);
        for (;;) {
            pollfd fds{m_fd.get(), POLLIN, 0};
            if (::poll(&fds, 1, static_cast<int>(timeout.count())) <= 0) {
                return std::nullopt;
            }
            const ssize_t n = ::recv(m_fd.get(), packet.data(), packet.size(), MSG_DONTWAIT);
            if (n < 0 && errno == ECONNRESET) {
                continue;
            }
            if (n <= 0) {
                return std::nullopt;
            }
            packet.resize(static_cast<std::size_t>(n));
            return packet;
        }
    }

    // The next packet of the record's type; others are skipped.
    template <typename Record>
    std::optional<Record> ReceiveRecord(std::chrono::milliseconds timeout = kRawClientWait) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            auto packet = Receive(std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now() + std::chrono::milliseconds(1)));
            if (!packet) {
                return std::nullopt;
            }
            if (protocol::message_type(packet->data(), packet->size()) == Record::type) {
                return protocol::decode<Record>(packet->data(), packet->size());
            }
        }
        return std::nullopt;
    }

    // True once the daemon has closed the connection; packets before that
    // are skipped.
    bool ClosedByDaemon(std::chrono::milliseconds timeout = kRawClientWait) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::vector<std::uint8_t> buffer(protocol::kMaxPacket);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd fds{m_fd.get(), POLLIN, 0};
            if (::poll(&fds, 1, 50) <= 0) {
                continue;
            }
            const ssize_t n = ::recv(m_fd.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                return true;
            }
        }
        return false;
    }

    // Says hello and waits until the daemon has taken everything sent
    // before: true when the daemon answers.
    bool RoundTrip() {
        static std::uint64_t next = 1000;
        const std::uint64_t request = ++next;
        if (!SendRecord(protocol::Find{request, "none", "*"})) {
            return false;
        }
        auto result = ReceiveRecord<protocol::Find_result>();
        return result && result->request == request;
    }

private:
    posix::UniqueFd m_fd;
    bool m_connected = false;
};

}  // namespace test_support
