// Ownership of a file descriptor: the one object that closes it.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace posix {

// Move-only owner of one descriptor; closes it on destruction and on reset.
// -1 means "owns nothing".
class UniqueFd {
public:
    UniqueFd() noexcept = default;
    explicit UniqueFd(int fd) noexcept : m_fd(fd) {}
    ~UniqueFd() { reset(); }

    UniqueFd(UniqueFd&& other) noexcept : m_fd(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const noexcept { return m_fd; }
    bool valid() const noexcept { return m_fd >= 0; }
    explicit operator bool() const noexcept { return valid(); }

    // Gives the descriptor up without closing it.
    int release() noexcept { return std::exchange(m_fd, -1); }

    // Closes the descriptor held (keeping errno as it was) and takes `fd`.
    void reset(int fd = -1) noexcept {
        const int old = std::exchange(m_fd, fd);
        if (old >= 0) {
            const int saved = errno;
            ::close(old);
            errno = saved;
        }
    }

private:
    int m_fd = -1;
};

// Both ends of a pipe, each with its owner.
struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

// Makes a pipe with the given pipe2 flags; false (errno set) when it fails.
inline bool MakePipe(Pipe& pipe, int flags) noexcept {
    int ends[2];
    if (::pipe2(ends, flags) != 0) {
        return false;
    }
    pipe.read.reset(ends[0]);
    pipe.write.reset(ends[1]);
    return true;
}

}  // namespace posix
