// Logging interface of the adaptive platform (ara::log), as used by the
// programs of this system.  Every message is written as one line to standard
// error:  "<timestamp> <application id> <level> <text>".
//
// No logging call waits for the reader of standard error: a line that the
// output does not take at once waits in a bounded queue that a thread of
// ara::log writes out; a line that does not fit is dropped and counted, and
// "<n> log messages dropped" follows once the queue has been written out.
// Lines still waiting when the process exits (or at LogStream::Flush) are
// waited for while they leave, per output: until 2 s without progress, and
// no longer than 10 s after the oldest of them began to wait (but 2 s from
// the call in any case).
//
// With log mode kRemote the messages also go to the log collector through the
// vantrel client library (socket: VANTREL_SOCKET, or the library's default),
// never waiting for it; the level it reports for the default context becomes
// the level of both outputs.  In a vantreld child (vantrel::is_daemon_instance
// set before InitLogging) they go into the request queue instead.  See
// platform/ara_log/README.md.
//
// The platform configuration may raise the level given to InitLogging: the
// environment variable ARA_LOG_LEVEL (off, fatal, error, warn, info, debug,
// verbose, or the number 0..6) replaces the default level when it is higher.
#pragma once

#include <cstdint>
#include <string>

namespace ara {
namespace log {

enum class LogLevel : std::uint8_t {
    kOff = 0x00,
    kFatal = 0x01,
    kError = 0x02,
    kWarn = 0x03,
    kInfo = 0x04,
    kDebug = 0x05,
    kVerbose = 0x06,
};

enum class LogMode : std::uint8_t {
    kRemote = 0x01,
    kFile = 0x02,
    kConsole = 0x04,
};

// Registers the process as one logging application.  Only the first call of
// a process takes effect; messages created before it are dropped.
void InitLogging(std::string appId, std::string appDescription, LogLevel appDefLogLevel, LogMode logMode,
                 std::string directoryPath);

// One message of the default context.  Values are appended as they are
// streamed; the message is sent when the stream is destroyed.
class LogStream {
public:
    explicit LogStream(LogLevel level) noexcept;
    LogStream(const LogStream&) = delete;
    LogStream& operator=(const LogStream&) = delete;
    LogStream(LogStream&& other) noexcept;
    LogStream& operator=(LogStream&&) = delete;
    ~LogStream();

    // Sends what the stream holds so far; the stream stays usable.  Then waits
    // until the process's earlier lines have been written out, while they
    // leave (until 2 s without progress, and no longer than 10 s after the
    // oldest began to wait, but 2 s from the call in any case); after a wait
    // that ran out, not at all until the output moves again.
    void Flush() noexcept;

    LogStream& operator<<(bool value) noexcept;
    LogStream& operator<<(std::uint8_t value) noexcept;
    LogStream& operator<<(std::uint16_t value) noexcept;
    LogStream& operator<<(std::uint32_t value) noexcept;
    LogStream& operator<<(std::uint64_t value) noexcept;
    LogStream& operator<<(std::int8_t value) noexcept;
    LogStream& operator<<(std::int16_t value) noexcept;
    LogStream& operator<<(std::int32_t value) noexcept;
    LogStream& operator<<(std::int64_t value) noexcept;
    LogStream& operator<<(float value) noexcept;
    LogStream& operator<<(double value) noexcept;
    LogStream& operator<<(const char* value) noexcept;

private:
    void Append(const char* text, std::size_t length) noexcept;
    void Send() noexcept;

    // A message has a fixed capacity; longer text is cut.
    static constexpr std::size_t kCapacity = 1024;
    LogLevel m_level;
    bool m_enabled;
    std::size_t m_length = 0;
    char m_text[kCapacity];
};

LogStream LogVerbose() noexcept;
LogStream LogDebug() noexcept;
LogStream LogInfo() noexcept;
LogStream LogWarn() noexcept;
LogStream LogError() noexcept;
LogStream LogFatal() noexcept;

}  // namespace log
}  // namespace ara
