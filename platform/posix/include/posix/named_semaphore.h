// Ownership of one open named POSIX semaphore.
#pragma once

#include <fcntl.h>
#include <semaphore.h>
#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <string>
#include <utility>

namespace posix {

// Move-only owner of one open named semaphore; closes it on destruction.
// Removing the name is a separate step (unlink), so that a semaphore can be
// left in place for others.
class NamedSemaphore {
public:
    NamedSemaphore() noexcept = default;
    ~NamedSemaphore() { close(); }
    NamedSemaphore(NamedSemaphore&& other) noexcept
        : m_semaphore(std::exchange(other.m_semaphore, SEM_FAILED)), m_name(std::move(other.m_name)) {}
    NamedSemaphore& operator=(NamedSemaphore&& other) noexcept {
        if (this != &other) {
            close();
            m_semaphore = std::exchange(other.m_semaphore, SEM_FAILED);
            m_name = std::move(other.m_name);
        }
        return *this;
    }
    NamedSemaphore(const NamedSemaphore&) = delete;
    NamedSemaphore& operator=(const NamedSemaphore&) = delete;

    // sem_open with O_CREAT, the mode and the initial value (used only when
    // the semaphore is created).  valid() is false (errno set) on failure.
    static NamedSemaphore Create(const std::string& name, mode_t mode, unsigned value) {
        NamedSemaphore semaphore;
        semaphore.m_semaphore = sem_open(name.c_str(), O_CREAT, mode, value);
        semaphore.m_name = name;
        return semaphore;
    }
    // sem_open of an existing semaphore.
    static NamedSemaphore OpenExisting(const std::string& name) {
        NamedSemaphore semaphore;
        semaphore.m_semaphore = sem_open(name.c_str(), 0);
        semaphore.m_name = name;
        return semaphore;
    }

    bool valid() const noexcept { return m_semaphore != SEM_FAILED; }
    const std::string& name() const noexcept { return m_name; }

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
            sem_close(m_semaphore);
            errno = saved;
            m_semaphore = SEM_FAILED;
        }
    }
    // Removes the name; an open semaphore stays usable until it is closed.
    static bool unlink(const std::string& name) noexcept { return sem_unlink(name.c_str()) == 0; }

private:
    sem_t* m_semaphore = SEM_FAILED;
    std::string m_name;
};

}  // namespace posix
