#include "stderr_output.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <new>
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

namespace {

// The coarse monotonic clock: read without a system call, and fine enough
// for looking at descriptor 2 once a second.
StderrOutput::Clock::time_point CoarseNow() noexcept {
    timespec now{};
    if (clock_gettime(CLOCK_MONOTONIC_COARSE, &now) != 0) {
        return StderrOutput::Clock::now();
    }
    return StderrOutput::Clock::time_point(std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec));
}

// Whether SIGPIPE would end the process (its default action).
bool SigpipeEndsTheProcess() noexcept {
    struct sigaction action {};
    return ::sigaction(SIGPIPE, nullptr, &action) == 0 && (action.sa_flags & SA_SIGINFO) == 0 &&
           action.sa_handler == SIG_DFL;
}

// Writes with SIGPIPE held back on this thread: a reader that has gone
// makes the write fail with EPIPE; the signal it raised for this thread is
// taken back, unless the thread held SIGPIPE back itself.
ssize_t WriteWithoutSigpipe(int fd, const char* data, std::size_t length) noexcept {
    sigset_t pipeSignal;
    sigset_t previous;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    if (::pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous) != 0) {
        return ::write(fd, data, length);
    }
    const ssize_t written = ::write(fd, data, length);
    const int error = errno;
    if (written < 0 && error == EPIPE && sigismember(&previous, SIGPIPE) == 0) {
        const timespec none{};
        while (::sigtimedwait(&pipeSignal, nullptr, &none) < 0 && errno == EINTR) {
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = error;
    return written;
}

}  // namespace

void StderrOutput::SetJournalStream(const char* value) noexcept {
    std::lock_guard<std::mutex> lock(m_mutex);
    unsigned long long device = 0;
    unsigned long long inode = 0;
    char end = 0;
    m_journalKnown = value != nullptr && std::sscanf(value, "%llu:%llu%c", &device, &inode, &end) == 2;
    m_journalDevice = static_cast<dev_t>(device);
    m_journalInode = static_cast<ino_t>(inode);
    m_method = Method::kUnknown;  // looked at again with the next line
}

void StderrOutput::Write(LogLevel level, const char* text, std::size_t length) noexcept {
    try {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!FollowIfDueLocked()) {
            return;  // no standard error: failed as a write would have
        }
        std::string line = FormatLine(level, text, length, m_journal);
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
    } catch (const std::bad_alloc&) {
        return;  // no memory for the line: dropped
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
        notice = DroppedNotice(m_dropped, m_journal);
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

void StderrOutput::WaitWritten(Clock::duration stall, Clock::duration limit) noexcept {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_progress.Wait(lock, m_moved, stall, limit, [this] { DrainLocked(); });
}

void StderrOutput::ResetInChild() noexcept {
    m_queue.clear();
    m_frontWritten = 0;
    m_queuedBytes = 0;
    m_dropped = 0;
    m_progress.Reset();
}

bool StderrOutput::FollowIfDueLocked() noexcept {
    const Clock::time_point now = CoarseNow();
    if (m_method != Method::kUnknown && now < m_nextFollow) {
        return true;
    }
    m_nextFollow = now + kFollowInterval;
    return FollowDescriptorLocked();
}

bool StderrOutput::FollowDescriptorLocked() noexcept {
    struct stat status {};
    if (::fstat(STDERR_FILENO, &status) != 0) {
        m_method = Method::kUnknown;
        m_own.reset();
        return false;
    }
    // Looked at each time: the program may set its own action meanwhile.
    m_guardPipe = m_pipe && SigpipeEndsTheProcess();
    if (m_method != Method::kUnknown && status.st_dev == m_device && status.st_ino == m_inode) {
        return true;
    }
    m_device = status.st_dev;
    m_inode = status.st_ino;
    m_journal = m_journalKnown && status.st_dev == m_journalDevice && status.st_ino == m_journalInode;
    m_pipe = S_ISFIFO(status.st_mode);
    m_guardPipe = m_pipe && SigpipeEndsTheProcess();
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
    const ssize_t written = WriteOnceLocked(data, length);
    if (written < 0) {
        m_nextFollow = Clock::time_point();  // looked at again with the next line
    }
    return written;
}

ssize_t StderrOutput::WriteOnceLocked(const char* data, std::size_t length) noexcept {
    if (m_method == Method::kUnknown && !FollowDescriptorLocked()) {
        return -1;
    }
    for (;;) {
        ssize_t written = -1;
        switch (m_method) {
            case Method::kOwnDescriptor:
                written =
                    m_guardPipe ? WriteWithoutSigpipe(m_own.get(), data, length) : ::write(m_own.get(), data, length);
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
                const std::size_t size = std::min<std::size_t>(length, PIPE_BUF);
                written =
                    m_guardPipe ? WriteWithoutSigpipe(STDERR_FILENO, data, size) : ::write(STDERR_FILENO, data, size);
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
        return errno == EAGAIN ? 0 : -1;  // EWOULDBLOCK is EAGAIN on Linux
    }
}

void StderrOutput::FinishFrontLocked() noexcept {
    m_queuedBytes -= m_queue.front().size();
    m_queue.pop_front();
    m_frontWritten = 0;
    m_progress.Finished();
}

void StderrOutput::DrainLocked() noexcept {
    if (!m_queue.empty()) {
        FollowIfDueLocked();
    }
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
            QueueLocked(DroppedNotice(dropped, m_journal));
        }
    }
    if (moved) {
        m_moved.notify_all();
    }
}

}  // namespace internal
}  // namespace log
}  // namespace ara
