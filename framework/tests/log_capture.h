// In-memory logging back-end for the infrastructure tests: keeps each
// completed line as "<level> <text>" and, separately, the adapter operations
// each value reached as "<type>:<value>" tokens.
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

namespace capture {

struct Sink {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> lines;
    std::vector<std::vector<std::string>> tokens;
    std::atomic<int> flushes{0};
    std::atomic<int> adapters{0};

    void Add(std::string line, std::vector<std::string> lineTokens) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            lines.push_back(std::move(line));
            tokens.push_back(std::move(lineTokens));
        }
        changed.notify_all();
    }
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> lock(mutex);
        return lines;
    }
    std::vector<std::vector<std::string>> Tokens() {
        std::lock_guard<std::mutex> lock(mutex);
        return tokens;
    }
    std::size_t Count(const std::string& text) {
        const auto all = Lines();
        return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const std::string& line) {
            return line.find(text) != std::string::npos;
        }));
    }
    bool WaitFor(const std::string& text, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, timeout, [&] {
            return std::any_of(lines.begin(), lines.end(),
                               [&](const std::string& line) { return line.find(text) != std::string::npos; });
        });
    }
};

class Adapter : public framework::LoggingAdapter {
public:
    Adapter(std::shared_ptr<Sink> sink, const char* level) : m_sink(std::move(sink)), m_line(level) {
        m_line += ' ';
        ++m_sink->adapters;
    }
    ~Adapter() override { m_sink->Add(std::move(m_line), std::move(m_tokens)); }

    void Flush() override { ++m_sink->flushes; }
    LoggingAdapter& operator<<(bool v) override { return Add("bool", v ? "true" : "false"); }
    LoggingAdapter& operator<<(std::uint8_t v) override { return Add("u8", std::to_string(v)); }
    LoggingAdapter& operator<<(std::uint16_t v) override { return Add("u16", std::to_string(v)); }
    LoggingAdapter& operator<<(std::uint32_t v) override { return Add("u32", std::to_string(v)); }
    LoggingAdapter& operator<<(std::uint64_t v) override { return Add("u64", std::to_string(v)); }
    LoggingAdapter& operator<<(std::int8_t v) override { return Add("i8", std::to_string(v)); }
    LoggingAdapter& operator<<(std::int16_t v) override { return Add("i16", std::to_string(v)); }
    LoggingAdapter& operator<<(std::int32_t v) override { return Add("i32", std::to_string(v)); }
    LoggingAdapter& operator<<(std::int64_t v) override { return Add("i64", std::to_string(v)); }
    LoggingAdapter& operator<<(float v) override { return Add("float", std::to_string(v)); }
    LoggingAdapter& operator<<(double v) override { return Add("double", std::to_string(v)); }
    LoggingAdapter& operator<<(const char* v) override { return Add("cstr", v ? v : "(null)"); }
    LoggingAdapter& operator<<(const std::string& v) override { return Add("string", v); }

private:
    LoggingAdapter& Add(const char* type, const std::string& text) {
        m_line += text;
        m_tokens.push_back(std::string(type) + ":" + text);
        return *this;
    }

    std::shared_ptr<Sink> m_sink;
    std::string m_line;
    std::vector<std::string> m_tokens;
};

class Backend : public framework::LoggingBackend {
public:
    explicit Backend(std::shared_ptr<Sink> sink) : m_sink(std::move(sink)) {}
    std::shared_ptr<framework::LoggingAdapter> Verbose() override { return Make("verbose"); }
    std::shared_ptr<framework::LoggingAdapter> Debug() override { return Make("debug"); }
    std::shared_ptr<framework::LoggingAdapter> Info() override { return Make("info"); }
    std::shared_ptr<framework::LoggingAdapter> Warn() override { return Make("warn"); }
    std::shared_ptr<framework::LoggingAdapter> Error() override { return Make("error"); }
    std::shared_ptr<framework::LoggingAdapter> Fatal() override { return Make("fatal"); }
    void FlushAll() override { ++flushAlls; }

    std::atomic<int> flushAlls{0};

private:
    std::shared_ptr<framework::LoggingAdapter> Make(const char* level) {
        return std::make_shared<Adapter>(m_sink, level);
    }
    std::shared_ptr<Sink> m_sink;
};

// Installs a capturing back-end for the life of the object and mutes logging
// again afterwards.
class ScopedCapture {
public:
    ScopedCapture() : sink(std::make_shared<Sink>()), backend(std::make_shared<Backend>(sink)) {
        framework::SetLoggingBackend(backend);
    }
    ~ScopedCapture() { framework::SetLoggingBackend(nullptr); }
    ScopedCapture(const ScopedCapture&) = delete;
    ScopedCapture& operator=(const ScopedCapture&) = delete;

    std::shared_ptr<Sink> sink;
    std::shared_ptr<Backend> backend;
};

}  // namespace capture
