// The log collector as an output of ara::log (log mode remote): the messages
// go through the vantrel client library to the log relay daemon vantreld and
// on into DLT, as one DLT application with one context, the default context.
//
// - At InitLogging the process connects without waiting; when the daemon is
//   not there, messages go to standard error alone.  Later attempts are the
//   output thread's, never a logging call's: as soon as the socket is made
//   (a watch on its directory, so nothing wakes while there is none), at
//   most once per second, and while the socket is there but refuses, again
//   after 1 s, 2 s, 4 s ... up to kMaxConnectInterval.
// - Each connection starts with register_app and register_context_ll_ts
//   (context handle kContextHandle, id kContextId, the current level); each
//   message is log_write_start_tmsp (its level and its time in 0.1 ms of the
//   monotonic clock), log_write_utf8_string (its text), log_write_finish,
//   sent as three packets with one system call.
// - Nothing waits for the daemon: messages that the connection does not take
//   at once wait in a queue of kQueueLimit messages that the output thread
//   sends on; beyond it they are dropped and counted, and a warning message
//   "<n> log messages dropped" takes their place once the queue has room
//   again.  A closed connection is given up with what waits for it; standard
//   error goes on.
// - The level of the default context that the daemon reports
//   (log_level_changed, e.g. after dlt-control) becomes the level that
//   ara::log filters with, for both outputs.  The output thread reads what
//   the daemon sends in batches of at most kIncomingBatch packets, without
//   holding what the logging calls need, and after a full batch rests
//   kIncomingPause before it reads again: a daemon that sends without pause
//   is held back by its own connection, not served at the cost of the
//   program.  A packet that is not a level change of 0 to 6 is dropped and
//   counted; the first is reported once ("Invalid message from the log
//   daemon dropped, the ones that follow are counted"), and the count of a
//   connection that had any when it ends ("<n> invalid messages from the log
//   daemon dropped").
// - In a daemon child (vantrel::is_daemon_instance(true) before InitLogging)
//   there is no connection: the messages go into the process's request queue
//   (vantrel::requests_buffer_instance()), which the child drains once before
//   it serves its client.  The queue is bounded the same way.  Its default
//   context has a handle of its own (kDaemonContextHandle), so that the
//   level the child reports for it never reaches an ara::log client as the
//   level of that client's default context.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ara/log/logging.h"
#include "output_progress.h"
#include "path_watch.h"
#include "vantrel/vantrel.h"

namespace ara {
namespace log {
namespace internal {

class RemoteOutput {
public:
    using Clock = std::chrono::steady_clock;
    using LevelSource = std::uint8_t (*)();
    using LevelSink = void (*)(std::uint8_t level);

    // Messages waiting for the connection (or in the request queue) at most.
    static constexpr std::size_t kQueueLimit = 256;
    // Connection attempts: at most one per kConnectInterval; while the
    // socket is there but refuses, the interval doubles up to the maximum.
    static constexpr auto kConnectInterval = std::chrono::seconds(1);
    static constexpr auto kMaxConnectInterval = std::chrono::seconds(64);
    // What the daemon sends is read in batches of at most this many packets,
    // with a rest after a full one.
    static constexpr int kIncomingBatch = 32;
    static constexpr auto kIncomingPause = std::chrono::milliseconds(10);
    // The default context on the wire.  The handles lie at the top of their
    // range, away from those a daemon child's own client picks; a daemon
    // child's own context is not at a client's default context either.
    static constexpr std::uint32_t kContextHandle = 0xFFFFFFFFu;
    static constexpr std::uint32_t kDaemonContextHandle = 0xFFFFFFFEu;
    static constexpr std::uint32_t kRecordHandle = 0xFFFFFFFFu;
    static constexpr const char* kContextId = "DFLT";
    static constexpr const char* kContextDescription = "default context";

    // The process's instance; never destroyed.
    static RemoteOutput& Instance();

    // Registers the application (once, from InitLogging).  `level` gives the
    // level to register the context with; `levelChanged` receives the
    // daemon's level changes.
    void Start(const std::string& appId, const std::string& description, LevelSource level,
               LevelSink levelChanged) noexcept;

    // Passes one message on; never waits.
    void Send(LogLevel level, std::uint32_t timestamp, const char* text, std::size_t length) noexcept;

    // For the output thread: the descriptor and events to wait for (fd -1:
    // none), and how long at most (-1: no limit) before Service is due.
    struct PollRequest {
        int fd = -1;
        short events = 0;
        int timeoutMs = -1;
        bool connection = false;  // fd is the connection (otherwise the watch)
    };
    PollRequest Prepare() noexcept;
    // For the output thread, with what Prepare asked for and what poll
    // returned for it: connects when due, reads a batch of what the daemon
    // sent, sends what waits.
    void Service(const PollRequest& request, short revents) noexcept;

    // Waits until every message accepted before the call has been sent, as
    // long as sending moves: until nothing has left for `stall`, or messages
    // have waited for `limit` (OutputProgress::Wait); after a wait that ran
    // out, not at all until sending moves again.
    void WaitWritten(Clock::duration stall, Clock::duration limit) noexcept;

    // In a child after fork: the connection belongs to the parent.
    void ResetInChild() noexcept;

    std::mutex& Mutex() { return m_mutex; }

    // The three messages of one log message on a context.
    static std::vector<vantrel::Bytes> Encode(std::uint32_t context, LogLevel level, std::uint32_t timestamp,
                                              const std::string& text);

private:
    enum class Mode { kOff, kSocket, kQueue };
    struct Message {
        LogLevel level;
        std::uint32_t timestamp;
        std::string text;
    };
    // What the output thread reports once it has let go of the lock.
    struct Notes {
        bool firstInvalid = false;
        std::uint64_t invalidOfClosed = 0;
    };

    RemoteOutput() = default;

    // One connection attempt; the next one is scheduled when it fails.
    bool AttemptLocked(Clock::time_point now) noexcept;
    bool ConnectLocked() noexcept;
    // The output thread's: closes the connection and schedules the next
    // attempt.
    void CloseLocked(Clock::time_point now, Notes& notes) noexcept;
    // Gives up what waits for a connection that failed; the output thread
    // closes it.
    void FailLocked() noexcept;
    void GiveUpQueueLocked() noexcept;
    // Sends what the connection takes now.
    void PumpLocked() noexcept;
    bool PendingLocked() const noexcept { return m_next < m_current.size() || !m_queue.empty(); }
    bool ConnectedLocked() const noexcept { return m_client->is_connected() && !m_failed; }
    void QueueInRequestsBufferLocked(const Message& message) noexcept;
    // The count of the messages dropped so far, queued as a warning of its
    // own; the count starts again.
    void QueueDroppedNoticeLocked(std::uint32_t timestamp);
    // Receives what the daemon sent, at most one batch; on the output thread,
    // without the lock.  False when the connection has gone.
    bool ReceiveBatch(bool& full) noexcept;
    static void Report(const Notes& notes) noexcept;

    std::mutex m_mutex;
    std::condition_variable m_moved;
    Mode m_mode = Mode::kOff;
    std::string m_appId;
    std::string m_description;
    LevelSource m_level = nullptr;
    std::unique_ptr<vantrel::Client> m_client;
    std::uint32_t m_context = kContextHandle;

    // Connecting (the output thread's, after the first attempt).
    bool m_failed = false;  // a send failed: the connection is to be closed
    bool m_attempted = false;
    Clock::time_point m_lastAttempt;
    bool m_attemptScheduled = false;  // otherwise the watch says when
    Clock::time_point m_nextAttempt;
    Clock::duration m_connectInterval = kConnectInterval;
    PathWatch m_watch;

    // Receiving (the output thread's).
    Clock::time_point m_readableAgain;
    std::atomic<std::uint64_t> m_invalid{0};  // of the current connection
    std::atomic<bool> m_invalidSaid{false};

    std::deque<Message> m_queue;
    std::vector<vantrel::Bytes> m_current;  // the packets of the message being sent
    std::size_t m_next = 0;                 // the next of them to send
    std::uint64_t m_dropped = 0;
    OutputProgress m_progress;
};

// Now on the monotonic clock in 0.1 ms, as DLT stamps its records.
std::uint32_t DltTimestamp() noexcept;

}  // namespace internal
}  // namespace log
}  // namespace ara
