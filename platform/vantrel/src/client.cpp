#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "vantrel/vantrel.h"

namespace vantrel {

Client::Client(std::string socket_path) : m_socket_path(std::move(socket_path)) {}

Client::~Client() { close(); }

bool Client::connect() {
    if (m_socket >= 0) {
        return true;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (m_socket_path.empty() || m_socket_path.size() >= sizeof(address.sun_path)) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(address.sun_path, m_socket_path.c_str(), m_socket_path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return false;
    }
    if (::pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return false;
    }
    m_socket = fd;
    return true;
}

void Client::stop_receiver() {
    if (m_receiver.joinable()) {
        const char wake = 1;
        (void)!::write(m_wake[1], &wake, 1);
        m_receiver.join();
    }
}

void Client::close() {
    stop_receiver();
    for (int* fd : {&m_socket, &m_wake[0], &m_wake[1]}) {
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
    }
}

void Client::set_level_callback(Level_callback callback) {
    std::lock_guard<std::mutex> lock(m_callback_mutex);
    m_level_callback = std::move(callback);
}

void Client::set_output_callback(Output_callback callback) {
    std::lock_guard<std::mutex> lock(m_callback_mutex);
    m_output_callback = std::move(callback);
}

int Client::poll_incoming(int timeout_ms) {
    if (m_socket < 0) {
        return -1;
    }
    int handled = 0;
    Bytes packet(max_message_length);
    for (;;) {
        pollfd entries[2] = {{m_socket, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        const int ready = ::poll(entries, 2, handled == 0 ? timeout_ms : 0);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        if (ready == 0 || (entries[1].revents & POLLIN) != 0) {
            return handled;
        }
        const ssize_t n = ::recv(m_socket, packet.data(), packet.size(), MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
                continue;
            }
            return -1;
        }
        if (n == 0) {
            return -1;  // the daemon closed the connection
        }
        ++handled;
        std::uint32_t context_handle = 0;
        std::uint8_t level = 0;
        std::lock_guard<std::mutex> lock(m_callback_mutex);
        if (encode::decode_log_level_changed(packet.data(), static_cast<std::size_t>(n), context_handle, level)) {
            if (m_level_callback) {
                m_level_callback(context_handle, level);
            }
        } else if (m_output_callback) {
            m_output_callback(Bytes(packet.begin(), packet.begin() + n));
        }
    }
}

bool Client::start_receiver() {
    if (m_socket < 0 || m_receiver.joinable()) {
        return false;
    }
    m_receiver = std::thread([this] {
        while (poll_incoming(-1) >= 0) {
            char wake;
            if (::read(m_wake[0], &wake, 1) == 1) {
                return;
            }
        }
    });
    return true;
}

bool Client::send(const Bytes& message) {
    if (message.empty()) {
        return false;
    }
    if (is_daemon_instance()) {
        requests_buffer_instance().push(message);
        return true;
    }
    if (m_socket < 0) {
        errno = ENOTCONN;
        return false;
    }
    for (;;) {
        const ssize_t n = ::send(m_socket, message.data(), message.size(), MSG_NOSIGNAL);
        if (n >= 0) {
            return static_cast<std::size_t>(n) == message.size();
        }
        if (errno != EINTR) {
            return false;
        }
    }
}

}  // namespace vantrel
