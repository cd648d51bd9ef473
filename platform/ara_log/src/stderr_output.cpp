#include "stderr_output.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>

#include "format.h"
#include "output_thread.h"

namespace ara {
namespace log {
namespace internal {

StderrOutput& StderrOutput::Instance() {
    // Never destroyed: threads may log while the process exits.
    static StderrOutput* const instance = new StderrOutput;
    return *instance;
}

void StderrOutput::Write(std::string line) noexcept {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_queue.empty()) {
            // Behind lines that are still waiting: keep the order.
            QueueLocked(std::move(line));
            return;
        }
        const ssize_t written = TryWriteLocked(line.data(), line.size());
        if (written < 0 || static_cast<std::size_t>(written) == line.size()) {
            return;  // written, or failed as a blocking write would have
        }
        m_frontWritten = static_cast<std::size_t>(written);
        QueueLocked(std::move(line));
    }
    WakeOutputThread();
}

void StderrOutput::QueueLocked(std::string line) {
    // While the queue stays full nothing is built for the lines dropped.
    if (m_queuedBytes + line.size() > kQueueLimit) {
        ++m_dropped;
        return;
    }
    std::string notice;
    if (m_dropped > 0) {
        notice = DroppedNotice(m_dropped);
    }
    if (m_queuedBytes + notice.size() + line.size() > kQueueLimit) {
        ++m_dropped;
        return;
    }
    if (!notice.empty()) {
        m_dropped = 0;
        m_queuedBytes += notice.size();
        m_queue.push_back(std::move(notice));
        m_progress.Accepted();
    }
    m_queuedBytes += line.size();
    m_queue.push_back(std::move(line));
    m_progress.Accepted();
}

int StderrOutput::PendingDescriptor() noexcept {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_queue.empty() ? -1 : DescriptorLocked();
}

void StderrOutput::Drain() noexcept {
    std::lock_guard<std::mutex> lock(m_mutex);
    DrainLocked();
}

void StderrOutput::WaitWritten(Clock::time_point deadline) noexcept {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_progress.Wait(lock, m_moved, deadline, [this] { DrainLocked(); });
}

void StderrOutput::ResetInChild() noexcept {
    m_queue.clear();
    m_frontWritten = 0;
    m_queuedBytes = 0;
    m_dropped = 0;
    m_progress.Reset();
}

bool StderrOutput::FollowDescriptorLocked() noexcept {
    struct stat status {};
    if (::fstat(STDERR_FILENO, &status) != 0) {
        m_method = Method::kUnknown;
        m_own.reset();
        return false;
    }
    if (m_method != Method::kUnknown && status.st_dev == m_device && status.st_ino == m_inode) {
        return true;
    }
    m_device = status.st_dev;
    m_inode = status.st_ino;
    m_own.reset();
    if (S_ISSOCK(status.st_mode)) {
        m_method = Method::kSendDontWait;
    } else if (S_ISFIFO(status.st_mode) || S_ISCHR(status.st_mode)) {
        // A second open of the same pipe or terminal: O_NONBLOCK on it leaves
        // the shared descriptor 2 as it is.
        m_method = Method::kPollThenWrite;
        posix::UniqueFd own(::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
        struct stat ownStatus {};
        if (own.valid() && ::fstat(own.get(), &ownStatus) == 0 && ownStatus.st_dev == m_device &&
            ownStatus.st_ino == m_inode) {
            m_own = std::move(own);
            m_method = Method::kOwnDescriptor;
        }
    } else {
        m_method = Method::kPlainWrite;  // a file: writing does not wait for a reader
    }
    return true;
}

int StderrOutput::DescriptorLocked() const noexcept {
    return m_method == Method::kOwnDescriptor ? m_own.get() : STDERR_FILENO;
}

ssize_t StderrOutput::TryWriteLocked(const char* data, std::size_t length) noexcept {
    if (!FollowDescriptorLocked()) {
        return -1;
    }
    for (;;) {
        ssize_t written = -1;
        switch (m_method) {
            case Method::kOwnDescriptor:
                written = ::write(m_own.get(), data, length);
                break;
            case Method::kSendDontWait:
                written = ::send(STDERR_FILENO, data, length, MSG_DONTWAIT | MSG_NOSIGNAL);
                break;
            case Method::kPollThenWrite: {
                // Without a descriptor of its own: write only what poll
                // promises room for (a pipe with room takes a short line whole).
                pollfd entry{STDERR_FILENO, POLLOUT, 0};
                if (::poll(&entry, 1, 0) <= 0) {
                    return 0;
                }
                written = ::write(STDERR_FILENO, data, std::min<std::size_t>(length, PIPE_BUF));
                break;
            }
            case Method::kPlainWrite:
            case Method::kUnknown:
                written = ::write(STDERR_FILENO, data, length);
                break;
        }
        if (written >= 0) {
            return written;
        }
        if (errno == EINTR) {
            continue;
        }
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
}

void StderrOutput::FinishFrontLocked() noexcept {
    m_queuedBytes -= m_queue.front().size();
    m_queue.pop_front();
    m_frontWritten = 0;
    m_progress.Finished();
}

void StderrOutput::DrainLocked() noexcept {
    bool moved = false;
    while (!m_queue.empty()) {
        const std::string& front = m_queue.front();
        const ssize_t written = TryWriteLocked(front.data() + m_frontWritten, front.size() - m_frontWritten);
        if (written == 0) {
            break;  // would wait
        }
        moved = true;
        if (written < 0) {
            FinishFrontLocked();  // failed as a blocking write would have: given up
        } else {
            m_frontWritten += static_cast<std::size_t>(written);
            m_progress.Moved();
            if (m_frontWritten == front.size()) {
                FinishFrontLocked();
            }
        }
        if (m_queue.empty() && m_dropped > 0) {
            const std::uint64_t dropped = m_dropped;
            m_dropped = 0;
            QueueLocked(DroppedNotice(dropped));
        }
    }
    if (moved) {
        m_moved.notify_all();
    }
}

}  // namespace internal
}  // namespace log
}  // namespace ara
