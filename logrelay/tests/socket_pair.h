// A connected sequenced-packet socket pair, one end for the client and one
// for the daemon's side, each with its owner.
#pragma once

#include <sys/socket.h>

#include "posix/unique_fd.h"

namespace logrelay_test {

// Both ends stay invalid when the pair cannot be made.
struct Socket_pair {
    Socket_pair() {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) == 0) {
            client.reset(fds[0]);
            daemon.reset(fds[1]);
        }
    }
    bool valid() const { return client.valid() && daemon.valid(); }

    posix::UniqueFd client;
    posix::UniqueFd daemon;
};

}  // namespace logrelay_test
