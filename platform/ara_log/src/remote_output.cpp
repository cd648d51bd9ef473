#include "remote_output.h"

#include <poll.h>

#include <cerrno>
#include <ctime>
#include <utility>

#include "format.h"
#include "output_thread.h"

namespace ara {
namespace log {
namespace internal {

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
    bool connected = false;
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
        m_mode = Mode::kSocket;
        m_client->set_level_callback([levelChanged](std::uint32_t context, std::uint8_t newLevel) {
            if (context == kContextHandle && newLevel <= vantrel::max_level) {
                levelChanged(newLevel);
            }
        });
        connected = ConnectIfDueLocked();
    } catch (const std::exception&) {
        return;  // no memory: standard error alone
    }
    if (connected) {
        WakeOutputThread();  // it receives the daemon's level changes
    }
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
        if (!m_client->is_connected()) {
            if (!ConnectIfDueLocked()) {
                return;  // standard error alone
            }
            wake = true;  // the output thread receives the level changes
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
        // Also when the daemon has just gone: the thread then waits for the
        // next attempt instead of on the closed connection.
        wake = wake || PendingLocked() || !m_client->is_connected();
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

bool RemoteOutput::ConnectIfDueLocked() noexcept {
    if (m_client->is_connected()) {
        return true;
    }
    const Clock::time_point now = Clock::now();
    if (m_attempted && now - m_lastAttempt < kConnectInterval) {
        return false;
    }
    m_attempted = true;
    m_lastAttempt = now;
    if (!m_client->connect()) {
        return false;
    }
    // A new connection is a new application for the daemon.
    if (!m_client->register_app(m_appId, m_description) ||
        !m_client->register_context_ll_ts(m_context, kContextId, kContextDescription, m_level())) {
        CloseLocked();
        return false;
    }
    return true;
}

void RemoteOutput::CloseLocked() noexcept {
    m_client->close();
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
    for (;;) {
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
        while (m_next < m_current.size()) {
            if (!m_client->send(m_current[m_next])) {
                if (errno != EAGAIN && errno != EWOULDBLOCK) {
                    CloseLocked();  // the daemon has gone
                } else if (moved) {
                    m_moved.notify_all();
                }
                return;
            }
            ++m_next;
            m_progress.Moved();
            moved = true;
        }
        m_progress.Finished();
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
    if (m_client->is_connected()) {
        request.fd = m_client->descriptor();
        request.events = static_cast<short>(POLLIN | (PendingLocked() ? POLLOUT : 0));
        return request;
    }
    const auto wait =
        std::chrono::duration_cast<std::chrono::milliseconds>(m_lastAttempt + kConnectInterval - Clock::now()).count();
    request.timeoutMs = wait > 0 ? static_cast<int>(wait) : 0;
    return request;
}

void RemoteOutput::Service(short revents) noexcept {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_mode != Mode::kSocket) {
        return;
    }
    if (!m_client->is_connected()) {
        ConnectIfDueLocked();
        return;
    }
    if ((revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0 && m_client->poll_incoming(0) < 0) {
        CloseLocked();
        return;
    }
    if (PendingLocked()) {
        PumpLocked();
    }
}

void RemoteOutput::WaitWritten(Clock::time_point deadline) noexcept {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_mode != Mode::kSocket) {
        return;
    }
    m_progress.Wait(lock, m_moved, deadline, [this] {
        if (m_client->is_connected()) {
            PumpLocked();
        }
    });
}

void RemoteOutput::ResetInChild() noexcept {
    if (m_client) {
        m_client->close();  // the parent's connection: only this copy is closed
    }
    m_queue.clear();
    m_current.clear();
    m_next = 0;
    m_dropped = 0;
    m_attempted = false;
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
