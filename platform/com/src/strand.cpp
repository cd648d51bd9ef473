/*
 * Runs posted functions on a fixed set of worker threads, and builds strands on top of that pool
 * that run their own tasks one at a time and in order. The pool's queue, threads and stop flag sit
 * in a State held through shared_ptr by the pool and by every worker, so the State outlives a
 * worker that had to be detached. A strand reaches its pool only through m_pool.lock(). Only the
 * first post into an idle strand schedules run() on the pool. run() takes at most 16 tasks and
 * then posts itself again. If the pool is gone or stopping, the strand drops every queued task and
 * goes idle.
 */
#include "zn/com/strand.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <vector>

#include "ara/log/logging.h"

namespace zn {
namespace com {

struct Thread_pool::State {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> tasks;
    std::vector<std::thread> threads;
    bool stopping = false;
};

namespace {
void work(const std::shared_ptr<Thread_pool::State>& state);
}

Thread_pool::Thread_pool(std::size_t threads) : m_state(std::make_shared<State>()) {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    for (std::size_t i = 0; i < threads; ++i) {
        // Each worker keeps its own copy of the state pointer.
        m_state->threads.emplace_back([state = m_state] { work(state); });
    }
}

Thread_pool::~Thread_pool() { stop(); }

// Returns false once stop has begun; the task is then destroyed without running. The notify comes
// after the unlock, so a woken worker does not block at once on the mutex.
bool Thread_pool::post(std::function<void()> task) {
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        if (m_state->stopping) {
            return false;
        }
        m_state->tasks.push_back(std::move(task));
    }
    m_state->wake.notify_one();
    return true;
}

// Threads and queued tasks are swapped out under the lock. Queued tasks therefore never run, and a
// second call (the destructor calls this one) finds nothing left to join.
void Thread_pool::stop() {
    std::vector<std::thread> threads;
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->stopping = true;
        threads.swap(m_state->threads);
        dropped.swap(m_state->tasks);
    }
    m_state->wake.notify_all();
    for (auto& thread : threads) {
        // stop can run on one of the pool's own threads, for example from a task. Joining the
        // calling thread would throw std::system_error, so that thread is detached instead.
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();  // the state outlives it: the thread holds a reference
        } else {
            thread.join();
        }
    }
    // dropped tasks are destroyed here, outside the lock
}

namespace {
void work(const std::shared_ptr<Thread_pool::State>& state) {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock<std::mutex> lock(state->mutex);
            state->wake.wait(lock, [&] { return state->stopping || !state->tasks.empty(); });
            // Workers return on stop even if tasks are still queued; stop has already taken those
            // tasks away.
            if (state->stopping) {
                return;
            }
            task = std::move(state->tasks.front());
            state->tasks.pop_front();
        }
        // The task runs outside the lock, so other threads can post or stop meanwhile.
        task();
    }
}
}  // namespace

void Strand::post(std::function<void()> task) {
    bool schedule = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_tasks.push_back(std::move(task));
        // While the strand is scheduled, a new task only joins the queue; the run already posted
        // will pick it up.
        if (!m_scheduled) {
            m_scheduled = schedule = true;
        }
    }
    if (schedule) {
        auto pool = m_pool.lock();
        // The pool is gone or refuses the run. The queue is cleared, this task included, and the
        // strand marked idle, so a later post can schedule again.
        if (!pool || !pool->post([self = shared_from_this()] { self->run(); })) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_tasks.clear();
            m_scheduled = false;
        }
    }
}

// True only while run() is executing one of this strand's tasks on the calling thread.
bool Strand::running_in_this_thread() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_runner == std::this_thread::get_id();
}

// Example: with 20 tasks queued, this call runs 16 and posts itself again. The next call runs the
// other 4, finds the queue empty and clears m_scheduled.
void Strand::run() {
    // A bounded batch, then the strand goes to the back of the pool's queue so
    // that one busy strand cannot hold a pool thread for ever.
    for (int i = 0; i < 16; ++i) {
        std::function<void()> task;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_tasks.empty()) {
                // The emptiness check and the clearing of m_scheduled happen under one lock. A
                // concurrent post therefore either lands in the queue first and gets run, or sees
                // the strand idle and schedules it anew.
                m_scheduled = false;
                return;
            }
            task = std::move(m_tasks.front());
            m_tasks.pop_front();
            m_runner = std::this_thread::get_id();
        }
        // A throwing handler is logged. It neither ends the pool thread nor skips the strand's
        // later tasks.
        try {
            task();
        } catch (const std::exception& e) {
            ara::log::LogError() << "Exception in a communication handler: " << e.what();
        } catch (...) {
            ara::log::LogError() << "Unknown exception in a communication handler";
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_runner = std::thread::id();
        }
    }
    auto pool = m_pool.lock();
    if (!pool || !pool->post([self = shared_from_this()] { self->run(); })) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_tasks.clear();
        m_scheduled = false;
    }
}

}  // namespace com
}  // namespace zn
