// The receiving side's store of tessary: the searches for the seven
// interfaces, the proxies built from found handles and their subscriptions.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "linkcheck/channels.h"
#include "linkcheck/vm_role.h"

namespace linkcheck {

// The find-service handler of a proxy class: takes the whole current list of
// found handles.
template <typename Proxy>
using Find_handler = std::function<void(std::vector<typename Proxy::HandleType>)>;

// Template arguments: the seven proxy classes in channel order, the search
// handle, the instance id, the seven find-service handler types.
template <typename P0, typename P1, typename P2, typename P3, typename P4, typename P5, typename P6,
          typename SearchHandle, typename InstanceId, typename H0 = Find_handler<P0>, typename H1 = Find_handler<P1>,
          typename H2 = Find_handler<P2>, typename H3 = Find_handler<P3>, typename H4 = Find_handler<P4>,
          typename H5 = Find_handler<P5>, typename H6 = Find_handler<P6>>
class Client_Proxy_Interface {
public:
    using Proxies = std::tuple<P0, P1, P2, P3, P4, P5, P6>;
    using Handlers = std::tuple<H0, H1, H2, H3, H4, H5, H6>;
    template <std::size_t I>
    using ProxyAt = std::tuple_element_t<I, Proxies>;
    // HandlerAt<I> is the handler type that the channel-I search takes; start_find_service<I>
    // takes it by value and moves it on to the named function.
    template <std::size_t I>
    using HandlerAt = std::tuple_element_t<I, Handlers>;
    using Search_handle = SearchHandle;
    using Instance_id = InstanceId;

    virtual ~Client_Proxy_Interface() = default;

    // Each search returns the handle of its running search; in Client_Proxy the handler goes to
    // the proxy class's static StartFindService, which is where the found-handle lists come from.
    virtual SearchHandle start_find_service_event1(H0 handler, InstanceId instance) = 0;
    virtual SearchHandle start_find_service_event2(H1 handler, InstanceId instance) = 0;
    virtual SearchHandle start_find_service_event3(H2 handler, InstanceId instance) = 0;
    virtual SearchHandle start_find_service_event4(H3 handler, InstanceId instance) = 0;
    virtual SearchHandle start_find_service_event5(H4 handler, InstanceId instance) = 0;
    virtual SearchHandle start_find_service_event6(H5 handler, InstanceId instance) = 0;
    virtual SearchHandle start_find_service_selftest(H6 handler, InstanceId instance) = 0;

    // Subscribes, once each, the events of the proxies present for the
    // self-test channel and the host's role.
    virtual void subscribe_events(const std::string& hostName) = 0;
    // Unsubscribes every subscribed event.
    virtual void unsubscribe_events() = 0;

    // In Client_Proxy an empty pointer here means the channel has no proxy; subscribe_channel then
    // does nothing for that channel, and unsubscribe_events only clears its mark.
    virtual void set_proxy_event1(const std::shared_ptr<P0>& proxy) = 0;
    virtual std::shared_ptr<P0> get_proxy_event1() = 0;
    virtual void set_proxy_event2(const std::shared_ptr<P1>& proxy) = 0;
    virtual std::shared_ptr<P1> get_proxy_event2() = 0;
    virtual void set_proxy_event3(const std::shared_ptr<P2>& proxy) = 0;
    virtual std::shared_ptr<P2> get_proxy_event3() = 0;
    virtual void set_proxy_event4(const std::shared_ptr<P3>& proxy) = 0;
    virtual std::shared_ptr<P3> get_proxy_event4() = 0;
    virtual void set_proxy_event5(const std::shared_ptr<P4>& proxy) = 0;
    virtual std::shared_ptr<P4> get_proxy_event5() = 0;
    virtual void set_proxy_event6(const std::shared_ptr<P5>& proxy) = 0;
    virtual std::shared_ptr<P5> get_proxy_event6() = 0;
    virtual void set_proxy_selftest(const std::shared_ptr<P6>& proxy) = 0;
    virtual std::shared_ptr<P6> get_proxy_selftest() = 0;

    // The named operations by channel number.
    template <std::size_t I>
    SearchHandle start_find_service(HandlerAt<I> handler, InstanceId instance) {
        // The branch is picked at compile time, so each instantiation calls exactly one named
        // function; for example, start_find_service<2> ends in start_find_service_event3, because
        // channel 2 is event3.
        if constexpr (I == 0)
            return start_find_service_event1(std::move(handler), std::move(instance));
        else if constexpr (I == 1)
            return start_find_service_event2(std::move(handler), std::move(instance));
        else if constexpr (I == 2)
            return start_find_service_event3(std::move(handler), std::move(instance));
        else if constexpr (I == 3)
            return start_find_service_event4(std::move(handler), std::move(instance));
        else if constexpr (I == 4)
            return start_find_service_event5(std::move(handler), std::move(instance));
        else if constexpr (I == 5)
            return start_find_service_event6(std::move(handler), std::move(instance));
        else
            return start_find_service_selftest(std::move(handler), std::move(instance));
    }

    // Subclasses override only the named getters; this indexed form forwards to them, so both
    // spellings always reach the same slot.
    template <std::size_t I>
    std::shared_ptr<ProxyAt<I>> get_proxy() {
        if constexpr (I == 0)
            return get_proxy_event1();
        else if constexpr (I == 1)
            return get_proxy_event2();
        else if constexpr (I == 2)
            return get_proxy_event3();
        else if constexpr (I == 3)
            return get_proxy_event4();
        else if constexpr (I == 4)
            return get_proxy_event5();
        else if constexpr (I == 5)
            return get_proxy_event6();
        else
            return get_proxy_selftest();
    }

    template <std::size_t I>
    void set_proxy(const std::shared_ptr<ProxyAt<I>>& proxy) {
        // Same dispatch as the other two indexed functions; set_proxy<6>(p) ends in
        // set_proxy_selftest(p).
        if constexpr (I == 0)
            set_proxy_event1(proxy);
        else if constexpr (I == 1)
            set_proxy_event2(proxy);
        else if constexpr (I == 2)
            set_proxy_event3(proxy);
        else if constexpr (I == 3)
            set_proxy_event4(proxy);
        else if constexpr (I == 4)
            set_proxy_event5(proxy);
        else if constexpr (I == 5)
            set_proxy_event6(proxy);
        else
            set_proxy_selftest(proxy);
    }
};

// The holder.  Its operations are safe against each other: proxies and marks
// are guarded by one mutex, which is not held around the platform's
// subscribe and unsubscribe calls; those are serialised by a second mutex so
// that a channel is subscribed at most once between two unsubscriptions even
// when several find-service handlers subscribe at the same time.
template <typename P0, typename P1, typename P2, typename P3, typename P4, typename P5, typename P6,
          typename SearchHandle, typename InstanceId, typename H0 = Find_handler<P0>, typename H1 = Find_handler<P1>,
          typename H2 = Find_handler<P2>, typename H3 = Find_handler<P3>, typename H4 = Find_handler<P4>,
          typename H5 = Find_handler<P5>, typename H6 = Find_handler<P6>>
class Client_Proxy
    : public Client_Proxy_Interface<P0, P1, P2, P3, P4, P5, P6, SearchHandle, InstanceId, H0, H1, H2, H3, H4, H5, H6> {
public:
    Client_Proxy() = default;
    // Copying is deleted, and declaring it also removes the implicit move operations. The holder
    // therefore stays where it was built, and others reach it through pointers.
    Client_Proxy(const Client_Proxy&) = delete;
    Client_Proxy& operator=(const Client_Proxy&) = delete;

    // Selftest first.
    ~Client_Proxy() override {
        // This reset releases the holder's references in a fixed order, self-test first and
        // channel 0 last, instead of leaving the order to the tuple's own destruction; a proxy
        // that someone else still shares lives on after its reset.
        std::get<6>(m_proxies).reset();
        std::get<5>(m_proxies).reset();
        std::get<4>(m_proxies).reset();
        std::get<3>(m_proxies).reset();
        std::get<2>(m_proxies).reset();
        std::get<1>(m_proxies).reset();
        std::get<0>(m_proxies).reset();
    }

    // Channel numbers are one below the event numbers: event1 is channel 0, and so on up to event6
    // on channel 5, with the self-test on channel 6.
    SearchHandle start_find_service_event1(H0 handler, InstanceId instance) override {
        return find<0>(std::move(handler), std::move(instance));
    }
    SearchHandle start_find_service_event2(H1 handler, InstanceId instance) override {
        return find<1>(std::move(handler), std::move(instance));
    }
    SearchHandle start_find_service_event3(H2 handler, InstanceId instance) override {
        return find<2>(std::move(handler), std::move(instance));
    }
    SearchHandle start_find_service_event4(H3 handler, InstanceId instance) override {
        return find<3>(std::move(handler), std::move(instance));
    }
    SearchHandle start_find_service_event5(H4 handler, InstanceId instance) override {
        return find<4>(std::move(handler), std::move(instance));
    }
    SearchHandle start_find_service_event6(H5 handler, InstanceId instance) override {
        return find<5>(std::move(handler), std::move(instance));
    }
    SearchHandle start_find_service_selftest(H6 handler, InstanceId instance) override {
        return find<6>(std::move(handler), std::move(instance));
    }

    void subscribe_events(const std::string& hostName) override {
        // The serial lock is held for the whole pass, so a concurrent unsubscribe_events or second
        // subscribe_events waits until every listed channel has been tried.
        std::lock_guard<std::mutex> serial(m_subscribeMutex);
        for (const std::size_t channel : found_channels(role_from_host_name(hostName))) {
            // visit_channel turns the runtime channel number into an index whose type carries the
            // value, so subscribe_channel can be instantiated for that channel.
            visit_channel(channel, [this](auto index) { subscribe_channel<decltype(index)::value>(); });
        }
    }

    void unsubscribe_events() override {
        std::lock_guard<std::mutex> serial(m_subscribeMutex);
        // All kChannelCount channels are visited, not just the role's list, so every mark is
        // cleared whatever host name was used to subscribe.
        for (std::size_t channel = 0; channel < kChannelCount; ++channel) {
            visit_channel(channel, [this](auto index) {
                constexpr std::size_t I = decltype(index)::value;
                std::shared_ptr<std::tuple_element_t<I, Proxies>> proxy;
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    // A channel that was never marked is left alone; the self-test channel is
                    // marked even when its Subscribe threw, so it is unsubscribed here as well.
                    if (!m_subscribed[I]) {
                        return;
                    }
                    // The copy keeps the proxy alive through Unsubscribe even if set_proxy
                    // replaces it meanwhile; the call goes to whichever proxy is in the slot now.
                    proxy = std::get<I>(m_proxies);
                }
                if (proxy) {
                    // m_mutex is not held here, so getters and setters are not blocked by the
                    // platform call. If Unsubscribe throws, the mark stays set and the later
                    // channels of the pass are not visited.
                    Channel<I>::event(*proxy).Unsubscribe();
                }
                std::lock_guard<std::mutex> lock(m_mutex);
                m_subscribed[I] = false;
            });
        }
    }

    // The getters return a copy of the shared pointer, so a caller may keep using a proxy while
    // another thread replaces it.
    void set_proxy_event1(const std::shared_ptr<P0>& proxy) override { set<0>(proxy); }
    std::shared_ptr<P0> get_proxy_event1() override { return get<0>(); }
    void set_proxy_event2(const std::shared_ptr<P1>& proxy) override { set<1>(proxy); }
    std::shared_ptr<P1> get_proxy_event2() override { return get<1>(); }
    void set_proxy_event3(const std::shared_ptr<P2>& proxy) override { set<2>(proxy); }
    std::shared_ptr<P2> get_proxy_event3() override { return get<2>(); }
    void set_proxy_event4(const std::shared_ptr<P3>& proxy) override { set<3>(proxy); }
    std::shared_ptr<P3> get_proxy_event4() override { return get<3>(); }
    void set_proxy_event5(const std::shared_ptr<P4>& proxy) override { set<4>(proxy); }
    std::shared_ptr<P4> get_proxy_event5() override { return get<4>(); }
    void set_proxy_event6(const std::shared_ptr<P5>& proxy) override { set<5>(proxy); }
    std::shared_ptr<P5> get_proxy_event6() override { return get<5>(); }
    void set_proxy_selftest(const std::shared_ptr<P6>& proxy) override { set<6>(proxy); }
    std::shared_ptr<P6> get_proxy_selftest() override { return get<6>(); }

    // Whether a channel counts as subscribed.
    bool is_subscribed(std::size_t channel) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        // at() throws std::out_of_range for a channel of kChannelCount or more; the lock makes the
        // read agree with the marks written by subscribe and unsubscribe.
        return m_subscribed.at(channel);
    }

private:
    using Proxies = std::tuple<P0, P1, P2, P3, P4, P5, P6>;
    using Handlers = std::tuple<H0, H1, H2, H3, H4, H5, H6>;

    template <std::size_t I>
    SearchHandle find(std::tuple_element_t<I, Handlers> handler, InstanceId instance) {
        // No lock is taken: the search touches no member, only the proxy class's static function,
        // so it can run at the same time as any other operation. The handler is moved, and the
        // instance is passed on as it stands.
        return std::tuple_element_t<I, Proxies>::StartFindService(std::move(handler), instance);
    }

    template <std::size_t I>
    void set(const std::shared_ptr<std::tuple_element_t<I, Proxies>>& proxy) {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The old proxy is released once its last owner lets go; the channel's subscription mark
        // is left as it is.
        std::get<I>(m_proxies) = proxy;
    }

    template <std::size_t I>
    std::shared_ptr<std::tuple_element_t<I, Proxies>> get() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return std::get<I>(m_proxies);
    }

    // Runs with m_subscribeMutex held.  The self-test channel is marked before
    // its subscription (a failed one is not retried); a role channel after it
    // (a failed one is retried by the next call).
    template <std::size_t I>
    void subscribe_channel() {
        // The proxy is copied under the lock so that it stays alive during Subscribe even if
        // set<I> replaces the slot meanwhile.
        std::shared_ptr<std::tuple_element_t<I, Proxies>> proxy;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            proxy = std::get<I>(m_proxies);
            // An empty slot or an existing mark ends the call. Because the caller holds
            // m_subscribeMutex, no other subscribe can run between this check and the mark below.
            if (!proxy || m_subscribed[I]) {
                return;
            }
            if (I == kSelftestChannel) {
                m_subscribed[I] = true;
            }
        }
        // If Subscribe throws, a role channel stays unmarked, and the exception leaves
        // subscribe_events before the remaining channels are visited.
        Channel<I>::event(*proxy).Subscribe(1);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_subscribed[I] = true;
    }

    // m_mutex guards m_subscribed and m_proxies; it is mutable so that the const is_subscribed can
    // lock it.
    mutable std::mutex m_mutex;
    // m_subscribeMutex is always taken before m_mutex and never the other way round, so the two
    // locks cannot deadlock each other.
    std::mutex m_subscribeMutex;
    // The array is indexed by channel number and starts as all false.
    std::array<bool, kChannelCount> m_subscribed{};
    // There is one shared pointer per channel, in the same order as P0 to P6, and each is empty
    // until its setter is called.
    std::tuple<std::shared_ptr<P0>, std::shared_ptr<P1>, std::shared_ptr<P2>, std::shared_ptr<P3>, std::shared_ptr<P4>,
               std::shared_ptr<P5>, std::shared_ptr<P6>>
        m_proxies;
};

}  // namespace linkcheck
