#include "ara/log/logging.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "format.h"
#include "output_thread.h"
#include "remote_output.h"
#include "stderr_output.h"

namespace ara {
namespace log {
namespace {

// The registration lives in plain static storage that is never destroyed, so
// that messages written while the process exits (from any thread) stay safe.
constexpr int kNotRegistered = -1;
std::atomic<int> g_threshold{kNotRegistered};
char g_app_id[5] = {};
std::once_flag g_registration;

const char* LevelName(LogLevel level) noexcept {
    switch (level) {
        case LogLevel::kFatal:
            return "fatal";
        case LogLevel::kError:
            return "error";
        case LogLevel::kWarn:
            return "warn";
        case LogLevel::kInfo:
            return "info";
        case LogLevel::kDebug:
            return "debug";
        case LogLevel::kVerbose:
            return "verbose";
        case LogLevel::kOff:
            break;
    }
    return "off";
}

// The syslog priority of a level as the journal reads it at the start of a
// line (sd-daemon's SD_CRIT .. SD_DEBUG).
const char* JournalPriority(LogLevel level) noexcept {
    switch (level) {
        case LogLevel::kFatal:
            return "<2>";
        case LogLevel::kError:
            return "<3>";
        case LogLevel::kWarn:
            return "<4>";
        case LogLevel::kInfo:
            return "<6>";
        case LogLevel::kDebug:
        case LogLevel::kVerbose:
        case LogLevel::kOff:
            break;
    }
    return "<7>";
}

// Reads ARA_LOG_LEVEL; returns -1 when it is unset or not understood.
int ConfiguredLevel() noexcept {
    const char* value = std::getenv("ARA_LOG_LEVEL");
    if (value == nullptr || *value == '\0') {
        return -1;
    }
    if (value[0] >= '0' && value[0] <= '6' && value[1] == '\0') {
        return value[0] - '0';
    }
    for (int level = 0; level <= 6; ++level) {
        if (std::strcmp(value, LevelName(static_cast<LogLevel>(level))) == 0) {
            return level;
        }
    }
    return -1;
}

// Lines still waiting at exit, or at a Flush, are waited for while they
// leave: until an output has taken none for kFlushStall, and no longer than
// kFlushLimit after the oldest began to wait (but kFlushStall from the
// flush in any case).  So a slow reader whose backlog drains within
// kFlushLimit gets them all, and a stalled one holds the exit up for
// kFlushStall per output.
constexpr auto kFlushStall = std::chrono::seconds(2);
constexpr auto kFlushLimit = std::chrono::seconds(10);

std::atomic<bool> g_remote{false};

void WaitForOutput() noexcept {
    internal::StderrOutput::Instance().WaitWritten(kFlushStall, kFlushLimit);
    if (g_remote.load()) {
        internal::RemoteOutput::Instance().WaitWritten(kFlushStall, kFlushLimit);
    }
}

// The level that filters both outputs, as the log collector knows it.
std::uint8_t CurrentLevel() { return static_cast<std::uint8_t>(std::max(0, g_threshold.load())); }

// The log collector's level for the default context (e.g. set with
// dlt-control) replaces the level.
void CollectorChangedLevel(std::uint8_t level) { g_threshold.store(level); }

}  // namespace

void InitLogging(std::string appId, std::string appDescription, LogLevel appDefLogLevel, LogMode logMode,
                 std::string /*directoryPath*/) {  // NOLINT(performance-unnecessary-value-param): ara::log's signature
    std::call_once(g_registration, [&] {
        const std::size_t n = std::min<std::size_t>(appId.size(), 4);
        std::memcpy(g_app_id, appId.data(), n);
        g_app_id[n] = '\0';
        // Read before the first line: under systemd, standard error may be
        // the journal's stream.
        internal::StderrOutput::Instance().SetJournalStream(std::getenv("JOURNAL_STREAM"));
        g_threshold.store(std::max(static_cast<int>(appDefLogLevel), ConfiguredLevel()));
        internal::InstallForkHandlers();
        // Lines still waiting when the process ends leave once the reader
        // reads, within the flush time-out.
        std::atexit(WaitForOutput);
        if ((static_cast<std::uint8_t>(logMode) & static_cast<std::uint8_t>(LogMode::kRemote)) != 0) {
            g_remote.store(true);
            internal::RemoteOutput::Instance().Start(g_app_id, appDescription, CurrentLevel, CollectorChangedLevel);
        }
    });
}

LogStream::LogStream(LogLevel level) noexcept
    : m_level(level), m_enabled(level != LogLevel::kOff && static_cast<int>(level) <= g_threshold.load()) {}

LogStream::LogStream(LogStream&& other) noexcept
    : m_level(other.m_level), m_enabled(other.m_enabled), m_length(other.m_length) {
    std::memcpy(m_text, other.m_text, m_length);
    other.m_enabled = false;
    other.m_length = 0;
}

LogStream::~LogStream() { Send(); }

void LogStream::Flush() noexcept {
    Send();
    WaitForOutput();
}

void LogStream::Send() noexcept {
    if (!m_enabled || m_length == 0) {
        return;
    }
    const bool remote = g_remote.load();
    // Stamped as logged, before the line is written.
    const std::uint32_t timestamp = remote ? internal::DltTimestamp() : 0;
    internal::StderrOutput::Instance().Write(m_level, m_text, m_length);
    if (remote) {
        internal::RemoteOutput::Instance().Send(m_level, timestamp, m_text, m_length);
    }
    m_length = 0;
}

namespace internal {

std::string FormatLine(LogLevel level, const char* text, std::size_t length, bool journal) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    char stamp[32];
    std::strftime(stamp, sizeof(stamp), "%Y-%m-%dT%H:%M:%S", &local);
    char head[96];
    const int headLength = std::snprintf(head, sizeof(head), "%s%s.%06ld %s %s ", journal ? JournalPriority(level) : "",
                                         stamp, now.tv_nsec / 1000L, g_app_id, LevelName(level));
    std::string line;
    line.reserve(sizeof(head) + length + 1);
    line.append(head, headLength > 0 ? std::min(static_cast<std::size_t>(headLength), sizeof(head) - 1) : 0);
    line.append(text, length);
    line.push_back('\n');
    return line;
}

std::string DroppedText(std::uint64_t count) { return std::to_string(count) + " log messages dropped"; }

std::string DroppedNotice(std::uint64_t count, bool journal) {
    const std::string text = DroppedText(count);
    return FormatLine(LogLevel::kWarn, text.data(), text.size(), journal);
}

}  // namespace internal

void LogStream::Append(const char* text, std::size_t length) noexcept {
    if (!m_enabled) {
        return;
    }
    const std::size_t n = std::min(length, kCapacity - m_length);
    std::memcpy(m_text + m_length, text, n);
    m_length += n;
}

#define ARA_LOG_FORMATTED(type, format, cast)                                                           \
    LogStream& LogStream::operator<<(type value) noexcept {                                             \
        if (m_enabled) {                                                                                \
            char buffer[64];                                                                            \
            const cast converted = value;                                                               \
            const int n = std::snprintf(buffer, sizeof(buffer), format, converted);                     \
            if (n > 0) {                                                                                \
                Append(buffer, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof(buffer) - 1)); \
            }                                                                                           \
        }                                                                                               \
        return *this;                                                                                   \
    }

ARA_LOG_FORMATTED(std::uint8_t, "%u", unsigned)
ARA_LOG_FORMATTED(std::uint16_t, "%u", unsigned)
ARA_LOG_FORMATTED(std::uint32_t, "%" PRIu32, std::uint32_t)
ARA_LOG_FORMATTED(std::uint64_t, "%" PRIu64, std::uint64_t)
ARA_LOG_FORMATTED(std::int8_t, "%d", int)
ARA_LOG_FORMATTED(std::int16_t, "%d", int)
ARA_LOG_FORMATTED(std::int32_t, "%" PRId32, std::int32_t)
ARA_LOG_FORMATTED(std::int64_t, "%" PRId64, std::int64_t)
ARA_LOG_FORMATTED(float, "%g", double)
ARA_LOG_FORMATTED(double, "%g", double)
#undef ARA_LOG_FORMATTED

LogStream& LogStream::operator<<(bool value) noexcept { return *this << (value ? "true" : "false"); }

LogStream& LogStream::operator<<(const char* value) noexcept {
    if (value != nullptr) {
        Append(value, std::strlen(value));
    }
    return *this;
}

LogStream LogVerbose() noexcept { return LogStream(LogLevel::kVerbose); }
LogStream LogDebug() noexcept { return LogStream(LogLevel::kDebug); }
LogStream LogInfo() noexcept { return LogStream(LogLevel::kInfo); }
LogStream LogWarn() noexcept { return LogStream(LogLevel::kWarn); }
LogStream LogError() noexcept { return LogStream(LogLevel::kError); }
LogStream LogFatal() noexcept { return LogStream(LogLevel::kFatal); }

}  // namespace log
}  // namespace ara
