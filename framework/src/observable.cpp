/*
 * Implements state reporting for observables and a time-driven observable that judges liveness
 * from two timers on the same interval. The external timer calls CheckAPI and stamps the time of
 * each success. The internal timer measures how long ago the last success was, then reports alive,
 * tolerates a number of failures, or reports dead and reconnects. The stamp is shared by the two
 * timer threads under a mutex, and the listener hears only changes of state.
 */
#include "framework/observable.h"

#include <utility>

#include "framework/logging.h"

namespace framework {

namespace {

std::int64_t Nanoseconds(std::chrono::steady_clock::time_point time) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

}  // namespace

ObservableBase::ObservableBase(ObservableListener& listener) : m_listener(&listener) {}

void ObservableBase::Disable() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_disabled = true;
}

void ObservableBase::Enable() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_disabled = false;
}

// Every call is logged, but the listener hears only changes of alive while the observable is
// enabled. It is called after the lock is released, so it may call back into this object.
void ObservableBase::NotifyState(const std::string& processName, const std::string& serviceName, bool alive) {
    InfoLog() << "Process " << processName << " alive: " << alive;
    ObservableListener* listener = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_disabled || alive == m_lastAlive) {
            return;
        }
        m_lastAlive = alive;
        listener = m_listener;
    }
    listener->OnObservableStateChanged(this, processName, serviceName, alive);
}

ObservableClock ObservableClock::System() {
    return ObservableClock{[] { return std::chrono::steady_clock::now(); },
                           [](std::int64_t milliseconds) { SleepMilliseconds(milliseconds); }};
}

TimeDrivenObservable::TimeDrivenObservable(ObservableListener& listener, const ConfigurationData& config,
                                           std::shared_ptr<SystemCallAPI> systemCall, const TimerFactory& timerFactory,
                                           ObservableClock clock)
    : ObservableBase(listener),
      m_name(config.name),
      m_interval(config.interval),
      m_retry(config.retry),
      m_systemCall(std::move(systemCall)),
      m_clock(std::move(clock)) {
    // A missing now or sleep is filled in from ObservableClock::System: the steady clock or the
    // interruption-proof sleep.
    if (!m_clock.now) {
        m_clock.now = ObservableClock::System().now;
    }
    if (!m_clock.sleep) {
        m_clock.sleep = ObservableClock::System().sleep;
    }
    m_lastCheckTime = m_clock.now();
    m_externalTimer = timerFactory("ExternalTimerFor_" + m_name);
    m_internalTimer = timerFactory("InternalTimerFor_" + m_name);
}

// The derived class has stopped the timers before its own part went away;
// stopping again here does nothing then, and otherwise keeps the timer
// threads off the members destroyed below.
TimeDrivenObservable::~TimeDrivenObservable() { StopTimers(); }

void TimeDrivenObservable::Start() { StartTimers(); }

void TimeDrivenObservable::Stop() { StopTimers(); }

void TimeDrivenObservable::StartTimers() {
    ConnectAPI();
    // Restamps before the timers start, so the first internal check measures from this start
    // rather than from construction or an earlier stop.
    SetLastCheckTime(m_clock.now());
    if (!m_externalTimer->timer_start([this] { OnExternalTimer(); }, m_interval)) {
        ErrorLog() << "TimeDrivenObservable: External timer start failed!";
    }
    if (!m_internalTimer->timer_start([this] { OnInternalTimer(); }, m_interval)) {
        ErrorLog() << "TimeDrivenObservable: Internal timer start failed!";
    }
}

void TimeDrivenObservable::StopTimers() {
    if (m_internalTimer && !m_internalTimer->timer_stop()) {
        ErrorLog() << "TimeDrivenObservable: Internal timer stop failed!";
    }
    if (m_externalTimer && !m_externalTimer->timer_stop()) {
        ErrorLog() << "TimeDrivenObservable: External timer stop failed!";
    }
}

void TimeDrivenObservable::OnExternalTimer() {
    if (CheckAPI()) {
        SetLastCheckTime(m_clock.now());
    }
}

void TimeDrivenObservable::OnInternalTimer() {
    const std::chrono::steady_clock::time_point nowPoint = m_clock.now();
    const std::int64_t now = Nanoseconds(nowPoint);
    const std::int64_t last = Nanoseconds(GetLastCheckTime());
    const std::int64_t elapsed = (now - last) / 1000000;

    const std::uint32_t jumpLimit = m_jumpFactor * m_interval;  // wraps modulo 2^32
    // A negative elapsed casts to a very large unsigned value, so a clock reading earlier than the
    // stamp also counts as a jump. After a jump the stamp is reset and no verdict is given.
    if (jumpLimit < static_cast<std::uint32_t>(elapsed)) {
        DebugLog() << "Network time got changed from the last check";
        SetLastCheckTime(nowPoint);
        return;
    }

    const std::int64_t nowMs = now / 1000000;
    const std::int64_t lastMs = last / 1000000;
    // Alive when the last success lies within interval times tolerance. With an interval of 1000
    // and a tolerance of 1.5, an elapsed 1400 ms passes and 1600 fails.
    if (static_cast<float>(elapsed) <= static_cast<float>(m_interval) * m_tolerance) {
        InfoLog() << "API Check succeeded for " << m_name << " (now = " << nowMs << ", last = " << lastMs << ").";
        NotifyState(m_name, m_name, true);
        m_retryCounter = 0U;
        return;
    }

    ErrorLog() << "API Check failed for " << m_name << " (now = " << nowMs << ", last = " << lastMs << "). Retry count "
               << m_retryCounter;
    // With m_retry of 2, the first two failures in a row only count up to 2 and the third reports
    // dead; a success in between resets the count.
    if (m_retry > m_retryCounter) {
        ++m_retryCounter;
        return;
    }
    NotifyState(m_name, m_name, false);
    ConnectAPI();
    m_retryCounter = 0U;
    const std::uint32_t pause = 2U * m_interval;  // wraps modulo 2^32
    if (pause != 0U) {
        // The pause runs on the internal timer's thread, so its next check comes later, and a
        // timer_stop meanwhile waits for the pause to end.
        m_clock.sleep(static_cast<std::int64_t>(pause));
    }
}

std::chrono::steady_clock::time_point TimeDrivenObservable::GetLastCheckTime() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lastCheckTime;
}

void TimeDrivenObservable::SetLastCheckTime(std::chrono::steady_clock::time_point time) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lastCheckTime = time;
}

}  // namespace framework
