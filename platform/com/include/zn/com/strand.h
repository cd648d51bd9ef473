// The platform's worker threads and strands.  Handlers of the communication
// layer (find-service handlers, receive handlers, method calls) run on a
// small pool of threads; a strand runs the tasks posted to it one after the
// other, never two at once, on whichever pool thread is free.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace zn {
namespace com {

class Thread_pool {
public:
    explicit Thread_pool(std::size_t threads);
    ~Thread_pool();
    Thread_pool(const Thread_pool&) = delete;
    Thread_pool& operator=(const Thread_pool&) = delete;

    // Queues the task; false (and the task dropped) once the pool stopped.
    bool post(std::function<void()> task);
    // Drops queued tasks and joins the threads; a pool thread that stops its
    // own pool is left to finish by itself.
    void stop();

    struct State;

private:
    std::shared_ptr<State> m_state;
};

class Strand : public std::enable_shared_from_this<Strand> {
public:
    explicit Strand(std::weak_ptr<Thread_pool> pool) : m_pool(std::move(pool)) {}
    Strand(const Strand&) = delete;
    Strand& operator=(const Strand&) = delete;

    // Runs the task after every task posted before it.  An exception that
    // leaves a task is logged and dropped.
    void post(std::function<void()> task);
    bool running_in_this_thread() const;

private:
    void run();

    std::weak_ptr<Thread_pool> m_pool;
    mutable std::mutex m_mutex;
    std::deque<std::function<void()>> m_tasks;
    bool m_scheduled = false;
    std::thread::id m_runner;
};

}  // namespace com
}  // namespace zn
