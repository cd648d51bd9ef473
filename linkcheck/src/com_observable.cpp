/*
 * Produces and checks the values of the COM self-test and builds its observable. Each value is
 * drawn fresh, and a mismatch with the received value is logged as an error. The observable gets a
 * new client proxy, a new server skeleton and the host name reported by the system-call API.
 */
#include <random>

#include "linkcheck/tessary.h"

namespace linkcheck {

std::uint32_t random_selftest_value() {
    std::random_device device("default");
    std::mt19937 engine(device());
    // The range is inclusive, so every value lies between 1 and 200 and is never 0.
    std::uniform_int_distribution<unsigned> distribution(1U, 200U);
    return distribution(engine);
}

bool compare_selftest_values(std::uint32_t reference, std::uint32_t received) {
    framework::DebugLog() << "Reference_Value: " << reference;
    framework::DebugLog() << "Received_Value from selftest: " << received;
    if (reference != received) {
        framework::ErrorLog() << "COM: Expected value " << reference << ", received value " << received;
        return false;
    }
    return true;
}

std::shared_ptr<framework::Observable> CreateCOMObservable(
    framework::ObservableListener& listener, const framework::ConfigurationData& config,
    const std::shared_ptr<framework::SystemCallAPI>& systemCall) {
    std::shared_ptr<ComClientProxyInterface> clientProxy = std::make_shared<ComClientProxy>();
    std::shared_ptr<Server_Skeleton_Interface> serverSkeleton = std::make_shared<ComServerSkeleton>();
    const std::string hostName = systemCall->GetHostName();
    return std::make_shared<ComObservable>(listener, config, clientProxy, serverSkeleton, hostName, systemCall);
}

}  // namespace linkcheck
