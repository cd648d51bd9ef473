// Observables: the things a monitor watches, and the time-driven evaluation
// that judges them by the time since their check last succeeded.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "framework/configuration.h"
#include "framework/system_call.h"
#include "framework/timer.h"

namespace framework {

class Observable {
public:
    virtual ~Observable() = default;
    virtual bool IsTimeDriven() = 0;
    virtual void Disable() = 0;
    virtual void Enable() = 0;
    virtual void Start() = 0;
    virtual void Stop() = 0;
};

// Receives the changes of an observable's alive state.
class ObservableListener {
public:
    virtual ~ObservableListener() = default;
    virtual void OnObservableStateChanged(Observable* source, const std::string& processName,
                                          const std::string& serviceName, bool alive) = 0;
};

// Makes a program's observable; never returns an empty pointer.
using ObservableFactory = std::function<std::shared_ptr<Observable>(
    ObservableListener& listener, const ConfigurationData& config, std::shared_ptr<SystemCallAPI> systemCall)>;

class ObservableBase : public Observable {
public:
    explicit ObservableBase(ObservableListener& listener);
    ~ObservableBase() override = default;

    bool IsTimeDriven() override { return false; }
    void Disable() override;
    void Enable() override;

protected:
    // Logs "Process <name> alive: <flag>" and passes the report to the
    // listener, on the calling thread, only when the state changed and the
    // observable is not disabled.
    void NotifyState(const std::string& processName, const std::string& serviceName, bool alive);

private:
    std::mutex m_mutex;
    ObservableListener* m_listener;
    bool m_disabled = false;
    bool m_lastAlive = true;
};

// Where a time-driven observable reads the time and sleeps.  Tests replace
// both to evaluate exact clock values.
struct ObservableClock {
    std::function<std::chrono::steady_clock::time_point()> now;
    // Sleeps the given number of milliseconds; a signal never shortens it.
    std::function<void(std::int64_t)> sleep;

    static ObservableClock System();
};

// Base of every monitor's observable.  One timer runs CheckAPI and records
// the time of its last success; the other evaluates, once per interval, how
// long ago that was:
//   - more than 100 x interval: a clock jump, the last success becomes now;
//   - up to 1.5 x interval: alive, the failure count is cleared;
//   - otherwise the failure count grows up to retry; the next failure reports
//     not alive, reconnects, clears the count and sleeps two intervals.
class TimeDrivenObservable : public ObservableBase {
public:
    TimeDrivenObservable(ObservableListener& listener, const ConfigurationData& config,
                         std::shared_ptr<SystemCallAPI> systemCall, const TimerFactory& timerFactory,
                         ObservableClock clock = ObservableClock::System());
    ~TimeDrivenObservable() override;

    bool IsTimeDriven() override { return true; }
    // Connects (on the calling thread), resets the last success to now and
    // starts the check timer and then the evaluation timer.
    void Start() override;
    // Stops the evaluation timer and then the check timer; returns when both
    // threads have ended.
    void Stop() override;

    // The observable's own check; runs on the check timer's thread and lets
    // no exception escape.
    virtual bool CheckAPI() = 0;
    // Connects to the watched service; runs in Start and again after each
    // reported failure.  Lets no exception escape.
    virtual void ConnectAPI() = 0;

protected:
    void StartTimers();
    void StopTimers();
    void OnExternalTimer();
    void OnInternalTimer();
    std::chrono::steady_clock::time_point GetLastCheckTime();
    void SetLastCheckTime(std::chrono::steady_clock::time_point time);

    const std::string m_name;
    const std::uint32_t m_interval;
    const std::uint32_t m_retry;
    const float m_tolerance = 1.5F;
    const std::uint32_t m_jumpFactor = 100U;
    std::uint32_t m_retryCounter = 0U;
    std::mutex m_mutex;
    std::chrono::steady_clock::time_point m_lastCheckTime;
    std::shared_ptr<SystemCallAPI> m_systemCall;
    std::shared_ptr<ITimer> m_externalTimer;
    std::shared_ptr<ITimer> m_internalTimer;

private:
    ObservableClock m_clock;
};

}  // namespace framework
