/*
 * Holds the process-wide queue that daemon-instance clients push encoded messages into instead of
 * sending them, plus the flag that selects that mode. A consumer copies front under get_mutex,
 * then pops. m_size mirrors the deque's size after each change, so is_empty and size read it
 * without the lock.
 */
#include "vantrel/vantrel.h"

namespace vantrel {
namespace {

std::atomic<bool> daemon_instance{false};

}  // namespace

bool Requests_buffer::is_empty() const { return m_size.load() == 0; }

std::mutex& Requests_buffer::get_mutex() { return m_mutex; }

const Bytes& Requests_buffer::front() const {
    static const Bytes empty;
    return m_messages.empty() ? empty : m_messages.front();
}

void Requests_buffer::pop(bool lock_held) {
    // pop(true) is for a caller that already holds get_mutex; locking it again would deadlock.
    std::unique_lock<std::mutex> lock(m_mutex, std::defer_lock);
    if (!lock_held) {
        lock.lock();
    }
    if (!m_messages.empty()) {
        m_messages.pop_front();
        m_size.store(m_messages.size());
    }
}

void Requests_buffer::push(Bytes message) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_messages.push_back(std::move(message));
    m_size.store(m_messages.size());
}

std::size_t Requests_buffer::size() const { return m_size.load(); }

Requests_buffer& requests_buffer_instance() {
    // Never destroyed: a thread may still log into it while the process exits.
    static Requests_buffer* const buffer = new Requests_buffer;
    return *buffer;
}

bool is_daemon_instance(bool daemon) {
    daemon_instance.store(daemon);
    return daemon;
}

bool is_daemon_instance() { return daemon_instance.load(); }

}  // namespace vantrel
