// The peer of the floor's and the parts' socket round trips.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace benchmarks {

// Echoes every packet back until the other end closes; runs in a child
// process forked before any thread starts, and ends with its parent.
[[noreturn]] inline void Echo(int fd) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    char packet[256];
    for (;;) {
        const ssize_t n = ::recv(fd, packet, sizeof(packet), 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0 || ::send(fd, packet, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) {
            ::_exit(0);
        }
    }
}

}  // namespace benchmarks
