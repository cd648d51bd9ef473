// A logging back-end for tests of the framework and the monitors that keeps
// every line in memory as "<level> <text>", in the order the lines were
// completed, and beside each line the adapter operations its values reached
// as "<type>:<value>" tokens.  Header only: a suite that includes it links
// the framework.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/logging.h"

namespace test_support {

// Shared store of completed lines. m_lines and m_tokens are appended and cleared together under
// m_mutex, so entry i of Tokens() belongs to entry i of Lines() as long as nothing is added
// between the two reads.
class LogRecorder {
public:
    // Makes a recorder and installs it as the process's back-end.
    static std::shared_ptr<LogRecorder> Install();

    // A RecordingAdapter calls this as it is destroyed. It notifies after the lock is released, so
    // a woken WaitFor can take the mutex at once.
    void Add(std::string line, std::vector<std::string> lineTokens = {}) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_lines.push_back(std::move(line));
            m_tokens.push_back(std::move(lineTokens));
        }
        m_changed.notify_all();
    }

    // Returns a copy taken under the lock, so callers can scan it while other threads keep adding.
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }

    std::vector<std::vector<std::string>> Tokens() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_tokens;
    }

    // Lines that contain the text.
    std::vector<std::string> Matching(const std::string& text) {
        std::vector<std::string> result;
        // Matching works on one snapshot, so lines added during the scan are not seen.
        for (const auto& line : Lines()) {
            if (line.find(text) != std::string::npos) {
                result.push_back(line);
            }
        }
        return result;
    }

    std::size_t Count(const std::string& text) { return Matching(text).size(); }

    // Index of the first line at or after `from` that contains the text, or -1.
    long IndexOf(const std::string& text, long from = 0) {
        const auto lines = Lines();
        // A negative `from` starts at 0. A `from` past the end returns -1 without scanning, e.g.
        // IndexOf("x", 5) on three lines.
        for (long i = std::max(from, 0L); i < static_cast<long>(lines.size()); ++i) {
            if (lines[static_cast<std::size_t>(i)].find(text) != std::string::npos) {
                return i;
            }
        }
        return -1;
    }

    // Waits until a line contains the text; false at the deadline.
    bool WaitFor(const std::string& text, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The predicate runs first under the lock, so any matching line already recorded ends the
        // wait at once, even one older than the current test step. The predicate also absorbs
        // spurious wake-ups. Clear() does not notify.
        return m_changed.wait_for(lock, timeout, [&] {
            return std::any_of(m_lines.begin(), m_lines.end(),
                               [&](const std::string& line) { return line.find(text) != std::string::npos; });
        });
    }

    void Clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.clear();
        m_tokens.clear();
    }

    // Atomic, so that adapters on any thread can count without taking m_mutex.
    std::atomic<int> flushes{0};   // calls of LoggingAdapter::Flush
    std::atomic<int> adapters{0};  // adapters made

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_lines;
    std::vector<std::vector<std::string>> m_tokens;
};

class RecordingAdapter : public framework::LoggingAdapter {
public:
    // The line starts as the level and one space, e.g. "info ". Values are appended with no
    // separator between them.
    RecordingAdapter(std::shared_ptr<LogRecorder> recorder, const char* level)
        : m_recorder(std::move(recorder)), m_line(std::string(level) + " ") {
        ++m_recorder->adapters;
    }
    // The line is committed only when the last shared_ptr to the adapter goes, so lines are
    // ordered by destruction, not creation. The adapter's own shared_ptr keeps the recorder alive
    // until then.
    ~RecordingAdapter() override { m_recorder->Add(std::move(m_line), std::move(m_tokens)); }

    void Flush() override { ++m_recorder->flushes; }
    LoggingAdapter& operator<<(bool v) override { return Add("bool", v ? "true" : "false"); }
    // std::to_string prints 8-bit values as numbers: a u8 of 65 gives "65" and the token "u8:65",
    // not "A".
    LoggingAdapter& operator<<(std::uint8_t v) override { return Add("u8", std::to_string(v)); }
    LoggingAdapter& operator<<(std::uint16_t v) override { return Add("u16", std::to_string(v)); }
    LoggingAdapter& operator<<(std::uint32_t v) override { return Add("u32", std::to_string(v)); }
    LoggingAdapter& operator<<(std::uint64_t v) override { return Add("u64", std::to_string(v)); }
    LoggingAdapter& operator<<(std::int8_t v) override { return Add("i8", std::to_string(v)); }
    LoggingAdapter& operator<<(std::int16_t v) override { return Add("i16", std::to_string(v)); }
    LoggingAdapter& operator<<(std::int32_t v) override { return Add("i32", std::to_string(v)); }
    LoggingAdapter& operator<<(std::int64_t v) override { return Add("i64", std::to_string(v)); }
    // std::to_string uses six decimals: 1.5f gives "1.500000".
    LoggingAdapter& operator<<(float v) override { return Add("float", std::to_string(v)); }
    LoggingAdapter& operator<<(double v) override { return Add("double", std::to_string(v)); }
    // A null pointer is written as "(null)" in both the line and the token.
    LoggingAdapter& operator<<(const char* v) override { return Add("cstr", v ? v : "(null)"); }
    LoggingAdapter& operator<<(const std::string& v) override { return Add("string", v); }

private:
    // Every operator<< funnels here. For example, << "id=" followed by an i32 of 7 leaves the line
    // "info id=7" and the tokens {"cstr:id=", "i32:7"}.
    LoggingAdapter& Add(const char* type, const std::string& text) {
        m_line += text;
        m_tokens.push_back(std::string(type) + ":" + text);
        return *this;
    }

    std::shared_ptr<LogRecorder> m_recorder;
    std::string m_line;
    std::vector<std::string> m_tokens;
};

class RecordingBackend : public framework::LoggingBackend {
public:
    explicit RecordingBackend(std::shared_ptr<LogRecorder> recorder) : m_recorder(std::move(recorder)) {}
    std::shared_ptr<framework::LoggingAdapter> Verbose() override { return Make("verbose"); }
    std::shared_ptr<framework::LoggingAdapter> Debug() override { return Make("debug"); }
    std::shared_ptr<framework::LoggingAdapter> Info() override { return Make("info"); }
    std::shared_ptr<framework::LoggingAdapter> Warn() override { return Make("warn"); }
    std::shared_ptr<framework::LoggingAdapter> Error() override { return Make("error"); }
    std::shared_ptr<framework::LoggingAdapter> Fatal() override { return Make("fatal"); }
    // Counted on the back-end, not on the recorder, so a test reads it through
    // ScopedCapture::backend.
    void FlushAll() override { ++flushAlls; }

    std::atomic<int> flushAlls{0};

private:
    // Each level call makes a fresh adapter, so each call starts a new line.
    std::shared_ptr<framework::LoggingAdapter> Make(const char* level) {
        return std::make_shared<RecordingAdapter>(m_recorder, level);
    }
    std::shared_ptr<LogRecorder> m_recorder;
};

// Install keeps no handle to the back-end, so its flushAlls cannot be read from here.
// ScopedCapture keeps one.
inline std::shared_ptr<LogRecorder> LogRecorder::Install() {
    auto recorder = std::make_shared<LogRecorder>();
    framework::SetLoggingBackend(std::make_shared<RecordingBackend>(recorder));
    return recorder;
}

// Installs a recording back-end for the life of the object and mutes logging
// again afterwards.
class ScopedCapture {
public:
    // sink is declared before backend, so it is initialised first and the back-end receives a live
    // recorder.
    ScopedCapture() : sink(std::make_shared<LogRecorder>()), backend(std::make_shared<RecordingBackend>(sink)) {
        framework::SetLoggingBackend(backend);
    }
    // Sets no back-end rather than restoring one that was installed before.
    ~ScopedCapture() { framework::SetLoggingBackend(nullptr); }
    ScopedCapture(const ScopedCapture&) = delete;
    ScopedCapture& operator=(const ScopedCapture&) = delete;

    std::shared_ptr<LogRecorder> sink;
    std::shared_ptr<RecordingBackend> backend;
};

}  // namespace test_support
