// The receiving side of tessary: starts the searches of this VM's role,
// binds one proxy per interface to the first instance found, subscribes
// through the proxy holder and records every value received.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "framework/logging.h"
#include "linkcheck/channels.h"
#include "linkcheck/client_proxy.h"
#include "linkcheck/vm_role.h"
#include "zn/com/exceptions.h"

namespace linkcheck {

// What arrived on one channel.  A receive handler stores the value and then
// clears the flag; a reader that sees the flag clear reads that value or a
// later one.
struct ReceivedValue {
    std::atomic<bool> waiting{true};
    std::atomic<std::uint32_t> value{0};
};

// Template arguments as Client_Proxy_Interface, then the seven vector types
// of found handles.
template <typename P0, typename P1, typename P2, typename P3, typename P4, typename P5, typename P6,
          typename SearchHandle, typename InstanceId, typename H0 = Find_handler<P0>, typename H1 = Find_handler<P1>,
          typename H2 = Find_handler<P2>, typename H3 = Find_handler<P3>, typename H4 = Find_handler<P4>,
          typename H5 = Find_handler<P5>, typename H6 = Find_handler<P6>,
          typename V0 = std::vector<typename P0::HandleType>, typename V1 = std::vector<typename P1::HandleType>,
          typename V2 = std::vector<typename P2::HandleType>, typename V3 = std::vector<typename P3::HandleType>,
          typename V4 = std::vector<typename P4::HandleType>, typename V5 = std::vector<typename P5::HandleType>,
          typename V6 = std::vector<typename P6::HandleType>>
class Client {
public:
    using ProxyInterface =
        Client_Proxy_Interface<P0, P1, P2, P3, P4, P5, P6, SearchHandle, InstanceId, H0, H1, H2, H3, H4, H5, H6>;

    Client(std::shared_ptr<ProxyInterface> clientProxy, const std::string& hostName)
        : m_clientProxy(std::move(clientProxy)),
          m_instanceIds{InstanceId(Channel<0>::instance_id), InstanceId(Channel<1>::instance_id),
                        InstanceId(Channel<2>::instance_id), InstanceId(Channel<3>::instance_id),
                        InstanceId(Channel<4>::instance_id), InstanceId(Channel<5>::instance_id),
                        InstanceId(Channel<6>::instance_id)},
          m_guard(std::make_shared<Guard>()) {
        for (auto& last : m_lastValue) {
            last.store(0, std::memory_order_relaxed);
        }
        m_hostName = hostName;
    }

    // No handler of this Client runs any more once the destructor has taken
    // the guard: running ones are waited for, later ones return at once.
    ~Client() {
        {
            std::unique_lock<std::shared_mutex> lock(m_guard->mutex);
            m_guard->alive = false;
        }
        for (std::size_t channel = kChannelCount; channel-- > 0;) {
            m_findServiceHandles[channel].reset();
        }
    }

    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Starts the searches of this VM: the self-test channel, then the role's.
    void init() {
        for (const std::size_t channel : found_channels(role_from_host_name(m_hostName))) {
            visit_channel(channel, [this](auto index) {
                constexpr std::size_t I = decltype(index)::value;
                SearchHandle search =
                    m_clientProxy->template start_find_service<I>(make_find_handler<I>(), m_instanceIds[I]);
                m_findServiceHandles[I] = std::make_unique<SearchHandle>(std::move(search));
                framework::InfoLog() << Channel<I>::registered;
            });
        }
    }

    // Subscribes every event of the role whose proxy is present; false after
    // an invalid-argument exception (logged).
    bool subscribe() {
        try {
            m_clientProxy->subscribe_events(m_hostName);
        } catch (const zn::com::Invalid_argument_exception& error) {
            framework::ErrorLog() << error.what();
            return false;
        }
        return true;
    }

    void start_receiving_event1() { start_receiving<0>(); }
    void start_receiving_event2() { start_receiving<1>(); }
    void start_receiving_event3() { start_receiving<2>(); }
    void start_receiving_event4() { start_receiving<3>(); }
    void start_receiving_event5() { start_receiving<4>(); }
    void start_receiving_event6() { start_receiving<5>(); }
    void start_receiving_selftest() { start_receiving<6>(); }

    ReceivedValue& received(std::size_t channel) { return m_received.at(channel); }
    std::uint32_t last_value(std::size_t channel) const {
        return m_lastValue.at(channel).load(std::memory_order_relaxed);
    }
    const std::shared_ptr<ProxyInterface>& proxy_holder() const noexcept { return m_clientProxy; }

private:
    using Vectors = std::tuple<V0, V1, V2, V3, V4, V5, V6>;
    template <std::size_t I>
    using ProxyAt = typename ProxyInterface::template ProxyAt<I>;

    struct Guard {
        std::shared_mutex mutex;
        bool alive = true;
    };

    template <std::size_t I>
    typename ProxyInterface::template HandlerAt<I> make_find_handler() {
        return [this, guard = m_guard](std::tuple_element_t<I, Vectors> handles) {
            std::shared_lock<std::shared_mutex> lock(guard->mutex);
            if (!guard->alive) {
                return;
            }
            try {
                on_found<I>(handles);
            } catch (const std::exception& error) {
                framework::ErrorLog() << "COM: " << error.what();
            }
        };
    }

    template <std::size_t I>
    void on_found(const std::tuple_element_t<I, Vectors>& handles) {
        for (const auto& handle : handles) {
            framework::InfoLog() << "Event server with instance id " << handle.get_instance_id().to_string()
                                 << " available";
        }
        if (!handles.empty() && !m_clientProxy->template get_proxy<I>()) {
            const auto& first = handles.front();
            m_clientProxy->template set_proxy<I>(std::make_shared<ProxyAt<I>>(first));
            framework::InfoLog() << "Event server " << first.get_instance_id().to_string() << " initialized";
            if (subscribe()) {
                framework::InfoLog() << "Subscribe Event with instance id " << first.get_instance_id().to_string();
                start_receiving<I>();
            }
        }
        if (handles.empty() && m_clientProxy->template get_proxy<I>()) {
            framework::ErrorLog() << (I == 0 ? "Lost Event server instance " : "Lost Event server instance");
        }
    }

    // Installs the channel's receive handler from a short-lived thread of its own.
    template <std::size_t I>
    void start_receiving() {
        std::thread([this, guard = m_guard] {
            std::shared_lock<std::shared_mutex> lock(guard->mutex);
            if (!guard->alive) {
                return;
            }
            if (auto proxy = m_clientProxy->template get_proxy<I>()) {
                Channel<I>::event(*proxy).SetReceiveHandler([this, guard] {
                    std::shared_lock<std::shared_mutex> handlerLock(guard->mutex);
                    if (guard->alive) {
                        on_receive<I>();
                    }
                });
            }
        }).detach();
    }

    template <std::size_t I>
    void on_receive() {
        auto proxy = m_clientProxy->template get_proxy<I>();
        if (!proxy) {
            return;
        }
        bool taken = false;
        std::uint32_t value = 0;
        Channel<I>::event(*proxy).GetNewSamples([&](const auto& sample) {
            if (!taken) {
                value = *sample;
                taken = true;
            }
        });
        // Two quick arrivals may both have been taken by the previous call.
        if (!taken) {
            return;
        }
        m_lastValue[I].store(value, std::memory_order_relaxed);
        framework::DebugLog() << "received data from " << m_instanceIds[I].to_string() << ": " << value;
        m_received[I].value.store(value);
        m_received[I].waiting.store(false);
    }

    std::shared_ptr<ProxyInterface> m_clientProxy;
    std::string m_hostName;
    std::array<std::atomic<std::uint32_t>, kChannelCount> m_lastValue;
    std::array<InstanceId, kChannelCount> m_instanceIds;
    std::array<std::unique_ptr<SearchHandle>, kChannelCount> m_findServiceHandles;
    std::array<ReceivedValue, kChannelCount> m_received;
    std::shared_ptr<Guard> m_guard;
};

}  // namespace linkcheck
