#pragma once

#include <chrono>
#include <string>

#include "posix/unique_fd.h"

namespace test_support {

// A Unix datagram socket bound at a path, standing in for the service
// manager that a program notifies through NOTIFY_SOCKET.
class NotifySocket {
public:
    // Binds at `path`; throws std::runtime_error when it cannot.
    explicit NotifySocket(std::string path);
    ~NotifySocket();
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    const std::string& path() const { return m_path; }
    // The next datagram, waiting up to `timeout`; empty when none came.
    std::string Receive(std::chrono::milliseconds timeout);

private:
    std::string m_path;
    posix::UniqueFd m_fd;
};

}  // namespace test_support
