// Test support for ara::log's remote mode: a log collector that decodes what
// a client sends with the log relay daemon's own decoders, and a logging
// child process whose standard error the test reads.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "logrelay/protocol.h"
#include "posix/unique_fd.h"
#include "test_support/forked_child.h"
#include "test_support/relay_messages.h"
#include "test_support/stalled_output.h"
#include "test_support/unix_socket.h"
#include "vantrel/vantrel.h"

namespace remote_test {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
using vantrel::Bytes;
using vantrel::Message_type;

// ara::log's default context on the wire.
constexpr std::uint32_t kDefaultContext = 0xFFFFFFFFu;

// Now in the units of a DLT timestamp (0.1 ms of the monotonic clock).
inline std::uint32_t NowTimestamp() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return vantrel::uptime_from_clock(now);
}

// One message as the daemon's decoders read it.
struct Received {
    Message_type type = Message_type::log_level_changed;
    bool wellFormed = false;
    std::string appId;
    std::string description;
    std::string contextId;
    std::uint8_t level = 0;
    std::uint32_t context = 0;
    std::uint32_t record = 0;
    std::uint32_t timestamp = 0;
    std::string text;
};

inline Received Decode(const Bytes& packet) {
    Received r;
    if (packet.empty()) {
        return r;
    }
    r.type = static_cast<Message_type>(packet[0]);
    r.wellFormed = test_support::WellFormed(packet);
    const std::size_t n = packet.size();
    switch (r.type) {
        case Message_type::register_app: {
            auto record = vantrel::make_record<vantrel::Register_app_record>(r.type);
            if (vantrel::decode_register_app(packet, n, record)) {
                r.appId = record.app_id;
                r.description = record.app_description;
            }
            break;
        }
        case Message_type::register_context_ll_ts: {
            auto record = vantrel::make_record<vantrel::Register_context_ll_ts_record>(r.type);
            if (vantrel::decode_register_context_ll_ts(packet, n, record)) {
                r.level = record.level;
                r.context = record.context_handle;
                r.contextId = record.context_id;
                r.description = record.context_description;
            }
            break;
        }
        case Message_type::log_write_start_tmsp: {
            auto record = vantrel::make_record<vantrel::Log_write_start_tmsp_record>(r.type);
            if (vantrel::decode_log_write_start_tmsp(packet, n, record)) {
                r.level = record.level;
                r.context = record.context_handle;
                r.record = record.record_handle;
                r.timestamp = record.timestamp;
            }
            break;
        }
        case Message_type::log_write_utf8_string: {
            auto record = vantrel::make_record<vantrel::Log_write_utf8_string_record>(r.type);
            if (vantrel::decode_log_write_utf8_string(packet, n, record)) {
                r.record = record.record_handle;
                r.text = record.text;
            }
            break;
        }
        case Message_type::log_write_finish: {
            auto record = vantrel::make_record<vantrel::Log_write_finish_record>(r.type);
            if (vantrel::decode_log_write_finish(packet, n, record)) {
                r.record = record.record_handle;
            }
            break;
        }
        default:
            break;
    }
    return r;
}

// One log message: a start, its text and the finish of the same record.
struct LogRecord {
    std::uint8_t level = 0;
    std::uint32_t context = 0;
    std::uint32_t timestamp = 0;
    std::string text;
};

// The log messages in a series of received messages, in order.
inline std::vector<LogRecord> Records(const std::vector<Received>& messages) {
    std::vector<LogRecord> records;
    std::optional<LogRecord> open;
    for (const Received& m : messages) {
        if (m.type == Message_type::log_write_start_tmsp) {
            open = LogRecord{m.level, m.context, m.timestamp, ""};
        } else if (m.type == Message_type::log_write_utf8_string && open) {
            open->text = m.text;
        } else if (m.type == Message_type::log_write_finish && open) {
            records.push_back(*open);
            open.reset();
        }
    }
    return records;
}

inline bool HasText(const std::vector<LogRecord>& records, const std::string& text) {
    for (const LogRecord& r : records) {
        if (r.text.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// A log collector standing in for the daemon: a sequenced-packet listener at
// a path of the test's, serving one connection at a time.
class FakeCollector {
public:
    explicit FakeCollector(std::string path) : m_path(std::move(path)) { Listen(); }
    ~FakeCollector() { ::unlink(m_path.c_str()); }
    FakeCollector(const FakeCollector&) = delete;
    FakeCollector& operator=(const FakeCollector&) = delete;

    const std::string& path() const { return m_path; }

    // Takes the next connection; false when none came in time.
    bool Accept(milliseconds timeout) {
        pollfd entry{m_listener.get(), POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(timeout.count())) != 1) {
            return false;
        }
        m_peer.reset(::accept4(m_listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        return m_peer.valid();
    }

    // Receives and decodes packets until `done` holds for all received so
    // far, the connection closes, or the timeout passes.
    template <typename Done>
    bool ReceiveUntil(Done done, milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        while (!done(messages)) {
            const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
            pollfd entry{m_peer.get(), POLLIN, 0};
            if (left <= 0 || ::poll(&entry, 1, static_cast<int>(left)) != 1) {
                return false;
            }
            Bytes packet(vantrel::max_message_length + 100);
            const ssize_t n = ::recv(m_peer.get(), packet.data(), packet.size(), 0);
            if (n <= 0) {
                return done(messages);
            }
            packet.resize(static_cast<std::size_t>(n));
            messages.push_back(Decode(packet));
        }
        return true;
    }
    bool ReceiveRecordsUntil(const std::function<bool(const std::vector<LogRecord>&)>& done, milliseconds timeout) {
        return ReceiveUntil([&](const std::vector<Received>& all) { return done(Records(all)); }, timeout);
    }

    // The daemon's report of a context's level.
    bool SendLevel(std::uint8_t level, std::uint32_t context = kDefaultContext) {
        vantrel::Log_level_changed_record record{static_cast<std::uint8_t>(Message_type::log_level_changed), level,
                                                 context};
        Bytes packet;
        vantrel::encode_log_level_changed(record, packet);
        return ::send(m_peer.get(), packet.data(), packet.size(), MSG_NOSIGNAL) == 6;
    }

    // Any packet, as a daemon that misbehaves would send it.
    bool SendPacket(const Bytes& packet) {
        return ::send(m_peer.get(), packet.data(), packet.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(packet.size());
    }

    // Closes the connection (the daemon child ends).
    void Hangup() { m_peer.reset(); }
    // Closes the connection and the listener (the daemon has gone).
    void Stop() {
        m_peer.reset();
        m_listener.reset();
        ::unlink(m_path.c_str());
    }
    void Restart() { Listen(); }

    std::vector<Received> messages;

private:
    void Listen() {
        ::unlink(m_path.c_str());
        m_listener = test_support::ListenSeqpacket(m_path, 5);
        if (!m_listener) {
            throw std::runtime_error("cannot listen at " + m_path);
        }
    }

    std::string m_path;
    posix::UniqueFd m_listener;
    posix::UniqueFd m_peer;
};

// A forked child that logs through ara::log with VANTREL_SOCKET set to the
// collector's path.  Its standard error is read by a thread of the test; it
// can be told to go on (a byte on its command pipe) and can report bytes back.
class LoggingChild {
public:
    // `body` gets the command and report descriptors; the child then ends
    // with exit(0), so the exit-time handlers run.
    LoggingChild(const std::string& socketPath, const std::function<void(int command, int report)>& body) {
        posix::Pipe err;
        if (!posix::MakePipe(err, O_CLOEXEC) || !posix::MakePipe(m_command, O_CLOEXEC) ||
            !posix::MakePipe(m_report, O_CLOEXEC)) {
            throw std::runtime_error("pipe");
        }
        test_support::ForkOptions options;
        options.stderr_fd = err.write.get();
        options.env = {{"VANTREL_SOCKET", socketPath}};
        options.unset_env = {"ARA_LOG_LEVEL"};
        m_child = test_support::ForkedChild(
            [&]() -> int {
                body(m_command.read.get(), m_report.write.get());
                std::exit(0);
            },
            options);
        err.write.reset();
        m_command.read.reset();
        m_report.write.reset();
        m_stderr = std::move(err.read);
        m_reader = std::thread([this] {
            char chunk[65536];
            for (ssize_t n; (n = ::read(m_stderr.get(), chunk, sizeof chunk)) != 0;) {
                if (n > 0) {
                    m_stderrText.append(chunk, static_cast<std::size_t>(n));
                } else if (errno != EINTR) {
                    break;
                }
            }
        });
    }
    ~LoggingChild() {
        if (!m_status) {
            m_child.Kill();
            Finish(milliseconds(5000));
        }
    }
    LoggingChild(const LoggingChild&) = delete;
    LoggingChild& operator=(const LoggingChild&) = delete;

    void Tell() { (void)!::write(m_command.write.get(), "g", 1); }

    // Reads what the child reported so far (up to `size` bytes), waiting up
    // to the timeout for the first.
    Bytes ReadReport(std::size_t size, milliseconds timeout) {
        Bytes bytes;
        const auto deadline = Clock::now() + timeout;
        while (bytes.size() < size) {
            const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
            pollfd entry{m_report.read.get(), POLLIN, 0};
            if (left <= 0 || ::poll(&entry, 1, static_cast<int>(left)) != 1) {
                break;
            }
            std::uint8_t chunk[65536];
            const ssize_t n = ::read(m_report.read.get(), chunk, std::min(sizeof chunk, size - bytes.size()));
            if (n <= 0) {
                break;
            }
            bytes.insert(bytes.end(), chunk, chunk + n);
        }
        return bytes;
    }

    // Waits for the child to end; true when it exited with status 0.  Its
    // standard error is complete afterwards.
    bool Finish(milliseconds timeout) {
        m_status = m_child.WaitForExit(timeout);
        if (!m_status) {
            m_child.Kill();
            m_status = m_child.WaitForExit(milliseconds(0));
        }
        if (m_reader.joinable()) {
            m_reader.join();
        }
        return m_status && m_status->exited && m_status->code == 0;
    }
    const std::string& Stderr() const { return m_stderrText; }

private:
    test_support::ForkedChild m_child;
    posix::Pipe m_command;
    posix::Pipe m_report;
    posix::UniqueFd m_stderr;
    std::thread m_reader;
    std::string m_stderrText;
    std::optional<test_support::ExitStatus> m_status;
};

// In the child: waits for the test's word, at most the timeout; false when
// it did not come.
inline bool WaitForWord(int command, milliseconds timeout = milliseconds(20000)) {
    pollfd entry{command, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(timeout.count())) != 1) {
        return false;
    }
    char byte;
    return ::read(command, &byte, 1) == 1;
}

}  // namespace remote_test
