/*
 * Connects to the log daemon over a Unix sequenced-packet socket, sends each encoded message as
 * one packet, and reads the daemon's packets back. Outside daemon-instance mode, connect must
 * succeed before send, send_batch, poll_incoming or start_receiver can work. connect also makes
 * the wake pipe that stop_receiver uses to end the receiver thread. poll_incoming passes level
 * changes and other packets to the callbacks while holding the mutex the callback setters take. In
 * daemon-instance mode, sends go to the process-wide requests buffer instead of the socket.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "vantrel/vantrel.h"

namespace vantrel {

// An unset VANTREL_SOCKET and an empty one both fall back to the default path.
std::string socket_path_from_environment() {
    const char* path = std::getenv("VANTREL_SOCKET");
    return path != nullptr && *path != '\0' ? std::string(path) : std::string(default_socket_path);
}

Client::Client(std::string socket_path, Mode mode) : m_socket_path(std::move(socket_path)), m_mode(mode) {}

Client::~Client() { close(); }

bool Client::connect() {
    // A second connect keeps the first connection and its wake pipe.
    if (m_socket.valid()) {
        return true;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must hold the path plus its NUL, so a path of exactly sizeof(sun_path) bytes is
    // refused too. An empty path is refused with the same errno.
    if (m_socket_path.empty() || m_socket_path.size() >= sizeof(address.sun_path)) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(address.sun_path, m_socket_path.c_str(), m_socket_path.size() + 1);
    // Nonblocking mode also makes send and sendmmsg fail with EAGAIN when the daemon does not
    // read, instead of waiting.
    const int flags = SOCK_SEQPACKET | SOCK_CLOEXEC | (m_mode == Mode::nonblocking ? SOCK_NONBLOCK : 0);
    posix::UniqueFd socket(::socket(AF_UNIX, flags, 0));
    if (!socket.valid()) {
        return false;
    }
    // On a non-blocking socket a full listen backlog is EAGAIN: not connected.
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        return false;
    }
    posix::Pipe wake;
    if (!posix::MakePipe(wake, O_CLOEXEC | O_NONBLOCK)) {
        return false;
    }
    // The members are set only after the socket and the pipe both exist, so any failure leaves the
    // client unconnected, with errno from the failing call.
    m_socket = std::move(socket);
    m_wake = std::move(wake);
    return true;
}

void Client::stop_receiver() {
    if (m_receiver.joinable()) {
        const char wake = 1;
        (void)!::write(m_wake.write.get(), &wake, 1);
        m_receiver.join();
    }
}

void Client::close() {
    // The receiver is joined before the descriptors it polls are closed.
    stop_receiver();
    m_socket.reset();
    m_wake.read.reset();
    m_wake.write.reset();
}

void Client::set_level_callback(Level_callback callback) {
    std::lock_guard<std::mutex> lock(m_callback_mutex);
    m_level_callback = std::move(callback);
}

void Client::set_output_callback(Output_callback callback) {
    std::lock_guard<std::mutex> lock(m_callback_mutex);
    m_output_callback = std::move(callback);
}

int Client::poll_incoming(int timeout_ms, int max_packets) {
    if (!m_socket.valid()) {
        return -1;
    }
    int handled = 0;
    Bytes packet(max_message_length);
    while (handled < max_packets) {
        pollfd entries[2] = {{m_socket.get(), POLLIN, 0}, {m_wake.read.get(), POLLIN, 0}};
        // Only the first poll waits. Later polls use 0, so the call returns as soon as nothing is
        // queued, and it handles at most max_packets.
        const int ready = ::poll(entries, 2, handled == 0 ? timeout_ms : 0);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        // A readable wake pipe ends the call without reading its byte; the receiver thread reads
        // that byte and stops.
        if (ready == 0 || (entries[1].revents & POLLIN) != 0) {
            return handled;
        }
        const ssize_t n = ::recv(m_socket.get(), packet.data(), packet.size(), MSG_DONTWAIT);
        if (n < 0) {
            // poll reported data that recv did not find. Poll again, with the full timeout if
            // nothing has been handled yet.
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
        // Callbacks run with m_callback_mutex held. A callback therefore must not call a setter,
        // and a setter waits until a running callback returns.
        std::lock_guard<std::mutex> lock(m_callback_mutex);
        // Only an exact six-byte type-22 packet counts as a level change. Any other packet,
        // including a malformed level change, goes to the output callback as a copy of its n
        // bytes.
        if (encode::decode_log_level_changed(packet.data(), static_cast<std::size_t>(n), context_handle, level)) {
            if (m_level_callback) {
                m_level_callback(context_handle, level);
            }
        } else if (m_output_callback) {
            m_output_callback(Bytes(packet.begin(), packet.begin() + n));
        }
    }
    return handled;
}

bool Client::start_receiver() {
    if (!m_socket.valid() || m_receiver.joinable()) {
        return false;
    }
    // The thread stops when poll_incoming fails or the daemon closes, or when it reads a wake
    // byte. A read on the empty non-blocking pipe fails, and the loop polls again. A thread that
    // stopped on its own stays joinable, so start_receiver returns false until close.
    m_receiver = std::thread([this] {
        while (poll_incoming(-1) >= 0) {
            char wake;
            if (::read(m_wake.read.get(), &wake, 1) == 1) {
                return;
            }
        }
    });
    return true;
}

int Client::send_batch(const Bytes* messages, std::size_t count) {
    std::size_t valid = 0;
    // Counts the leading non-empty messages, up to max_batch. An empty (refused) encoding ends the
    // batch just before it. Example: {finish, empty, finish} gives valid 1.
    while (valid < count && valid < max_batch && !messages[valid].empty()) {
        ++valid;
    }
    if (count > 0 && valid == 0) {
        errno = EINVAL;
        return -1;
    }
    if (is_daemon_instance()) {
        for (std::size_t i = 0; i < valid; ++i) {
            requests_buffer_instance().push(messages[i]);
        }
        return static_cast<int>(valid);
    }
    if (!m_socket.valid()) {
        errno = ENOTCONN;
        return -1;
    }
    iovec vectors[max_batch];
    mmsghdr headers[max_batch] = {};
    for (std::size_t i = 0; i < valid; ++i) {
        vectors[i].iov_base = const_cast<std::uint8_t*>(messages[i].data());
        vectors[i].iov_len = messages[i].size();
        headers[i].msg_hdr.msg_iov = &vectors[i];
        headers[i].msg_hdr.msg_iovlen = 1;
    }
    for (;;) {
        // sendmmsg returns how many messages went out. A full non-blocking socket may take only
        // the first few, or none (-1, EAGAIN). MSG_NOSIGNAL turns a closed peer into EPIPE instead
        // of SIGPIPE.
        const int sent = ::sendmmsg(m_socket.get(), headers, static_cast<unsigned>(valid), MSG_NOSIGNAL);
        if (sent >= 0 || errno != EINTR) {
            return sent;
        }
    }
}

bool Client::send(const Bytes& message) {
    if (message.empty()) {
        errno = EINVAL;
        return false;
    }
    if (is_daemon_instance()) {
        requests_buffer_instance().push(message);
        return true;
    }
    if (!m_socket.valid()) {
        errno = ENOTCONN;
        return false;
    }
    for (;;) {
        const ssize_t n = ::send(m_socket.get(), message.data(), message.size(), MSG_NOSIGNAL);
        if (n >= 0) {
            // Returns true only if every byte of the packet was accepted.
            return static_cast<std::size_t>(n) == message.size();
        }
        if (errno != EINTR) {
            return false;
        }
    }
}

}  // namespace vantrel
