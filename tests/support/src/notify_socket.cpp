/*
 * Binds a Unix datagram socket at a filesystem path so that a child can send notification messages
 * to it. Receive waits up to a timeout for one datagram, and the destructor unlinks the path so
 * that it can be bound again.
 */
#include "test_support/notify_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace test_support {

NotifySocket::NotifySocket(std::string path) : m_path(std::move(path)) {
    sockaddr_un address{};
    // The path and its terminating NUL, which memcpy copies too, must both fit in sun_path.
    if (m_path.size() >= sizeof(address.sun_path)) {
        throw std::runtime_error("notify socket path too long: " + m_path);
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, m_path.c_str(), m_path.size() + 1);
    m_fd.reset(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!m_fd || bind(m_fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        const std::string error = std::strerror(errno);
        throw std::runtime_error("cannot bind notify socket " + m_path + ": " + error);
    }
}

NotifySocket::~NotifySocket() { unlink(m_path.c_str()); }

std::string NotifySocket::Receive(std::chrono::milliseconds timeout) {
    pollfd entry{m_fd.get(), POLLIN, 0};
    // A timeout or a poll error yields an empty string, as does a failed recv below.
    if (poll(&entry, 1, static_cast<int>(timeout.count())) <= 0) {
        return {};
    }
    char buffer[4096];
    const ssize_t n = recv(m_fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace test_support
