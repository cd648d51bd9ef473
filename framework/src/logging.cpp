/*
 * Adapts the framework's logging interface to ara::log and keeps the current back-end in a
 * process-wide state. The muted back-end is current until InitializeLogging installs the single
 * ara::log back-end. Each log call takes the current back-end, asks it for an adapter at one level
 * and wraps that adapter in a LoggingStream, which flushes it on destruction. Replaced back-ends
 * stay alive, so readers need no lock.
 */
#include "framework/logging.h"

#include <atomic>
#include <mutex>
#include <vector>

namespace framework {

// Calls the level's source once, at construction; every operator<< below appends to that one
// stream, and Flush does nothing here.
AraLoggingAdapter::AraLoggingAdapter(StreamSource source) : m_stream(source()) {}

void AraLoggingAdapter::Flush() {}

LoggingAdapter& AraLoggingAdapter::operator<<(bool value) {
    m_stream << value;
    return *this;
}
LoggingAdapter& AraLoggingAdapter::operator<<(std::uint8_t value) {
    m_stream << value;
    return *this;
}
LoggingAdapter& AraLoggingAdapter::operator<<(std::uint16_t value) {
    m_stream << value;
    return *this;
}
LoggingAdapter& AraLoggingAdapter::operator<<(std::uint32_t value) {
    m_stream << value;
    return *this;
}
LoggingAdapter& AraLoggingAdapter::operator<<(std::uint64_t value) {
    m_stream << value;
    return *this;
}
LoggingAdapter& AraLoggingAdapter::operator<<(std::int8_t value) {
    m_stream << value;
    return *this;
}
LoggingAdapter& AraLoggingAdapter::operator<<(std::int16_t value) {
    m_stream << value;
    return *this;
}
LoggingAdapter& AraLoggingAdapter::operator<<(std::int32_t value) {
    m_stream << value;
    return *this;
}
LoggingAdapter& AraLoggingAdapter::operator<<(std::int64_t value) {
    m_stream << value;
    return *this;
}
LoggingAdapter& AraLoggingAdapter::operator<<(float value) {
    m_stream << value;
    return *this;
}
LoggingAdapter& AraLoggingAdapter::operator<<(double value) {
    m_stream << value;
    return *this;
}
LoggingAdapter& AraLoggingAdapter::operator<<(const char* value) {
    m_stream << value;
    return *this;
}
LoggingAdapter& AraLoggingAdapter::operator<<(const std::string& value) {
    m_stream << value.c_str();
    return *this;
}

AraLoggingBackend::AraLoggingBackend(std::string appId, std::string description) {
    // Sets up ara::log with info as the lowest level and remote output; GetAraLoggingBackend makes
    // only one such object.
    ara::log::InitLogging(std::move(appId), std::move(description), ara::log::LogLevel::kInfo,
                          ara::log::LogMode::kRemote, "");
}

// Each call makes a new adapter, so each log statement gets its own stream from the matching
// ara::log function.
std::shared_ptr<LoggingAdapter> AraLoggingBackend::Verbose() {
    return std::make_shared<AraLoggingAdapter>(&ara::log::LogVerbose);
}
std::shared_ptr<LoggingAdapter> AraLoggingBackend::Debug() {
    return std::make_shared<AraLoggingAdapter>(&ara::log::LogDebug);
}
std::shared_ptr<LoggingAdapter> AraLoggingBackend::Info() {
    return std::make_shared<AraLoggingAdapter>(&ara::log::LogInfo);
}
std::shared_ptr<LoggingAdapter> AraLoggingBackend::Warn() {
    return std::make_shared<AraLoggingAdapter>(&ara::log::LogWarn);
}
std::shared_ptr<LoggingAdapter> AraLoggingBackend::Error() {
    return std::make_shared<AraLoggingAdapter>(&ara::log::LogError);
}
std::shared_ptr<LoggingAdapter> AraLoggingBackend::Fatal() {
    return std::make_shared<AraLoggingAdapter>(&ara::log::LogFatal);
}

void AraLoggingBackend::FlushAll() {
    // Flushes by creating a stream for each of the six levels and flushing it at once.
    for (auto source : {&ara::log::LogVerbose, &ara::log::LogDebug, &ara::log::LogInfo, &ara::log::LogWarn,
                        &ara::log::LogError, &ara::log::LogFatal}) {
        ara::log::LogStream stream = source();
        stream.Flush();
    }
}

// The muted back-end hands out no adapter; a LoggingStream built from null skips the flush in its
// destructor.
std::shared_ptr<LoggingAdapter> MutedLoggingBackend::Verbose() { return nullptr; }
std::shared_ptr<LoggingAdapter> MutedLoggingBackend::Debug() { return nullptr; }
std::shared_ptr<LoggingAdapter> MutedLoggingBackend::Info() { return nullptr; }
std::shared_ptr<LoggingAdapter> MutedLoggingBackend::Warn() { return nullptr; }
std::shared_ptr<LoggingAdapter> MutedLoggingBackend::Error() { return nullptr; }
std::shared_ptr<LoggingAdapter> MutedLoggingBackend::Fatal() { return nullptr; }
void MutedLoggingBackend::FlushAll() {}

LoggingStream::~LoggingStream() {
    if (m_adapter) {
        m_adapter->Flush();
    }
}

namespace {

// The current back-end lives in a holder that, once published, is never
// changed or destroyed: a reader copies the shared pointer out of it without a
// lock, and a replaced holder is retired (kept, with its back-end) instead of
// freed, so no reader can ever see a released back-end, also not while the
// process exits.
struct BackendState {
    std::atomic<const std::shared_ptr<LoggingBackend>*> current{nullptr};
    std::mutex writerMutex;
    std::vector<const std::shared_ptr<LoggingBackend>*> retired;
};

// On first use the muted back-end becomes current, so logging before InitializeLogging is muted.
BackendState& State() {
    // Never destroyed.
    static BackendState* const state = [] {
        auto* created = new BackendState;
        created->current.store(new std::shared_ptr<LoggingBackend>(GetMutedLoggingBackend()));
        return created;
    }();
    return *state;
}

template <typename Level>
LoggingStream MakeStream(Level level) {
    // The copy holds the back-end for the call; level is a pointer to member such as
    // &LoggingBackend::Info.
    const std::shared_ptr<LoggingBackend> backend = GetLoggingBackend();
    return LoggingStream(((*backend).*level)());
}

}  // namespace

// The acquire load pairs with the exchange in SetLoggingBackend, so a reader sees a fully built
// holder.
std::shared_ptr<LoggingBackend> GetLoggingBackend() { return *State().current.load(std::memory_order_acquire); }

void SetLoggingBackend(std::shared_ptr<LoggingBackend> backend) {
    // A null back-end is replaced by the muted one, so the current holder never holds null.
    if (!backend) {
        backend = GetMutedLoggingBackend();
    }
    BackendState& state = State();
    auto* holder = new std::shared_ptr<LoggingBackend>(std::move(backend));
    std::lock_guard<std::mutex> lock(state.writerMutex);
    // The lock serializes writers and guards the retired list; each call leaves one more holder in
    // that list for the life of the process.
    state.retired.push_back(state.current.exchange(holder, std::memory_order_acq_rel));
}

void InitializeLogging(const std::string& appId, const std::string& description) {
    SetLoggingBackend(GetAraLoggingBackend(appId, description));
}

// The object is built on the first call only; appId and description from later calls are ignored,
// so ara::log is set up once.
std::shared_ptr<LoggingBackend> GetAraLoggingBackend(const std::string& appId, const std::string& description) {
    // Never destroyed: threads may log while the process exits.
    static const auto* const instance =
        new std::shared_ptr<LoggingBackend>(std::make_shared<AraLoggingBackend>(appId, description));
    return *instance;
}

std::shared_ptr<LoggingBackend> GetMutedLoggingBackend() {
    static const auto* const instance = new std::shared_ptr<LoggingBackend>(std::make_shared<MutedLoggingBackend>());
    return *instance;
}

void FlushLogs() { GetLoggingBackend()->FlushAll(); }

LoggingStream VerboseLog() { return MakeStream(&LoggingBackend::Verbose); }
LoggingStream DebugLog() { return MakeStream(&LoggingBackend::Debug); }
LoggingStream InfoLog() { return MakeStream(&LoggingBackend::Info); }
LoggingStream WarnLog() { return MakeStream(&LoggingBackend::Warn); }
LoggingStream ErrorLog() { return MakeStream(&LoggingBackend::Error); }
LoggingStream FatalLog() { return MakeStream(&LoggingBackend::Fatal); }

}  // namespace framework
