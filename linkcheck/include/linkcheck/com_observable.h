// The observable of tessary: checks the communication path with a self-test
// value and answers the query events of peer VMs on its reply thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "framework/configuration.h"
#include "framework/logging.h"
#include "framework/observable.h"
#include "framework/system_call.h"
#include "framework/timer.h"
#include "linkcheck/channels.h"
#include "linkcheck/client.h"
#include "linkcheck/vm_role.h"

namespace linkcheck {

// One value drawn uniformly from 1 to 200.
std::uint32_t random_selftest_value();

// Logs both values at debug level; a difference also at error level
// ("COM: Expected value <reference>, received value <received>").  True when
// they are equal.
bool compare_selftest_values(std::uint32_t reference, std::uint32_t received);

// How long the check waits for its self-test value, and how often it looks.
constexpr std::chrono::milliseconds kSelftestWait{1000};
constexpr std::chrono::milliseconds kSelftestPoll{10};
// Rest of the reply thread between two passes, and its poll while it waits
// for a query.
constexpr std::chrono::milliseconds kReplyRest{20};
constexpr std::chrono::milliseconds kReplyPoll{10};

template <typename ClientT, typename ServerT, typename ProxyInterfaceT, typename SkeletonInterfaceT>
class COMObservable : public framework::TimeDrivenObservable {
public:
    COMObservable(framework::ObservableListener& listener, const framework::ConfigurationData& config,
                  std::shared_ptr<ProxyInterfaceT> clientProxy, std::shared_ptr<SkeletonInterfaceT> serverSkeleton,
                  const std::string& hostName, std::shared_ptr<framework::SystemCallAPI> systemCall)
        : TimeDrivenObservable(listener, config, std::move(systemCall), framework::CreateTimer),
          m_client(std::make_shared<ClientT>(clientProxy, hostName)),
          m_server(std::make_shared<ServerT>(serverSkeleton, hostName)),
          m_clientProxy(std::move(clientProxy)),
          m_serverSkeleton(std::move(serverSkeleton)),
          m_hostName(hostName),
          m_stopReplyThread(false) {}

    // The timers are stopped first (a no-op after Stop), so that no check
    // runs on members that are already gone.
    ~COMObservable() override {
        StopTimers();
        m_stopReplyThread.store(true);
        if (m_replyThread.joinable()) {
            m_replyThread.join();
        }
    }

    COMObservable(const COMObservable&) = delete;
    COMObservable& operator=(const COMObservable&) = delete;

    // Offers this VM's interfaces before it looks for any, so that the
    // self-test search lists this process's own offer first and the check
    // gets its own value back; then starts the reply thread.
    void ConnectAPI() override {
        try {
            m_server->init();
            m_server->start();
        } catch (const std::exception& error) {
            framework::ErrorLog() << "COM: " << error.what();
        }
        try {
            m_client->init();
        } catch (const std::exception& error) {
            framework::ErrorLog() << "COM: " << error.what();
        }
        try {
            reply_queries();
        } catch (const std::exception& error) {
            framework::ErrorLog() << "COM: " << error.what();
        }
    }

    bool CheckAPI() override {
        try {
            const std::uint32_t value = random_selftest_value();
            const auto deadline = std::chrono::steady_clock::now() + kSelftestWait;
            ReceivedValue& selftest = m_client->received(kSelftestChannel);
            selftest.waiting.store(true);
            if (role_from_host_name(m_hostName) == VmRole::OTHER) {
                framework::ErrorLog() << "COM: Invalid hostname: " << m_hostName;
                return true;
            }
            m_server->send_selftest(value);
            while (selftest.waiting.load()) {
                std::this_thread::sleep_for(kSelftestPoll);
                if (std::chrono::steady_clock::now() > deadline) {
                    break;
                }
            }
            compare_selftest_values(value, selftest.value.load());
            return true;
        } catch (const std::exception& error) {
            framework::ErrorLog() << "COM: " << error.what();
            return false;
        }
    }

    // Stops the timers, unsubscribes and withdraws the offers; the reply
    // thread and the searches go on until destruction.
    void Stop() override {
        TimeDrivenObservable::Stop();
        try {
            framework::InfoLog() << "Unsubscribe Event";
            m_clientProxy->unsubscribe_events();
            m_server->stop();
        } catch (const std::exception& error) {
            framework::ErrorLog() << "COM: " << error.what();
        }
    }

    // Starts the reply thread once in the observable's life.
    void reply_queries() {
        if (m_replyThread.joinable()) {
            return;
        }
        m_replyThread = std::thread([this] { reply_loop(); });
        framework::DebugLog() << "Reply thread running now";
    }

    const std::shared_ptr<ClientT>& client() const noexcept { return m_client; }

private:
    void reply_loop() {
        const VmRole role = role_from_host_name(m_hostName);
        while (!m_stopReplyThread.load()) {
            if (role == VmRole::HOUSEKEEPING) {
                if (m_clientProxy->get_proxy_event1()) {
                    if (!answer(kApHkQueryChannel, [this](std::uint32_t v) { m_server->send_response_HK_to_AP(v); })) {
                        return;
                    }
                }
                if (m_clientProxy->get_proxy_event3()) {
                    if (!answer(kJpHkQueryChannel, [this](std::uint32_t v) { m_server->send_response_HK_to_JP(v); })) {
                        return;
                    }
                }
            } else if (role == VmRole::ADAPTIVE) {
                if (m_clientProxy->get_proxy_event5()) {
                    if (!answer(kHkApQueryChannel, [this](std::uint32_t v) { m_server->send_response_AP_to_HK(v); })) {
                        return;
                    }
                }
            }
            std::this_thread::sleep_for(kReplyRest);
        }
    }

    // Waits for a query on the channel and echoes its last value; false when
    // the thread is to end.
    template <typename Send>
    bool answer(std::size_t channel, Send send) {
        ReceivedValue& query = m_client->received(channel);
        while (query.waiting.load()) {
            std::this_thread::sleep_for(kReplyPoll);
            if (m_stopReplyThread.load()) {
                return false;
            }
        }
        query.waiting.store(true);
        try {
            send(m_client->last_value(channel));
        } catch (const std::exception& error) {
            framework::ErrorLog() << "COM: " << error.what();
        }
        return true;
    }

    std::shared_ptr<ClientT> m_client;
    std::shared_ptr<ServerT> m_server;
    std::shared_ptr<ProxyInterfaceT> m_clientProxy;
    std::shared_ptr<SkeletonInterfaceT> m_serverSkeleton;
    std::string m_hostName;
    std::atomic<bool> m_stopReplyThread;
    std::thread m_replyThread;
};

}  // namespace linkcheck
