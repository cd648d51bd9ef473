// A stand-in for the querying side of one query/response pair, for the
// process tests of tessary:
//   tessary_test_peer AP_HK|JP_HK|HK_AP2 <value>
// Offers the query interface, prints "offered", finds and subscribes the
// matching response interface, then sends the value on the query event every
// 100 ms until the same value comes back on the response event: prints
// "response <value>" and ends with 0; after 10 s "no response", status 1.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "ara/log/logging.h"
#include "linkcheck/channels.h"
#include "linkcheck/service_interfaces.h"
#include "zn/com/runtime.h"

namespace {

using namespace std::chrono_literals;

template <std::size_t Query, std::size_t Response, typename Skeleton, typename Proxy>
int run(std::uint32_t value) {
    using linkcheck::Channel;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    Skeleton skeleton(qv::com::runtime::Instance_id(Channel<Query>::instance_id),
                      zn::com::Method_call_processing_mode::kEvent);
    skeleton.OfferService();
    std::cout << "offered" << std::endl;

    std::unique_ptr<Proxy> proxy;
    while (!proxy) {
        auto handles = Proxy::FindService(qv::com::runtime::Instance_id(Channel<Response>::instance_id));
        if (!handles.empty()) {
            proxy = std::make_unique<Proxy>(handles.front());
        } else if (std::chrono::steady_clock::now() > deadline) {
            std::cout << "no response" << std::endl;
            return 1;
        } else {
            std::this_thread::sleep_for(50ms);
        }
    }
    std::atomic<bool> answered{false};
    auto& event = Channel<Response>::event(*proxy);
    event.SetReceiveHandler([&] {
        event.GetNewSamples([&](const ara::com::SamplePtr<std::uint32_t>& sample) {
            std::cout << "received " << *sample << std::endl;
            if (*sample == value) {
                answered = true;
            }
        });
    });
    event.Subscribe(1);
    std::cout << "subscribed" << std::endl;

    while (!answered) {
        if (std::chrono::steady_clock::now() > deadline) {
            std::cout << "no response" << std::endl;
            return 1;
        }
        Channel<Query>::event(skeleton).Send(value);
        std::this_thread::sleep_for(100ms);
    }
    event.Unsubscribe();
    std::cout << "response " << value << std::endl;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    zn::com::runtime::Component_singleton runtime(false, "");
    ara::log::InitLogging("PEER", "tessary test peer", ara::log::LogLevel::kWarn, ara::log::LogMode::kRemote, "");
    if (argc != 3) {
        std::cerr << "usage: tessary_test_peer AP_HK|JP_HK|HK_AP2 <value>" << std::endl;
        return 2;
    }
    const std::string pair = argv[1];
    const auto value = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10));
    if (pair == "AP_HK") {
        return run<0, 1, adaptive::skeleton::AP_HK_serviceinterfaceSkeleton,
                   housekeeping::proxy::HK_AP_serviceinterfaceProxy>(value);
    }
    if (pair == "JP_HK") {
        return run<2, 3, java::skeleton::JP_HK_serviceinterfaceSkeleton,
                   housekeeping::proxy::HK_JP_serviceinterfaceProxy>(value);
    }
    if (pair == "HK_AP2") {
        return run<4, 5, housekeeping::skeleton::HK_AP2_serviceinterfaceSkeleton,
                   adaptive::proxy::AP_HK2_serviceinterfaceProxy>(value);
    }
    std::cerr << "unknown pair " << pair << std::endl;
    return 2;
}
