// The sending side of tessary: the skeleton holder and the Server that the
// observable uses.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "linkcheck/channels.h"
#include "linkcheck/vm_role.h"
#include "qv/com/runtime/service_handle.h"
#include "zn/com/runtime.h"

namespace linkcheck {

class Server_Skeleton_Interface {
public:
    virtual ~Server_Skeleton_Interface() = default;
    virtual void offer_services(const std::string& hostName) = 0;
    virtual void stop_offer_services(const std::string& hostName) = 0;
    // Creates the skeletons of the host's role, replacing those present.
    virtual void create_skeletons(const std::string& hostName) = 0;
    virtual void send_selftest(std::uint32_t value) = 0;
    virtual void send_event1(std::uint32_t value) = 0;
    virtual void send_event2(std::uint32_t value) = 0;
    virtual void send_event3(std::uint32_t value) = 0;
    virtual void send_event4(std::uint32_t value) = 0;
    virtual void send_event5(std::uint32_t value) = 0;
    virtual void send_event6(std::uint32_t value) = 0;
};

// Owns the skeletons of the seven interfaces (template arguments in channel
// order).  Sends share the holder; creating, offering and stopping take it
// alone, so a reconnect never replaces a skeleton while another thread sends
// on it.  Exceptions of the platform pass through.
template <typename S0, typename S1, typename S2, typename S3, typename S4, typename S5, typename S6>
class Server_Skeleton : public Server_Skeleton_Interface {
public:
    using Skeletons = std::tuple<S0, S1, S2, S3, S4, S5, S6>;
    template <std::size_t I>
    using SkeletonAt = std::tuple_element_t<I, Skeletons>;

    Server_Skeleton() = default;
    Server_Skeleton(const Server_Skeleton&) = delete;
    Server_Skeleton& operator=(const Server_Skeleton&) = delete;

    // Selftest first, AP_HK last.
    ~Server_Skeleton() override {
        std::get<6>(m_slots).reset();
        std::get<5>(m_slots).reset();
        std::get<4>(m_slots).reset();
        std::get<3>(m_slots).reset();
        std::get<2>(m_slots).reset();
        std::get<1>(m_slots).reset();
        std::get<0>(m_slots).reset();
    }

    void create_skeletons(const std::string& hostName) override {
        std::unique_lock<std::shared_mutex> lock(m_mutex);
        for (const std::size_t channel : offered_channels(role_from_host_name(hostName))) {
            visit_channel(channel, [this](auto index) {
                constexpr std::size_t I = decltype(index)::value;
                auto fresh = std::make_unique<SkeletonAt<I>>(qv::com::runtime::Instance_id(Channel<I>::instance_id),
                                                             zn::com::Method_call_processing_mode::kEvent);
                // The new skeleton is in its slot before the old one goes.
                std::get<I>(m_slots).swap(fresh);
            });
        }
    }

    void offer_services(const std::string& hostName) override {
        std::unique_lock<std::shared_mutex> lock(m_mutex);
        for (const std::size_t channel : offered_channels(role_from_host_name(hostName))) {
            visit_channel(channel, [this](auto index) {
                if (auto& skeleton = std::get<decltype(index)::value>(m_slots)) {
                    skeleton->OfferService();
                }
            });
        }
    }

    void stop_offer_services(const std::string& hostName) override {
        std::unique_lock<std::shared_mutex> lock(m_mutex);
        for (const std::size_t channel : offered_channels(role_from_host_name(hostName))) {
            visit_channel(channel, [this](auto index) {
                if (auto& skeleton = std::get<decltype(index)::value>(m_slots)) {
                    skeleton->StopOfferService();
                }
            });
        }
    }

    void send_selftest(std::uint32_t value) override { send<6>(value); }
    void send_event1(std::uint32_t value) override { send<0>(value); }
    void send_event2(std::uint32_t value) override { send<1>(value); }
    void send_event3(std::uint32_t value) override { send<2>(value); }
    void send_event4(std::uint32_t value) override { send<3>(value); }
    void send_event5(std::uint32_t value) override { send<4>(value); }
    void send_event6(std::uint32_t value) override { send<5>(value); }

    // The skeleton of a channel, for inspection; empty when none was created.
    template <std::size_t I>
    SkeletonAt<I>* skeleton() const {
        std::shared_lock<std::shared_mutex> lock(m_mutex);
        return std::get<I>(m_slots).get();
    }

private:
    template <std::size_t I>
    void send(std::uint32_t value) {
        std::shared_lock<std::shared_mutex> lock(m_mutex);
        if (auto& skeleton = std::get<I>(m_slots)) {
            Channel<I>::event(*skeleton).Send(value);
        }
    }

    mutable std::shared_mutex m_mutex;
    std::tuple<std::unique_ptr<S0>, std::unique_ptr<S1>, std::unique_ptr<S2>, std::unique_ptr<S3>, std::unique_ptr<S4>,
               std::unique_ptr<S5>, std::unique_ptr<S6>>
        m_slots;
};

// What the observable calls: each operation logs its line, then makes one
// holder call with the host name or the value.
class Server {
public:
    Server(std::shared_ptr<Server_Skeleton_Interface> serverSkeleton, std::string hostName);

    void init();   // "Init Server", create_skeletons
    void start();  // "Starting Server", offer_services
    void stop();   // "Stopping Server", stop_offer_services
    void send_selftest(std::uint32_t value);
    void send_response_HK_to_AP(std::uint32_t value);  // on HK_AP_response_data
    void send_response_HK_to_JP(std::uint32_t value);  // on HK_JP_response_data
    void send_response_AP_to_HK(std::uint32_t value);  // on AP_HK_response_data

private:
    std::shared_ptr<Server_Skeleton_Interface> m_serverSkeleton;
    std::string m_hostName;
};

}  // namespace linkcheck
