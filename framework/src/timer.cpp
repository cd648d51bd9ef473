/*
 * Runs a callback on its own Thread every interval milliseconds, either until stopped or, for a
 * finite timer, a set number of times. timer_start stops any earlier thread, sets m_running and
 * launches Run. timer_stop clears m_running under the mutex and notifies the condition, so a
 * waiting Run wakes at once, then joins the thread. The destructor stops the timer, so the thread
 * does not outlive the members it reads.
 */
#include "framework/timer.h"

#include <chrono>

#include "framework/logging.h"

namespace framework {

TimerImpl::TimerImpl(const std::string& name) : m_name(name), m_isFinite(false), m_maxExecutions(0) {}

TimerImpl::TimerImpl(const std::string& name, std::uint32_t count)
    : m_name(name), m_isFinite(true), m_maxExecutions(count) {}

TimerImpl::~TimerImpl() { TimerImpl::timer_stop(); }

bool TimerImpl::timer_start(std::function<void()> callback, unsigned int interval) {
    timer_stop();
    // A finite timer created with a count of 0 is refused here, after any earlier thread has
    // already been stopped.
    if (m_isFinite && m_maxExecutions == 0) {
        ErrorLog() << "Wrong count of executions for finite timer!";
        return false;
    }
    m_running = true;
    m_executions = 0;
    m_thread = std::make_unique<Thread>(
        m_name, [this, callback = std::move(callback), interval, name = m_name] { Run(callback, interval, name); });
    return true;
}

bool TimerImpl::timer_stop() {
    if (m_running) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_running = false;
        }
        m_condition.notify_all();
    }
    if (m_thread) {
        // When the callback itself stops the timer, Thread::Join refuses to join its own thread,
        // and destroying the Thread hands the thread to a helper that joins it.
        m_thread->Join();
        m_thread.reset();
    }
    return true;
}

bool TimerImpl::is_running() { return m_running; }

void TimerImpl::Run(const std::function<void()>& callback, unsigned int interval, const std::string& name) {
    // Every run begins with a wait, also when a stop came before this thread
    // got going, so that such a stop still logs "Stopped <name>".
    for (;;) {
        // With an interval of 0 the callback runs back to back, with no wait between calls.
        if (interval > 0) {
            std::unique_lock<std::mutex> lock(m_mutex);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(interval);
            // The predicate wakes the wait early on a stop and guards against spurious wake-ups.
            m_condition.wait_until(lock, deadline, [this] { return !m_running; });
            if (!m_running) {
                InfoLog() << "Stopped " << name;
                break;
            }
        } else if (!m_running) {
            break;
        }
        callback();
        if (m_isFinite) {
            ++m_executions;
            // With a count of 3, the third callback clears m_running and ends the loop, so
            // is_running reports false afterwards.
            if (m_executions >= m_maxExecutions) {
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_running = false;
                }
                m_condition.notify_all();
                break;
            }
        }
        if (!m_running) {
            break;
        }
    }
}

std::shared_ptr<ITimer> CreateTimer(const std::string& name) { return std::make_shared<TimerImpl>(name); }

std::shared_ptr<ITimer> CreateFiniteTimer(const std::string& name, std::uint32_t count) {
    return std::make_shared<TimerImpl>(name, count);
}

}  // namespace framework
