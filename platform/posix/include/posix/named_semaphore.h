// Ownership of one open named POSIX semaphore.
//
// A named semaphore is the file "/dev/shm/sem.<name>" (any user may create
// files there), mapped into the process.  The C library's sem_open maps
// whatever file is at that path without looking at it: an empty file ends
// the process with SIGBUS at the first wait or post, and a file that another
// user can write may be shrunk under the mapping at any time.  So the file
// is opened, checked and mapped here, all on one descriptor: only a regular
// file of exactly a semaphore's size, belonging to this process's user or
// to root and writable by no one else, is used.  A new semaphore is made as
// the C library makes one (a complete file linked into place, so that no
// process ever sees it half made), and other processes may open it with
// sem_open.
#pragma once

#include <fcntl.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "posix/file_trust.h"
#include "posix/unique_fd.h"

namespace posix {

// Move-only owner of one open named semaphore; unmaps it on destruction.
// Removing the name is a separate step (unlink), so that a semaphore can be
// left in place for others.
class NamedSemaphore {
public:
    // Where the C library keeps named semaphores.
    static constexpr const char* directory = "/dev/shm/";

    NamedSemaphore() noexcept = default;
    ~NamedSemaphore() { close(); }
    NamedSemaphore(NamedSemaphore&& other) noexcept
        : m_semaphore(std::exchange(other.m_semaphore, nullptr)),
          m_name(std::move(other.m_name)),
          m_error(std::move(other.m_error)) {}
    NamedSemaphore& operator=(NamedSemaphore&& other) noexcept {
        if (this != &other) {
            close();
            m_semaphore = std::exchange(other.m_semaphore, nullptr);
            m_name = std::move(other.m_name);
            m_error = std::move(other.m_error);
        }
        return *this;
    }
    NamedSemaphore(const NamedSemaphore&) = delete;
    NamedSemaphore& operator=(const NamedSemaphore&) = delete;

    // Opens the semaphore, creating it with the mode (under the file-creation
    // mask) and the initial value when it does not exist.  valid() is false,
    // with errno and error() set, when it cannot be opened or made, or when
    // the file at its path is not one to use (see above).
    static NamedSemaphore Create(const std::string& name, mode_t mode, unsigned value) {
        NamedSemaphore semaphore(name);
        const std::string path = semaphore.path();
        if (path.empty()) {
            return semaphore;
        }
        // Another process may make or remove it meanwhile: look again.
        for (int attempt = 0; attempt < 4; ++attempt) {
            if (semaphore.open_existing(path) || errno != ENOENT) {
                return semaphore;
            }
            if (semaphore.make(path, mode, value) || errno != EEXIST) {
                return semaphore;
            }
        }
        return semaphore;
    }
    // Opens an existing semaphore, with the same checks.
    static NamedSemaphore OpenExisting(const std::string& name) {
        NamedSemaphore semaphore(name);
        const std::string path = semaphore.path();
        if (!path.empty()) {
            semaphore.open_existing(path);
        }
        return semaphore;
    }

    bool valid() const noexcept { return m_semaphore != nullptr; }
    const std::string& name() const noexcept { return m_name; }
    // Why the last open failed, naming the file: e.g.
    // "/dev/shm/sem.x belongs to another user (uid 65534)" or
    // "/dev/shm/sem.x: Permission denied".  Empty after a success.
    const std::string& error() const noexcept { return m_error; }

    // Waits until the semaphore can be taken or the realtime clock passes
    // `deadline`, waiting again when a signal interrupts the wait.  A
    // semaphore that is posted already is taken even after the deadline.
    bool wait_until(const timespec& deadline) noexcept {
        if (!valid()) {
            return false;
        }
        int result;
        do {
            result = sem_timedwait(m_semaphore, &deadline);
        } while (result != 0 && errno == EINTR);
        return result == 0;
    }
    bool post() noexcept { return valid() && sem_post(m_semaphore) == 0; }
    // The current value, or -1 when it cannot be read.
    int value() const noexcept {
        int current = -1;
        if (!valid() || sem_getvalue(m_semaphore, &current) != 0) {
            return -1;
        }
        return current;
    }
    void close() noexcept {
        if (valid()) {
            const int saved = errno;
            munmap(m_semaphore, sizeof(sem_t));
            errno = saved;
            m_semaphore = nullptr;
        }
    }
    // Removes the name; an open semaphore stays usable until it is closed.
    static bool unlink(const std::string& name) noexcept { return sem_unlink(name.c_str()) == 0; }

private:
    explicit NamedSemaphore(std::string name) : m_name(std::move(name)) {}

    // "/dev/shm/sem.<name without its leading slashes>"; empty (errno
    // EINVAL) for a name that the C library refuses too.
    std::string path() {
        const std::size_t start = m_name.find_first_not_of('/');
        if (start == std::string::npos || m_name.find('/', start) != std::string::npos ||
            m_name.size() - start > NAME_MAX - 4) {
            return fail(EINVAL, "invalid semaphore name \"" + m_name + "\"");
        }
        return std::string(directory) + "sem." + m_name.substr(start);
    }

    // Maps the file at `path` when it is one to use.  False with errno set;
    // ENOENT when there is none.
    bool open_existing(const std::string& path) {
        const UniqueFd file(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (!file) {
            const int error = errno;
            fail(error, error == ELOOP ? path + " is a symbolic link" : path + ": " + std::strerror(error));
            return false;
        }
        struct stat info {};
        if (fstat(file.get(), &info) != 0) {
            const int error = errno;
            fail(error, path + ": " + std::strerror(error));
            return false;
        }
        std::string problem = TrustProblem(info);
        if (problem.empty() && info.st_size != static_cast<off_t>(sizeof(sem_t))) {
            problem = "holds " + std::to_string(info.st_size) + " bytes, not the " + std::to_string(sizeof(sem_t)) +
                      " of a semaphore";
        }
        if (!problem.empty()) {
            fail(EPERM, path + " " + problem);
            return false;
        }
        return map(file, path);
    }

    // Makes a new semaphore file at `path`; false with errno EEXIST when one
    // appeared there first.
    bool make(const std::string& path, mode_t mode, unsigned value) {
        sem_t initial;
        std::memset(&initial, 0, sizeof initial);
        if (sem_init(&initial, 1, value) != 0) {
            const int error = errno;
            fail(error, path + ": " + std::strerror(error));
            return false;
        }
        std::string temporary;
        UniqueFd file;
        for (int attempt = 0; attempt < 8 && !file; ++attempt) {
            unsigned char random[6] = {};
            if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
                continue;
            }
            char suffix[2 * sizeof random + 1];
            for (std::size_t i = 0; i < sizeof random; ++i) {
                std::snprintf(suffix + 2 * i, 3, "%02x", random[i]);
            }
            temporary = std::string(directory) + "sem.tmp" + suffix;
            file.reset(::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        }
        if (!file) {
            const int error = errno;
            fail(error, path + ": " + std::strerror(error));
            return false;
        }
        const bool written = ::write(file.get(), &initial, sizeof initial) == static_cast<ssize_t>(sizeof initial);
        const int write_error = errno;
        // Linking never replaces a file that is there already.
        const bool linked = written && ::link(temporary.c_str(), path.c_str()) == 0;
        const int link_error = errno;
        ::unlink(temporary.c_str());
        if (!linked) {
            const int error = written ? link_error : write_error;
            fail(error, path + ": " + std::strerror(error));
            return false;
        }
        return map(file, path);
    }

    bool map(const UniqueFd& file, const std::string& path) {
        void* mapping = mmap(nullptr, sizeof(sem_t), PROT_READ | PROT_WRITE, MAP_SHARED, file.get(), 0);
        if (mapping == MAP_FAILED) {
            const int error = errno;
            fail(error, path + ": " + std::strerror(error));
            return false;
        }
        m_semaphore = static_cast<sem_t*>(mapping);
        m_error.clear();
        return true;
    }

    std::string fail(int error, std::string text) {
        m_error = std::move(text);
        errno = error;
        return {};
    }

    sem_t* m_semaphore = nullptr;
    std::string m_name;
    std::string m_error;
};

}  // namespace posix
