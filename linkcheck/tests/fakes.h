// Recording stand-ins of the generated proxy and skeleton classes: every
// operation appends "<operation> <instance id>" to one process-wide journal,
// so that tests see what was created, offered, found and subscribed, in order.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "linkcheck/client.h"
#include "linkcheck/client_proxy.h"
#include "linkcheck/server.h"
#include "qv/com/runtime/service_handle.h"
#include "zn/com/exceptions.h"
#include "zn/com/runtime.h"

namespace test_support {

// The three VM host names of this build.
inline const std::string kHk = linkcheck::kHousekeepingHostName;
inline const std::string kAp = linkcheck::kAdaptiveHostName;
inline const std::string kJp = linkcheck::kJavaHostName;

// A process-wide, mutex-guarded list of entries, because handlers run by the client may record
// from threads other than the test body.
class Journal {
public:
    // A function-local static, built on first use and shared by every test in the process.
    static Journal& instance() {
        static Journal journal;
        return journal;
    }
    void add(std::string entry) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_entries.push_back(std::move(entry));
    }
    // Returns a copy taken under the lock, so callers can iterate over it without holding the lock
    // while other threads keep recording.
    std::vector<std::string> entries() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_entries;
    }
    // Entries that start with the prefix, in order.
    std::vector<std::string> starting(const std::string& prefix) {
        std::vector<std::string> result;
        for (const auto& e : entries()) {
            // rfind at position 0 matches only at the start, so this is a starts-with test. The
            // prefix "proxy" keeps "proxy HK_JP 7" and drops "subscribe HK_JP 1".
            if (e.rfind(prefix, 0) == 0) {
                result.push_back(e);
            }
        }
        return result;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_entries.clear();
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_entries;
};

// Shorthand that every fake operation uses to append one entry to the shared journal.
inline void record(const std::string& entry) { Journal::instance().add(entry); }

// Failures a test can switch on, by instance id.
struct Failures {
    // Process-wide like the journal, so a test switches a failure on before the code under test
    // reaches the fake.
    static Failures& instance() {
        static Failures failures;
        return failures;
    }
    // Guards the two switches for subscribe_fails, send_fails and reset.
    std::mutex mutex;
    // Instance ids whose Subscribe throws; several ids may be listed.
    std::vector<std::string> subscribe;  // Subscribe throws Invalid_argument_exception
    // A single switch for every FakeSkeletonEvent, unlike subscribe, which works per instance id.
    bool send = false;                   // Send throws Transport_exception

    // A linear search under the lock; an id that is not listed subscribes normally.
    bool subscribe_fails(const std::string& id) {
        std::lock_guard<std::mutex> lock(mutex);
        return std::find(subscribe.begin(), subscribe.end(), id) != subscribe.end();
    }
    bool send_fails() {
        std::lock_guard<std::mutex> lock(mutex);
        return send;
    }
    // Switches every failure off; reset_fakes calls this between tests.
    void reset() {
        std::lock_guard<std::mutex> lock(mutex);
        subscribe.clear();
        send = false;
    }
};

// The search-handle type the client receives from StartFindService; it carries only the searched
// instance id.
struct FakeSearch {
    std::string id;
};

// One proxy event: samples are queued by deliver() and handed out by GetNewSamples.
class FakeProxyEvent {
public:
    // The id names this event in every journal entry it writes and in the subscribe failure check.
    explicit FakeProxyEvent(std::string id) : m_id(std::move(id)) {}

    // The failure check comes first, so a refused call records "subscribe-failed <id>" and throws
    // without a "subscribe" entry. Otherwise the entry ends with the reserve count.
    void Subscribe(std::size_t reserve) {
        if (Failures::instance().subscribe_fails(m_id)) {
            record("subscribe-failed " + m_id);
            throw zn::com::Invalid_argument_exception();
        }
        record("subscribe " + m_id + " " + std::to_string(reserve));
    }
    void Unsubscribe() { record("unsubscribe " + m_id); }
    // Replaces any earlier handler and counts every call, so tests can tell how many times
    // reception was started.
    void SetReceiveHandler(std::function<void()> handler) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_handler = std::move(handler);
        ++m_handlerSets;
    }
    template <typename F>
    std::size_t GetNewSamples(F&& f) {
        std::deque<std::uint32_t> taken;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            taken.swap(m_samples);
        }
        for (auto value : taken) {
            // Each value goes out as a shared pointer to const, the same shape as a sample
            // pointer.
            f(std::make_shared<const std::uint32_t>(value));
        }
        return taken.size();
    }

    // Queues a sample; calls the receive handler when `notify`.
    void deliver(std::uint32_t value, bool notify = true) {
        std::function<void()> handler;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_samples.push_back(value);
            handler = m_handler;
        }
        if (notify && handler) {
            handler();
        }
    }
    // Calls the receive handler without a new sample.
    void notify() {
        std::function<void()> handler;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            handler = m_handler;
        }
        if (handler) {
            handler();
        }
    }
    int handler_sets() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_handlerSets;
    }

private:
    std::string m_id;
    std::mutex m_mutex;
    // Empty until SetReceiveHandler is called; until then, deliver and notify call nothing.
    std::function<void()> m_handler;
    // Samples that were delivered but not yet taken, in arrival order.
    std::deque<std::uint32_t> m_samples;
    int m_handlerSets = 0;
};

// Skeleton-side event. Send records "send <id> <value>" so tests see what the server sent and in
// which order.
class FakeSkeletonEvent {
public:
    explicit FakeSkeletonEvent(std::string id) : m_id(std::move(id)) {}
    // With the send failure on, it throws Transport_exception before recording, so a failed send
    // leaves no journal entry.
    void Send(std::uint32_t value) {
        if (Failures::instance().send_fails()) {
            throw zn::com::Transport_exception();
        }
        record("send " + m_id + " " + std::to_string(value));
    }

private:
    std::string m_id;
};

// Generates NAME##Proxy and NAME##Skeleton, with an event member named EVENT and instance id
// INSTANCE. Each proxy class keeps one search handler in a function-local static. StartFindService
// records "find <id>" and replaces that handler. found() copies it under the lock, calls it
// outside, and throws logic_error when none is set, as after forget(). handle(p) builds a
// Service_handle for provider p, and constructing a proxy records "proxy <INSTANCE> <p>". The
// skeleton records create with the mode as an int, offer, stop, and destroy from its destructor.
#define LINKCHECK_FAKE_INTERFACE(NAME, EVENT, INSTANCE)                                                    \
    class NAME##Proxy {                                                                                    \
    public:                                                                                                \
        using HandleType = qv::com::runtime::Service_handle;                                               \
        using Handler = std::function<void(std::vector<HandleType>)>;                                      \
        explicit NAME##Proxy(const HandleType& handle) : EVENT(INSTANCE), m_handle(handle) {               \
            record("proxy " INSTANCE " " + std::to_string(handle.get_provider()));                         \
        }                                                                                                  \
        static FakeSearch StartFindService(Handler handler, const qv::com::runtime::Instance_id& id) {     \
            record("find " + id.to_string());                                                              \
            std::lock_guard<std::mutex> lock(registry_mutex());                                            \
            registry() = std::move(handler);                                                               \
            return FakeSearch{id.to_string()};                                                             \
        }                                                                                                  \
        /* Calls the search's handler as the platform would. */                                            \
        static void found(std::vector<HandleType> handles) {                                               \
            Handler handler;                                                                               \
            {                                                                                              \
                std::lock_guard<std::mutex> lock(registry_mutex());                                        \
                handler = registry();                                                                      \
            }                                                                                              \
            if (!handler)                                                                                  \
                throw std::logic_error("no search for " INSTANCE);                                         \
            handler(std::move(handles));                                                                   \
        }                                                                                                  \
        static HandleType handle(std::uint64_t provider) { return HandleType(#NAME, INSTANCE, provider); } \
        static void forget() {                                                                             \
            std::lock_guard<std::mutex> lock(registry_mutex());                                            \
            registry() = nullptr;                                                                          \
        }                                                                                                  \
        FakeProxyEvent EVENT;                                                                              \
        const HandleType& handle() const { return m_handle; }                                              \
                                                                                                           \
    private:                                                                                               \
        static std::mutex& registry_mutex() {                                                              \
            static std::mutex m;                                                                           \
            return m;                                                                                      \
        }                                                                                                  \
        static Handler& registry() {                                                                       \
            static Handler h;                                                                              \
            return h;                                                                                      \
        }                                                                                                  \
        HandleType m_handle;                                                                               \
    };                                                                                                     \
    class NAME##Skeleton {                                                                                 \
    public:                                                                                                \
        NAME##Skeleton(qv::com::runtime::Instance_id id, zn::com::Method_call_processing_mode mode)        \
            : EVENT(id.to_string()), m_id(id.to_string()) {                                                \
            record("create " + m_id + " mode " + std::to_string(static_cast<int>(mode)));                  \
        }                                                                                                  \
        ~NAME##Skeleton() { record("destroy " + m_id); }                                                   \
        void OfferService() { record("offer " + m_id); }                                                   \
        void StopOfferService() { record("stop " + m_id); }                                                \
        FakeSkeletonEvent EVENT;                                                                           \
                                                                                                           \
    private:                                                                                               \
        std::string m_id;                                                                                  \
    };

// The fakes take the instance id by value, as the generated skeletons do.
// NOLINTBEGIN(performance-unnecessary-value-param)
LINKCHECK_FAKE_INTERFACE(AP_HK, AP_HK_query_data, "AP_HK")
LINKCHECK_FAKE_INTERFACE(HK_AP, HK_AP_response_data, "HK_AP")
LINKCHECK_FAKE_INTERFACE(JP_HK, JP_HK_query_data, "JP_HK")
LINKCHECK_FAKE_INTERFACE(HK_JP, HK_JP_response_data, "HK_JP")
LINKCHECK_FAKE_INTERFACE(HK_AP2, HK_AP_query_data, "HK_AP2")
LINKCHECK_FAKE_INTERFACE(AP_HK2, AP_HK_response_data, "AP_HK2")
LINKCHECK_FAKE_INTERFACE(Selftest, selftest_data, "selftest")
// NOLINTEND(performance-unnecessary-value-param)

#undef LINKCHECK_FAKE_INTERFACE

#define LINKCHECK_FAKE_PROXIES                                                                           \
    AP_HKProxy, HK_APProxy, JP_HKProxy, HK_JPProxy, HK_AP2Proxy, AP_HK2Proxy, SelftestProxy, FakeSearch, \
        qv::com::runtime::Instance_id

using FakeProxyInterface = linkcheck::Client_Proxy_Interface<LINKCHECK_FAKE_PROXIES>;
using FakeProxyHolder = linkcheck::Client_Proxy<LINKCHECK_FAKE_PROXIES>;
using FakeClient = linkcheck::Client<LINKCHECK_FAKE_PROXIES>;

#undef LINKCHECK_FAKE_PROXIES

using FakeSkeletonHolder = linkcheck::Server_Skeleton<AP_HKSkeleton, HK_APSkeleton, JP_HKSkeleton, HK_JPSkeleton,
                                                      HK_AP2Skeleton, AP_HK2Skeleton, SelftestSkeleton>;

// Clears the journal, the failures and the searches.
inline void reset_fakes() {
    // Clears the shared journal and failures first, then each class's search handler. As a result,
    // found() on a channel the next test has not searched throws instead of calling a handler left
    // over from an earlier test.
    Journal::instance().clear();
    Failures::instance().reset();
    AP_HKProxy::forget();
    HK_APProxy::forget();
    JP_HKProxy::forget();
    HK_JPProxy::forget();
    HK_AP2Proxy::forget();
    AP_HK2Proxy::forget();
    SelftestProxy::forget();
}

}  // namespace test_support
