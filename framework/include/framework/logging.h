// Logging front end of the monitor programs.
//
// Every log line is written by streaming values into the LoggingStream that
// one of the level functions returns, e.g.
//
//     InfoLog() << "Process " << name << " alive: " << alive;
//
// The line leaves when the temporary stream is destroyed at the end of the
// statement.  Behind the streams stands a process-wide, replaceable back-end:
// muted until InitializeLogging registers the program with ara::log.
//
// Back-ends installed in this process are never destroyed (a replaced one is
// retired, not released), so that a line written by any thread while the
// process ends never reaches a destroyed back-end, and reading the current
// back-end takes no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "ara/log/logging.h"

namespace framework {

// Builder of one message.
class LoggingAdapter {
public:
    virtual ~LoggingAdapter() = default;

    virtual void Flush() = 0;

    virtual LoggingAdapter& operator<<(bool value) = 0;
    virtual LoggingAdapter& operator<<(std::uint8_t value) = 0;
    virtual LoggingAdapter& operator<<(std::uint16_t value) = 0;
    virtual LoggingAdapter& operator<<(std::uint32_t value) = 0;
    virtual LoggingAdapter& operator<<(std::uint64_t value) = 0;
    virtual LoggingAdapter& operator<<(std::int8_t value) = 0;
    virtual LoggingAdapter& operator<<(std::int16_t value) = 0;
    virtual LoggingAdapter& operator<<(std::int32_t value) = 0;
    virtual LoggingAdapter& operator<<(std::int64_t value) = 0;
    virtual LoggingAdapter& operator<<(float value) = 0;
    virtual LoggingAdapter& operator<<(double value) = 0;
    virtual LoggingAdapter& operator<<(const char* value) = 0;
    virtual LoggingAdapter& operator<<(const std::string& value) = 0;
};

// One ara::log message; sent when the adapter is destroyed.
class AraLoggingAdapter : public LoggingAdapter {
public:
    using StreamSource = ara::log::LogStream (*)();

    // Calls the source (one of ara::log::LogVerbose .. LogFatal) at once.
    explicit AraLoggingAdapter(StreamSource source);
    ~AraLoggingAdapter() override = default;

    void Flush() override;

    LoggingAdapter& operator<<(bool value) override;
    LoggingAdapter& operator<<(std::uint8_t value) override;
    LoggingAdapter& operator<<(std::uint16_t value) override;
    LoggingAdapter& operator<<(std::uint32_t value) override;
    LoggingAdapter& operator<<(std::uint64_t value) override;
    LoggingAdapter& operator<<(std::int8_t value) override;
    LoggingAdapter& operator<<(std::int16_t value) override;
    LoggingAdapter& operator<<(std::int32_t value) override;
    LoggingAdapter& operator<<(std::int64_t value) override;
    LoggingAdapter& operator<<(float value) override;
    LoggingAdapter& operator<<(double value) override;
    LoggingAdapter& operator<<(const char* value) override;
    // Passed on as a C string: the text ends at its first NUL character.
    LoggingAdapter& operator<<(const std::string& value) override;

private:
    ara::log::LogStream m_stream;
};

// Source of adapters; every level operation makes the adapter of one new
// message, or returns an empty pointer when the back-end drops the message.
class LoggingBackend {
public:
    virtual ~LoggingBackend() = default;

    virtual std::shared_ptr<LoggingAdapter> Verbose() = 0;
    virtual std::shared_ptr<LoggingAdapter> Debug() = 0;
    virtual std::shared_ptr<LoggingAdapter> Info() = 0;
    virtual std::shared_ptr<LoggingAdapter> Warn() = 0;
    virtual std::shared_ptr<LoggingAdapter> Error() = 0;
    virtual std::shared_ptr<LoggingAdapter> Fatal() = 0;
    virtual void FlushAll() = 0;
};

// Registers the process with ara::log (level info, remote mode) when
// constructed and writes every message into ara::log's default context.
class AraLoggingBackend : public LoggingBackend {
public:
    AraLoggingBackend(std::string appId, std::string description);

    std::shared_ptr<LoggingAdapter> Verbose() override;
    std::shared_ptr<LoggingAdapter> Debug() override;
    std::shared_ptr<LoggingAdapter> Info() override;
    std::shared_ptr<LoggingAdapter> Warn() override;
    std::shared_ptr<LoggingAdapter> Error() override;
    std::shared_ptr<LoggingAdapter> Fatal() override;
    void FlushAll() override;
};

// Drops everything.
class MutedLoggingBackend : public LoggingBackend {
public:
    std::shared_ptr<LoggingAdapter> Verbose() override;
    std::shared_ptr<LoggingAdapter> Debug() override;
    std::shared_ptr<LoggingAdapter> Info() override;
    std::shared_ptr<LoggingAdapter> Warn() override;
    std::shared_ptr<LoggingAdapter> Error() override;
    std::shared_ptr<LoggingAdapter> Fatal() override;
    void FlushAll() override;
};

namespace detail {

// Maps a streamed value onto the adapter operation that takes it.
template <typename T, typename = void>
struct LogValue {
    static_assert(sizeof(T) == 0, "this type cannot be written to a LoggingStream");
};

template <>
struct LogValue<bool> {
    static bool Convert(bool value) { return value; }
};

template <typename T>
struct LogValue<T, std::enable_if_t<std::is_integral<T>::value && !std::is_same<T, bool>::value>> {
    using Fixed = std::conditional_t<
        std::is_signed<T>::value,
        std::conditional_t<sizeof(T) == 1, std::int8_t,
                           std::conditional_t<sizeof(T) == 2, std::int16_t,
                                              std::conditional_t<sizeof(T) == 4, std::int32_t, std::int64_t>>>,
        std::conditional_t<sizeof(T) == 1, std::uint8_t,
                           std::conditional_t<sizeof(T) == 2, std::uint16_t,
                                              std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>>>;
    static Fixed Convert(T value) { return static_cast<Fixed>(value); }
};

template <typename T>
struct LogValue<T, std::enable_if_t<std::is_enum<T>::value>> {
    static auto Convert(T value) {
        return LogValue<std::underlying_type_t<T>>::Convert(static_cast<std::underlying_type_t<T>>(value));
    }
};

template <>
struct LogValue<float> {
    static float Convert(float value) { return value; }
};

template <>
struct LogValue<double> {
    static double Convert(double value) { return value; }
};

template <>
struct LogValue<long double> {
    static double Convert(long double value) { return static_cast<double>(value); }
};

template <>
struct LogValue<const char*> {
    static const char* Convert(const char* value) { return value; }
};

template <>
struct LogValue<char*> {
    static const char* Convert(char* value) { return value; }
};

template <>
struct LogValue<std::string> {
    static const std::string& Convert(const std::string& value) { return value; }
};

template <>
struct LogValue<std::string_view> {
    static std::string Convert(std::string_view value) { return std::string(value); }
};

}  // namespace detail

// One log line.  Copies share the adapter; the line leaves when the last copy
// is destroyed.  A stream without adapter (muted back-end) drops every value
// without calling anything.
class LoggingStream {
public:
    explicit LoggingStream(std::shared_ptr<LoggingAdapter> adapter) noexcept : m_adapter(std::move(adapter)) {}
    LoggingStream(const LoggingStream&) = default;
    LoggingStream(LoggingStream&&) noexcept = default;
    LoggingStream& operator=(const LoggingStream&) = delete;
    LoggingStream& operator=(LoggingStream&&) = delete;
    ~LoggingStream();

    template <typename T>
    LoggingStream& operator<<(T value) {
        Invoke([&value](LoggingAdapter& adapter) { adapter << detail::LogValue<T>::Convert(value); });
        return *this;
    }

private:
    template <typename Call>
    void Invoke(Call&& call) {
        if (m_adapter) {
            call(*m_adapter);
        }
    }

    std::shared_ptr<LoggingAdapter> m_adapter;
};

LoggingStream VerboseLog();
LoggingStream DebugLog();
LoggingStream InfoLog();
LoggingStream WarnLog();
LoggingStream ErrorLog();
LoggingStream FatalLog();

// The current back-end.
std::shared_ptr<LoggingBackend> GetLoggingBackend();

// Installs the back-end, or the muted one for an empty pointer.
void SetLoggingBackend(std::shared_ptr<LoggingBackend> backend);

// Registers the program with ara::log (once per process) and installs the
// ara::log back-end.
void InitializeLogging(const std::string& appId, const std::string& description);

// The process-wide ara::log back-end, made by the first call; the arguments of
// later calls are ignored.
std::shared_ptr<LoggingBackend> GetAraLoggingBackend(const std::string& appId, const std::string& description);

// The process-wide muted back-end.
std::shared_ptr<LoggingBackend> GetMutedLoggingBackend();

// Sends whatever the current back-end holds back.
void FlushLogs();

}  // namespace framework
