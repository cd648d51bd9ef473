/*
 * Connects the update-manager observable to its adapter and checks the service by reading its
 * versions. The shared poll loop is driven with this monitor's log texts and pause. The
 * construction passes everything to AdapterObservable. ConnectAPI stores a fresh adapter from the
 * factory, then polls that same adapter until it has a proxy or the poll gives up. CheckAPI needs
 * such a proxy. It calls GetVersions and blocks on the answer. Only afterwards does it wait on the
 * completion until the deadline, and then it logs the clusters it received.
 */
#include "servicechecks/ucm_observable.h"

#include <utility>

#include "ara/ucm/package_management_proxy.h"
#include "framework/logging.h"
#include "zn/com/exceptions.h"

namespace servicechecks {

namespace {
// These texts are handed to PollOnce on every pass. The connect tests expect them logged with an
// "info " or "error " level prefix, and expect kUCMPollPause to be 200 ms between passes.
const PollTexts kPollTexts{"UCM: ",
                           "UCM: Proxy not available...",
                           "initializing the UCM daemon.",
                           "connected to UCM daemon",
                           "UCM: Stop requested, no longer waiting for the service",
                           kUCMPollPause};
}  // namespace

std::shared_ptr<ARA_UCM_API_Interface> CreateUCMAPI() {
    return std::make_shared<ARA_UCM_API<ara::ucm::proxy::PackageManagementProxy>>();
}

UCMObservable::UCMObservable(framework::ObservableListener& listener, const framework::ConfigurationData& config,
                             APIFactory apiFactory, std::shared_ptr<framework::SystemCallAPI> systemCall,
                             ServicePoll poll)
    : AdapterObservable(listener, config, std::move(apiFactory), std::move(systemCall), std::move(poll)) {}

// The timers stop before anything of this class goes.
UCMObservable::~UCMObservable() { StopTimers(); }

void UCMObservable::ConnectAPI() {
    // NewAPI asks the factory for a new adapter on every call, so each connection starts fresh.
    // The connect tests count exactly one factory call per ConnectAPI.
    SetAPI(NewAPI());
    // This copy is polled to the end, whatever is stored meanwhile.
    const std::shared_ptr<ARA_UCM_API_Interface> api = GetAPI();
    if (!api) {
        framework::ErrorLog() << "UCM Interface is null";
        return;
    }
    while (!api->IsProxyCreated()) {
        // A false return from PollOnce ends the connection without a proxy, for example after a
        // stop request. The stored adapter then stays as it is.
        if (!PollOnce(*api, kPollTexts)) {
            return;
        }
    }
}

bool UCMObservable::CheckAPI() {
    std::vector<ara::ucm::ClusterEntry> clusters;
    const std::shared_ptr<ARA_UCM_API_Interface> api = GetAPI();
    if (!api || !api->IsProxyCreated()) {
        framework::ErrorLog() << "GetVersions service is not available in UCM!\n";
        return false;
    }
    std::promise<int> completion;
    const std::future<int> completed = completion.get_future();
    // This call blocks until GetVersions answers or throws. So the deadline below is taken only
    // after the call returns, and it does not count the time spent in the call.
    CallGetVersions(api, completion, clusters);
    const auto deadline = std::chrono::steady_clock::now() + kUCMResponseWait;
    // The completion is set only on an answer. After a failure the wait runs until the full
    // kUCMResponseWait has passed and then logs the time-out line.
    const bool result = WaitForResponse(completed, deadline, "UCM");
    LogClusterInfo(result, clusters);
    return result;
}

bool CallGetVersions(const std::shared_ptr<ARA_UCM_API_Interface>& api, std::promise<int>& completion,
                     std::vector<ara::ucm::ClusterEntry>& clusters) {
    try {
        zn::com::Future<ara::ucm::PackageManagement::GetVersions::Output> answer = api->GetVersions();
        // get() blocks until the answer arrives. A failure delivered through the future is
        // rethrown here and caught below.
        clusters = std::move(answer.get().clusters);
        completion.set_value(0);
        return true;
    } catch (const zn::com::Service_not_available_exception&) {
        framework::ErrorLog() << "UCM: Service is not available!";
    } catch (const zn::com::Transport_exception&) {
        framework::ErrorLog() << "UCM: Getting Transport_exception!";
    } catch (const std::exception& error) {
        framework::ErrorLog() << "UCM: " << error.what();
    }
    // On every failure path the completion is left unset. The caller's wait then runs out.
    return false;
}

// Logs nothing for a failed check or an empty cluster list. Otherwise it writes one debug line per
// cluster.
void LogClusterInfo(bool result, const std::vector<ara::ucm::ClusterEntry>& clusters) {
    if (!result) {
        return;
    }
    for (const ara::ucm::ClusterEntry& cluster : clusters) {
        framework::DebugLog() << "Cluster name: " << cluster.name << "; Cluster version: " << cluster.version
                              << ". This cluster includes following executable/s:";
    }
}

std::shared_ptr<framework::Observable> CreateUCMObservable(framework::ObservableListener& listener,
                                                           const framework::ConfigurationData& config,
                                                           std::shared_ptr<framework::SystemCallAPI> systemCall) {
    // Uses CreateUCMAPI as the factory, so each connection builds a new adapter of the
    // package-management proxy type.
    return std::make_shared<UCMObservable>(listener, config, CreateUCMAPI, std::move(systemCall));
}

}  // namespace servicechecks
