#include "remote_output.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <string>
#include <utility>

#include "format.h"
#include "output_thread.h"

namespace ara {
namespace log {
namespace internal {
namespace {

int MillisecondsUntil(RemoteOutput::Clock::time_point at, RemoteOutput::Clock::time_point now) {
    if (at <= now) {
        return 0;
    }
    // Rounded up, so that the wait does not end just before the time.
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(at - now + std::chrono::microseconds(999));
    return static_cast<int>(std::min<std::chrono::milliseconds::rep>(wait.count(), 24 * 3600 * 1000));
}

}  // namespace

RemoteOutput& RemoteOutput::Instance() {
    // Never destroyed: threads may log while the process exits.
    static RemoteOutput* const instance = new RemoteOutput;
    return *instance;
}

std::vector<vantrel::Bytes> RemoteOutput::Encode(std::uint32_t context, LogLevel level, std::uint32_t timestamp,
                                                 const std::string& text) {
    return {vantrel::encode::log_write_start_tmsp(context, kRecordHandle, static_cast<std::uint8_t>(level), timestamp),
            vantrel::encode::log_write_utf8_string(kRecordHandle, text),
            vantrel::encode::log_write_finish(kRecordHandle)};
}

void RemoteOutput::Start(const std::string& appId, const std::string& description, LevelSource level,
                         LevelSink levelChanged) noexcept {
    try {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_mode != Mode::kOff) {
            return;
        }
        m_appId = appId;
        m_description = description;
        m_level = level;
        m_client = std::make_unique<vantrel::Client>(vantrel::socket_path_from_environment(),
                                                     vantrel::Client::Mode::nonblocking);
        if (vantrel::is_daemon_instance()) {
            // A daemon child: the child's own drain carries the messages out.
            m_mode = Mode::kQueue;
            m_context = kDaemonContextHandle;
            m_client->register_app(m_appId, m_description);
            m_client->register_context_ll_ts(m_context, kContextId, kContextDescription, m_level());
            return;
        }
        // Both run on the output thread while it receives.
        m_client->set_level_callback([this, levelChanged](std::uint32_t context, std::uint8_t newLevel) {
            if (newLevel > vantrel::max_level) {
                m_invalid.fetch_add(1);
            } else if (context == kContextHandle) {
                levelChanged(newLevel);
            }
        });
        m_client->set_output_callback([this](const vantrel::Bytes&) { m_invalid.fetch_add(1); });
        m_mode = Mode::kSocket;
        // The one attempt of a caller: messages logged from now on reach a
        // daemon that is there.
        AttemptLocked(Clock::now());
    } catch (const std::exception&) {
        return;  // no memory: standard error alone
    }
    // It connects from now on, and receives the daemon's level changes.
    WakeOutputThread();
}

void RemoteOutput::Send(LogLevel level, std::uint32_t timestamp, const char* text, std::size_t length) noexcept {
    bool wake = false;
    try {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_mode == Mode::kQueue) {
            QueueInRequestsBufferLocked(Message{level, timestamp, std::string(text, length)});
            return;
        }
        if (m_mode != Mode::kSocket) {
            return;
        }
        if (!ConnectedLocked()) {
            // Standard error alone; connecting is the output thread's (in a
            // child after fork it has yet to be started).
            StartOutputThread();
            return;
        }
        const std::size_t room = m_dropped > 0 ? 2 : 1;  // the count of the dropped ones first
        if (m_queue.size() + room > kQueueLimit) {
            ++m_dropped;
        } else {
            if (m_dropped > 0) {
                QueueDroppedNoticeLocked(timestamp);
            }
            m_queue.push_back(Message{level, timestamp, std::string(text, length)});
            m_progress.Accepted();
            PumpLocked();
        }
        // Also when the daemon has just gone: the thread closes the
        // connection and waits for the next attempt.
        wake = PendingLocked() || m_failed;
    } catch (const std::exception&) {
        return;  // no memory: this message is not sent
    }
    if (wake) {
        WakeOutputThread();
    }
}

void RemoteOutput::QueueInRequestsBufferLocked(const Message& message) noexcept {
    vantrel::Requests_buffer& buffer = vantrel::requests_buffer_instance();
    // The registration, then three per message.
    constexpr std::size_t kLimit = 2 + 3 * kQueueLimit;
    const std::size_t room = m_dropped > 0 ? 6 : 3;
    if (buffer.size() + room > kLimit) {
        ++m_dropped;
        return;
    }
    if (m_dropped > 0) {
        for (const vantrel::Bytes& packet :
             Encode(m_context, LogLevel::kWarn, message.timestamp, DroppedText(m_dropped))) {
            m_client->send(packet);
        }
        m_dropped = 0;
    }
    for (const vantrel::Bytes& packet : Encode(m_context, message.level, message.timestamp, message.text)) {
        m_client->send(packet);
    }
}

void RemoteOutput::QueueDroppedNoticeLocked(std::uint32_t timestamp) {
    m_queue.push_back(Message{LogLevel::kWarn, timestamp, DroppedText(m_dropped)});
    m_progress.Accepted();
    m_dropped = 0;
}

bool RemoteOutput::AttemptLocked(Clock::time_point now) noexcept {
    m_attempted = true;
    m_lastAttempt = now;
    m_attemptScheduled = false;
    // Watched before the attempt, so that a socket made right after a failed
    // one is not missed.
    const bool watching = m_watch.Arm(m_client->socket_path());
    if (ConnectLocked()) {
        m_watch.Close();  // not needed while connected
        m_connectInterval = kConnectInterval;
        m_readableAgain = Clock::time_point();
        return true;
    }
    if (errno == ENOENT && watching) {
        return false;  // the watch says when the socket is made
    }
    // There but refusing (or not to be watched): tried again later and later.
    m_attemptScheduled = true;
    m_nextAttempt = now + m_connectInterval;
    m_connectInterval = std::min<Clock::duration>(2 * m_connectInterval, kMaxConnectInterval);
    return false;
}

bool RemoteOutput::ConnectLocked() noexcept {
    if (!m_client->connect()) {
        return false;
    }
    // A new connection is a new application for the daemon.
    const vantrel::Bytes registration[] = {
        vantrel::encode::register_app(m_appId, m_description),
        vantrel::encode::register_context_ll_ts(m_context, kContextId, kContextDescription, m_level())};
    if (m_client->send_batch(registration, 2) != 2) {
        const int error = errno;
        m_client->close();
        errno = error == 0 ? EAGAIN : error;
        return false;
    }
    return true;
}

void RemoteOutput::CloseLocked(Clock::time_point now, Notes& notes) noexcept {
    m_client->close();
    m_failed = false;
    GiveUpQueueLocked();
    notes.invalidOfClosed = m_invalid.exchange(0);
    // Again at most once per interval.
    m_connectInterval = kConnectInterval;
    m_attemptScheduled = true;
    m_nextAttempt = std::max(now, m_lastAttempt + kConnectInterval);
}

void RemoteOutput::FailLocked() noexcept {
    m_failed = true;
    GiveUpQueueLocked();
}

void RemoteOutput::GiveUpQueueLocked() noexcept {
    // What waited for this connection is given up; standard error has it.
    m_queue.clear();
    m_current.clear();
    m_next = 0;
    m_dropped = 0;
    m_progress.FinishAll();
    m_moved.notify_all();
}

void RemoteOutput::PumpLocked() noexcept {
    bool moved = false;
    while (ConnectedLocked()) {
        if (m_next >= m_current.size()) {
            if (m_queue.empty() && m_dropped > 0) {
                QueueDroppedNoticeLocked(DltTimestamp());
            }
            if (m_queue.empty()) {
                break;
            }
            const Message& message = m_queue.front();
            m_current = Encode(m_context, message.level, message.timestamp, message.text);
            m_next = 0;
            m_queue.pop_front();
        }
        const int sent = m_client->send_batch(m_current.data() + m_next, m_current.size() - m_next);
        if (sent < 0) {
            // EWOULDBLOCK is EAGAIN on Linux
            if (errno != EAGAIN) {
                FailLocked();  // the daemon has gone
            }
            break;
        }
        m_next += static_cast<std::size_t>(sent);
        m_progress.Moved();
        moved = true;
        if (m_next >= m_current.size()) {
            m_progress.Finished();
        }
    }
    if (moved) {
        m_moved.notify_all();
    }
}

RemoteOutput::PollRequest RemoteOutput::Prepare() noexcept {
    std::lock_guard<std::mutex> lock(m_mutex);
    PollRequest request;
    if (m_mode != Mode::kSocket) {
        return request;
    }
    const Clock::time_point now = Clock::now();
    if (m_failed) {
        request.timeoutMs = 0;  // closed at once
        return request;
    }
    if (m_client->is_connected()) {
        const bool readable = now >= m_readableAgain;
        request.events = static_cast<short>((readable ? POLLIN : 0) | (PendingLocked() ? POLLOUT : 0));
        if (request.events != 0) {
            request.fd = m_client->descriptor();
            request.connection = true;
        }
        if (!readable) {
            request.timeoutMs = MillisecondsUntil(m_readableAgain, now);
        }
        return request;
    }
    request.fd = m_watch.descriptor();
    request.events = POLLIN;
    if (m_attemptScheduled || !m_attempted) {
        request.timeoutMs = m_attempted ? MillisecondsUntil(m_nextAttempt, now) : 0;
    }
    return request;
}

void RemoteOutput::Service(const PollRequest& request, short revents) noexcept {
    Notes notes;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_mode != Mode::kSocket) {
            return;
        }
        Clock::time_point now = Clock::now();
        if (m_failed) {
            CloseLocked(now, notes);
        } else if (!m_client->is_connected()) {
            if (!request.connection && request.fd >= 0 && (revents & POLLIN) != 0 && m_watch.Changed()) {
                // Something was made on the way to the socket.
                m_connectInterval = kConnectInterval;
                m_attemptScheduled = true;
                m_nextAttempt = m_attempted ? std::max(now, m_lastAttempt + kConnectInterval) : now;
            }
            if (!m_attempted || (m_attemptScheduled && now >= m_nextAttempt)) {
                AttemptLocked(now);
            }
        } else if (request.connection && (revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0) {
            // Only this thread closes the connection, so it stays while the
            // lock is let go for the receiving.
            lock.unlock();
            const std::uint64_t invalidBefore = m_invalid.load();
            bool full = false;
            const bool open = ReceiveBatch(full);
            notes.firstInvalid = m_invalid.load() > invalidBefore && !m_invalidSaid.exchange(true);
            lock.lock();
            now = Clock::now();
            if (!open) {
                CloseLocked(now, notes);
            } else if (full) {
                m_readableAgain = now + kIncomingPause;
            }
        }
        if (m_failed) {
            CloseLocked(now, notes);
        } else if (ConnectedLocked() && PendingLocked()) {
            PumpLocked();
        }
    }
    Report(notes);
}

bool RemoteOutput::ReceiveBatch(bool& full) noexcept {
    try {
        const int handled = m_client->poll_incoming(0, kIncomingBatch);
        full = handled >= kIncomingBatch;
        return handled >= 0;
    } catch (const std::exception&) {
        return true;  // no memory for the packet: read again later
    }
}

void RemoteOutput::Report(const Notes& notes) noexcept {
    if (notes.firstInvalid) {
        LogStream(LogLevel::kWarn) << "Invalid message from the log daemon dropped, the ones that follow are counted";
    }
    if (notes.invalidOfClosed > 0) {
        LogStream(LogLevel::kWarn) << notes.invalidOfClosed << " invalid messages from the log daemon dropped";
    }
}

void RemoteOutput::WaitWritten(Clock::duration stall, Clock::duration limit) noexcept {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_mode != Mode::kSocket) {
        return;
    }
    m_progress.Wait(lock, m_moved, stall, limit, [this] { PumpLocked(); });
}

void RemoteOutput::ResetInChild() noexcept {
    if (m_client) {
        m_client->close();  // the parent's connection: only this copy is closed
    }
    m_watch.ResetInChild();
    m_failed = false;
    m_attempted = false;  // the child's output thread connects at once
    m_attemptScheduled = false;
    m_connectInterval = kConnectInterval;
    m_readableAgain = Clock::time_point();
    m_invalid.store(0);
    m_invalidSaid.store(false);
    m_queue.clear();
    m_current.clear();
    m_next = 0;
    m_dropped = 0;
    m_progress.Reset();
}

std::uint32_t DltTimestamp() noexcept {
    timespec now{};
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
        return 0;
    }
    return vantrel::uptime_from_clock(now);
}

}  // namespace internal
}  // namespace log
}  // namespace ara
