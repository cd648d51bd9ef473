// Timers: each running timer owns one thread that waits one interval, runs
// the callback and repeats until the timer is stopped (or, for a finite
// timer, until it has run its count).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "framework/thread.h"

namespace framework {

class ITimer {
public:
    virtual ~ITimer() = default;

    // Stops the current run (joining its thread), then starts a new one whose
    // first callback comes one interval (milliseconds) later.  The period is
    // the interval plus the callback's run time.  False for a finite timer
    // with a count of 0.
    virtual bool timer_start(std::function<void()> callback, unsigned int interval) = 0;
    // Stops the timer and returns once its thread has ended (a callback in
    // progress completes first).  Always true.
    virtual bool timer_stop() = 0;
    virtual bool is_running() = 0;
};

class TimerImpl : public ITimer {
public:
    // A periodic timer.
    explicit TimerImpl(const std::string& name);
    // A finite timer that runs its callback `count` times.
    TimerImpl(const std::string& name, std::uint32_t count);
    // Stops the timer as timer_stop does.
    ~TimerImpl() override;

    TimerImpl(const TimerImpl&) = delete;
    TimerImpl& operator=(const TimerImpl&) = delete;

    bool timer_start(std::function<void()> callback, unsigned int interval) override;
    bool timer_stop() override;
    bool is_running() override;

private:
    void Run(const std::function<void()>& callback, unsigned int interval, const std::string& name);

    std::string m_name;
    bool m_isFinite;
    std::uint32_t m_maxExecutions;
    std::unique_ptr<Thread> m_thread;
    std::atomic<bool> m_running{false};
    std::condition_variable m_condition;
    std::mutex m_mutex;
    std::uint32_t m_executions = 0;
};

// Makes a new timer that is not running.
using TimerFactory = std::function<std::shared_ptr<ITimer>(const std::string&)>;

// A periodic TimerImpl.
std::shared_ptr<ITimer> CreateTimer(const std::string& name);
// A finite TimerImpl.
std::shared_ptr<ITimer> CreateFiniteTimer(const std::string& name, std::uint32_t count);

}  // namespace framework
