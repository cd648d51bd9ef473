// Recording stand-ins of the update-manager and diagnostic-manager adapters,
// of the generated proxy classes under the real adapters, and of the
// observables' poll.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ara/ucm/package_management_common.h"
#include "framework/observable.h"
#include "qv/com/runtime/service_handle.h"
#include "servicechecks/dm_api.h"
#include "servicechecks/service_poll.h"
#include "servicechecks/ucm_api.h"
#include "zn/com/runtime.h"
#include "zn/dm/types/operation_cycle_state.h"

namespace servicechecks_test {

using Output = ara::ucm::PackageManagement::GetVersions::Output;
using State = zn::dm::types::OperationCycleStateType;

// Every fake search that finds something returns exactly this one handle, so a found search always
// yields a list of size 1.
inline qv::com::runtime::Service_handle Handle(const char* service) { return {service, "1", 42}; }

// How a fake answers one call.
template <typename T>
struct Answer {
    // value: the future gets the value on a thread of its own after the delay. throws_at_call:
    // Call itself throws and returns no future. delivers_exception: the future gets the exception
    // after the delay. never: the promise is held until Release or the fake's destructor.
    enum class Kind { value, throws_at_call, delivers_exception, never };
    Kind kind = Kind::value;
    T value{};
    std::exception_ptr error;
    // The value or the exception reaches the future this much later.
    std::chrono::milliseconds delay{0};

    // The aggregate order is kind, value, error, delay; With(x, 300ms) makes the future ready with
    // x about 300 ms after the call.
    static Answer With(T v, std::chrono::milliseconds after = {}) { return {Kind::value, std::move(v), {}, after}; }
    template <typename E>
    static Answer ThrowsAtCall(E e) {
        // No delay applies, because nothing reaches a future: Call rethrows the error before it
        // returns.
        return {Kind::throws_at_call, {}, std::make_exception_ptr(e), {}};
    }
    template <typename E>
    static Answer Delivers(E e, std::chrono::milliseconds after = {}) {
        return {Kind::delivers_exception, {}, std::make_exception_ptr(e), after};
    }
    // The value is not used; the answer comes only from a later Release, or the destructor's
    // Release(Value{}).
    static Answer Never() { return {Kind::never, {}, {}, {}}; }
};

// The part of both fake adapters: scripted searches, proxy creation and
// calls, every operation written to the journal ("find", "create", "call").
template <typename Interface, typename Value>
class FakeAPI : public Interface {
public:
    // Held calls are answered first with a default value, so no future is left without an answer.
    // The delivery threads are joined outside the lock after being swapped out, so destruction can
    // wait up to the longest scripted delay.
    ~FakeAPI() override {
        Release(Value{});
        std::vector<std::thread> deliveries;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            deliveries.swap(m_deliveries);
        }
        for (auto& delivery : deliveries) {
            delivery.join();
        }
    }

    // Searches answer from the script, one entry per search (true: found);
    // once it is used up, the last entry holds.
    void ScriptFinds(std::deque<bool> finds) {
        // The script is replaced, not appended to; any entries left from an earlier script are
        // dropped.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_finds = std::move(finds);
    }
    // The next CreateProxy calls throw this many times.
    void FailCreates(int count) { m_failingCreates = count; }
    // The answer applies to later calls only: Call copies it under the lock, so a call already
    // made keeps the answer it started with.
    void SetAnswer(Answer<Value> answer) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_answer = std::move(answer);
    }
    // Lets a test mark the proxy as present without going through CreateProxy and its scripted
    // failures.
    void SetProxy(bool created) { m_proxy = created; }
    // Answers the calls held by Answer::Never with the value.
    void Release(Value value) {
        // Every held call gets the same value; the list is cleared, so a second Release answers
        // only calls held since the first one.
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& held : m_held) {
            held.set_value(value);
        }
        m_held.clear();
    }

    // Returns a copy, so the test can read it while calls on other threads go on writing entries.
    std::vector<std::string> Journal() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_journal;
    }

    // An empty script means not found. The last entry is never popped, so it repeats; for example,
    // {false, false, true} gives not found, not found, then found on every later search.
    std::vector<qv::com::runtime::Service_handle> FindService() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_journal.push_back("find");
        bool found = m_finds.empty() ? false : m_finds.front();
        if (m_finds.size() > 1) {
            m_finds.pop_front();
        }
        if (!found) {
            return {};
        }
        return {Handle("fake")};
    }
    // The entry is recorded before the failure check, so failed attempts also appear as "create
    // <n>". After FailCreates(2), the first two calls throw and the third sets the proxy.
    void CreateProxy(std::vector<qv::com::runtime::Service_handle> handles) override {
        Record("create " + std::to_string(handles.size()));
        if (m_failingCreates > 0) {
            --m_failingCreates;
            throw zn::com::Invalid_argument_exception("Service handle does not name an instance of fake");
        }
        m_proxy = true;
    }
    bool IsProxyCreated() override { return m_proxy; }

protected:
    // "call" is journaled even when the answer throws at the call. rethrow_exception leaves
    // through the lock guard, which unlocks the mutex. Delivery threads are not joined here, only
    // in the destructor.
    zn::com::Future<Value> Call() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_journal.push_back("call");
        const Answer<Value> answer = m_answer;
        std::promise<Value> promise;
        zn::com::Future<Value> future = promise.get_future();
        switch (answer.kind) {
            case Answer<Value>::Kind::throws_at_call:
                std::rethrow_exception(answer.error);
            case Answer<Value>::Kind::never:
                m_held.push_back(std::move(promise));
                break;
            default:
                // The lambda owns the promise and a copy of the answer, so a later SetAnswer
                // cannot change a delivery already scheduled.
                m_deliveries.emplace_back([promise = std::move(promise), answer]() mutable {
                    std::this_thread::sleep_for(answer.delay);
                    if (answer.error) {
                        promise.set_exception(answer.error);
                    } else {
                        promise.set_value(answer.value);
                    }
                });
        }
        return future;
    }

private:
    void Record(std::string entry) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_journal.push_back(std::move(entry));
    }

    // Guards the script, answer, held promises, delivery threads and journal; the create count and
    // the proxy flag are atomics and are read without it.
    std::mutex m_mutex;
    std::deque<bool> m_finds;
    std::atomic<int> m_failingCreates{0};
    std::atomic<bool> m_proxy{false};
    Answer<Value> m_answer;
    std::vector<std::promise<Value>> m_held;
    std::vector<std::thread> m_deliveries;
    std::vector<std::string> m_journal;
};

// Both adapters route their single call through FakeAPI::Call, so they share the scripted answer
// and the "call" journal entry.
class FakeUCMAPI : public FakeAPI<servicechecks::ARA_UCM_API_Interface, Output> {
public:
    zn::com::Future<Output> GetVersions() override { return Call(); }
};

class FakeDMAPI : public FakeAPI<servicechecks::ARA_DM_API_Interface, State> {
public:
    // Same path as GetVersions, with the diagnostic state as the delivered value.
    zn::com::Future<State> GetState() override { return Call(); }
};

// The poll of an observable under test: pauses are recorded (and can run an
// action of the test); a stop is requested after the given number of tests.
class RecordingPoll {
public:
    // The sleep callable records the pause and copies the action under the lock, then runs the
    // action after the lock is released. The action can therefore call OnSleep or Sleeps without
    // deadlock. The stop callable counts every test; with StopAfter(2), it returns false, false,
    // then true.
    servicechecks::ServicePoll Poll() {
        return {[this](std::int64_t milliseconds) {
                    std::function<void()> action;
                    {
                        std::lock_guard<std::mutex> lock(m_mutex);
                        m_sleeps.push_back(milliseconds);
                        action = m_onSleep;
                    }
                    if (action) {
                        action();
                    }
                },
                [this] { return ++m_stopTests > m_stopAfter; }};
    }
    // The test counter is never reset, so the limit is compared against every test made since
    // construction, not since this call.
    void StopAfter(int tests) { m_stopAfter = tests; }
    void OnSleep(std::function<void()> action) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_onSleep = std::move(action);
    }
    std::vector<std::int64_t> Sleeps() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_sleeps;
    }

private:
    std::mutex m_mutex;
    std::vector<std::int64_t> m_sleeps;
    std::function<void()> m_onSleep;
    std::atomic<int> m_stopTests{0};
    std::atomic<int> m_stopAfter{1 << 30};
};

// Ignores every state change, for tests that check only the log lines or the result.
class NullListener : public framework::ObservableListener {
public:
    void OnObservableStateChanged(framework::Observable*, const std::string&, const std::string&, bool) override {}
};

// Generated-style proxies with the members the real adapters use.  Searches
// find nothing until Offered() is set; calls answer at once.
struct FakeOffer {
    // A function-local static shared by both fake proxies and every test in the process; once set,
    // it stays set until a test sets it back.
    static std::atomic<bool>& Offered() {
        static std::atomic<bool> offered{false};
        return offered;
    }
    static std::vector<qv::com::runtime::Service_handle> Find() {
        if (!Offered()) {
            return {};
        }
        return {Handle("fake")};
    }
};

class FakePackageManagementProxy {
public:
    explicit FakePackageManagementProxy(const qv::com::runtime::Service_handle&) {}
    // The instance id is ignored; the result depends only on FakeOffer::Offered().
    static std::vector<qv::com::runtime::Service_handle> FindService(const qv::com::runtime::Instance_id&) {
        return FakeOffer::Find();
    }
    // The future is already ready when it is returned, with one cluster named "nav" at version
    // "1.0".
    zn::com::Future<Output> GetVersions() {
        std::promise<Output> answer;
        answer.set_value(Output{{{"nav", "1.0", {}}}});
        return answer.get_future();
    }
};

class FakeOperationCycleProxy {
public:
    explicit FakeOperationCycleProxy(const qv::com::runtime::Service_handle&) {}
    static std::vector<qv::com::runtime::Service_handle> FindService(const qv::com::runtime::Instance_id&) {
        return FakeOffer::Find();
    }
    struct StateField {
        zn::com::Future<servicechecks_test::State> Get() {
            std::promise<servicechecks_test::State> answer;
            // Always delivers the same fixed state, already set when the future is returned.
            answer.set_value(static_cast<servicechecks_test::State>(3));
            return answer.get_future();
        }
    } State;
};

}  // namespace servicechecks_test
