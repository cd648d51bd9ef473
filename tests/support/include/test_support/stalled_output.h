// An output whose reader has stalled: a pipe (or stream socket pair) whose
// buffer the test has filled, so that a process that writes to it finds no
// room until the test reads.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "posix/unique_fd.h"

namespace test_support {

class StalledOutput {
public:
    enum class Kind { kPipe, kStreamSocket };

    explicit StalledOutput(Kind kind = Kind::kPipe) {
        int ends[2];
        const int made =
            kind == Kind::kPipe ? ::pipe2(ends, O_CLOEXEC) : ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends);
        if (made != 0) {
            throw std::runtime_error("cannot make the output");
        }
        m_read.reset(ends[0]);
        m_write.reset(ends[1]);
        Fill();
    }

    // The end to hand to the writer (e.g. with dup2 onto descriptor 2).  It
    // waits when full, as a standard error does.
    int WriteEnd() const { return m_write.get(); }
    // Closes the test's copy of the writing end, so that reading ends when
    // the writers have gone.
    void CloseWriteEnd() { m_write.reset(); }

    // Reads until every writer has closed its end or the timeout passes.  The
    // filler is line ends only: empty lines to a reader of lines.
    std::string ReadAll(std::chrono::milliseconds timeout) {
        std::string text;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                    .count();
            pollfd entry{m_read.get(), POLLIN, 0};
            if (left <= 0 || ::poll(&entry, 1, static_cast<int>(left)) <= 0) {
                return text;
            }
            char chunk[65536];
            const ssize_t n = ::read(m_read.get(), chunk, sizeof chunk);
            if (n == 0 || (n < 0 && errno != EINTR)) {
                return text;
            }
            if (n > 0) {
                text.append(chunk, static_cast<std::size_t>(n));
            }
        }
    }

    // A reader that keeps up with nothing: at most `chunk` bytes each
    // `pause`, while `slow` says so (and every writer has not closed its
    // end); the rest with ReadAll.
    template <typename Condition>
    std::string ReadSlowly(std::size_t chunk, std::chrono::milliseconds pause, Condition slow) {
        std::string text;
        std::string buffer(chunk, '\0');
        while (slow()) {
            const ssize_t n = ::read(m_read.get(), buffer.data(), buffer.size());
            if (n == 0 || (n < 0 && errno != EINTR)) {
                break;
            }
            if (n > 0) {
                text.append(buffer.data(), static_cast<std::size_t>(n));
            }
            std::this_thread::sleep_for(pause);
        }
        return text;
    }

private:
    // Writes line ends until the buffer takes no more, then lets the end wait
    // again.
    void Fill() {
        const int flags = ::fcntl(m_write.get(), F_GETFL);
        ::fcntl(m_write.get(), F_SETFL, flags | O_NONBLOCK);
        const std::string filler(4096, '\n');
        for (std::size_t size = filler.size(); size > 0;) {
            if (::write(m_write.get(), filler.data(), size) < 0) {
                if (errno != EAGAIN) {
                    throw std::runtime_error("cannot fill the output");
                }
                size /= 2;  // down to the last byte that fits
            }
        }
        ::fcntl(m_write.get(), F_SETFL, flags);
    }

    posix::UniqueFd m_read;
    posix::UniqueFd m_write;
};

}  // namespace test_support
