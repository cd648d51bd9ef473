// Unix sequenced-packet sockets as the tests' stand-in daemons make them.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <string>

#include "posix/unique_fd.h"

namespace test_support {

// The address of a socket file (cut to the field's size).
inline sockaddr_un UnixAddress(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    return address;
}

// A sequenced-packet socket listening at `path`; invalid when it cannot be
// made there.
inline posix::UniqueFd ListenSeqpacket(const std::string& path, int backlog) {
    posix::UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    const sockaddr_un address = UnixAddress(path);
    if (!fd || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(fd.get(), backlog) != 0) {
        return {};
    }
    return fd;
}

}  // namespace test_support
