// Standard error as an output of ara::log that never blocks its callers.
//
// A line is written at once when standard error takes it without waiting;
// otherwise it waits in a bounded queue that the output thread writes out as
// soon as standard error is writable again.  A line that does not fit the
// queue is dropped and counted; the line "<n> log messages dropped" takes its
// place once the queue has room again (or has been written out).
//
// Standard error is written through a descriptor of its own that does not
// wait (a second open of the same pipe or terminal with O_NONBLOCK, so the
// descriptor 2 that the process shares with others keeps its flags), with
// MSG_DONTWAIT on a socket, and directly on a file.  What descriptor 2 is
// gets looked at again at most once a second (and after a failed write), so
// lines follow a descriptor 2 that was pointed elsewhere within a second.
//
// A reader that has gone never ends the program: a write to a pipe without
// reader fails (the line is dropped) instead of raising SIGPIPE, also while
// SIGPIPE has its default action.
//
// When standard error is the journal (the device and inode in JOURNAL_STREAM
// are those of descriptor 2), each line starts with its syslog priority as
// sd-daemon's convention has it ("<3>" for error), so that the journal files
// it at that priority.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "ara/log/logging.h"
#include "output_progress.h"
#include "posix/unique_fd.h"

namespace ara {
namespace log {
namespace internal {

class StderrOutput {
public:
    using Clock = std::chrono::steady_clock;

    // Queued bytes at most; a line that would exceed it is dropped.
    static constexpr std::size_t kQueueLimit = 256 * 1024;

    // The process's instance; never destroyed.
    static StderrOutput& Instance();

    // What descriptor 2 is gets looked at again after this long.
    static constexpr auto kFollowInterval = std::chrono::seconds(1);

    // The stream of the journal, from JOURNAL_STREAM ("<device>:<inode>");
    // set once, before the first line.
    void SetJournalStream(const char* value) noexcept;

    // Formats one message as a line and writes it or queues it; never waits
    // for the reader.
    void Write(LogLevel level, const char* text, std::size_t length) noexcept;

    // For the output thread: the descriptor to wait on for POLLOUT, or -1
    // when nothing waits to be written.
    int PendingDescriptor() noexcept;
    // For the output thread: writes what standard error takes now.
    void Drain() noexcept;

    // Waits until every line accepted before the call has been written, as
    // long as lines leave: until nothing has left for `stall`, or lines have
    // waited for `limit` (OutputProgress::Wait); after a wait that ran out, not at all until the output has
    // moved again.
    void WaitWritten(Clock::duration stall, Clock::duration limit) noexcept;

    // In a child after fork: the parent writes its own queued lines.
    void ResetInChild() noexcept;

    std::mutex& Mutex() { return m_mutex; }

private:
    enum class Method { kUnknown, kOwnDescriptor, kSendDontWait, kPollThenWrite, kPlainWrite };

    StderrOutput() = default;

    // Bytes written at once (0 when it would wait), -1 on another failure.
    ssize_t TryWriteLocked(const char* data, std::size_t length) noexcept;
    ssize_t WriteOnceLocked(const char* data, std::size_t length) noexcept;
    // Looks at descriptor 2 when that is due; false when there is none.
    bool FollowIfDueLocked() noexcept;
    bool FollowDescriptorLocked() noexcept;
    int DescriptorLocked() const noexcept;
    void DrainLocked() noexcept;
    void FinishFrontLocked() noexcept;

    // Queues a line, after the count of the lines dropped before it.
    void QueueLocked(std::string line);

    std::mutex m_mutex;
    std::condition_variable m_moved;
    std::deque<std::string> m_queue;
    std::size_t m_frontWritten = 0;  // bytes of the first queued line already written
    std::size_t m_queuedBytes = 0;
    std::uint64_t m_dropped = 0;
    OutputProgress m_progress;

    // What descriptor 2 is, and how it is written.
    Method m_method = Method::kUnknown;
    dev_t m_device = 0;
    ino_t m_inode = 0;
    posix::UniqueFd m_own;
    Clock::time_point m_nextFollow;
    bool m_pipe = false;          // a write may raise SIGPIPE
    bool m_guardPipe = false;     // ... and SIGPIPE would end the program
    bool m_journal = false;       // descriptor 2 is the journal's stream
    bool m_journalKnown = false;  // JOURNAL_STREAM was set and read
    dev_t m_journalDevice = 0;
    ino_t m_journalInode = 0;
};

}  // namespace internal
}  // namespace log
}  // namespace ara
