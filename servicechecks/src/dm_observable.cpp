/*
 * Implements quorrel's diagnostic-manager observable. ConnectAPI stores a fresh adapter from the
 * factory and runs PollOnce passes on it until a proxy exists, the stored adapter is empty or a
 * stop is requested. CheckAPI takes the stored adapter, fixes a 1 s deadline, lets CallGetState
 * read the field State, and leaves the verdict to WaitForResponse, which only looks at whether the
 * completion promise was fulfilled. The adapter is always fetched through GetAPI, so a Stop that
 * empties it ends both the poll and later checks.
 */
#include "servicechecks/dm_observable.h"

#include <exception>
#include <utility>

#include "framework/logging.h"
#include "zn/com/exceptions.h"
#include "zn/dm/dem/operation_cycle_proxy.h"

namespace servicechecks {

namespace {
// With no initializing text, nothing is logged between a search that found the service and the
// proxy; errors of either step get the prefix "DM: ".
const PollTexts kPollTexts{"DM: ",
                           "DM Proxy not available...",
                           nullptr,
                           "connected to DM daemon",
                           "DM: Stop requested, no longer waiting for the service",
                           kDMPollPause};
}  // namespace

std::shared_ptr<ARA_DM_API_Interface> CreateDMAPI() {
    return std::make_shared<ARA_DM_API<zn::dm::dem::proxy::OperationCycleProxy>>();
}

DMObservable::DMObservable(framework::ObservableListener& listener, const framework::ConfigurationData& config,
                           APIFactory apiFactory, std::shared_ptr<framework::SystemCallAPI> systemCall,
                           ServicePoll poll)
    : AdapterObservable(listener, config, std::move(apiFactory), std::move(systemCall), std::move(poll)) {}

// The timers stop before anything of this class goes.
DMObservable::~DMObservable() { StopTimers(); }

void DMObservable::ConnectAPI() {
    // Replaces any adapter held, so a reconnection always starts with a search, even if the old
    // adapter had a proxy.
    SetAPI(NewAPI());
    // The stored adapter is read anew after every pass.
    std::shared_ptr<ARA_DM_API_Interface> current = GetAPI();
    // Example: the service appears on the third search; passes one and two each sleep 500 ms, pass
    // three creates the proxy, and the next turn returns on IsProxyCreated.
    for (;;) {
        // An adapter emptied by Stop between two passes ends the poll here.
        if (!current) {
            framework::ErrorLog() << "DM Interface is null";
            return;
        }
        if (current->IsProxyCreated()) {
            return;
        }
        // False only when the pass left no proxy and a stop of the program is requested.
        if (!PollOnce(*current, kPollTexts)) {
            return;
        }
        current = GetAPI();
    }
}

bool DMObservable::CheckAPI() {
    const std::shared_ptr<ARA_DM_API_Interface> current = GetAPI();
    if (!current) {
        framework::ErrorLog() << "CheckAPI: DM Interface is null";
        return false;
    }
    std::promise<int> completion;
    const std::future<int> completed = completion.get_future();
    // The deadline is set before the call, so the 1 s counts from the start of the check; an
    // answer that arrives later still passes, because a ready future is a success.
    const auto deadline = std::chrono::steady_clock::now() + kDMResponseWait;
    // Without a proxy the check fails at once and does not wait.
    if (!current->IsProxyCreated()) {
        framework::ErrorLog() << "DM: service is not available!";
        return false;
    }
    // The return value is ignored because success is read from the promise; on failure the wait
    // uses up the rest of the second, or returns false at once if the call already took longer.
    CallGetState(completion, current);
    return WaitForResponse(completed, deadline, "DM");
}

bool CallGetState(std::promise<int>& completion, const std::shared_ptr<ARA_DM_API_Interface>& api) {
    try {
        // Without a proxy, GetState throws Service_not_available_exception, which lands in the
        // first handler below.
        zn::com::Future<zn::dm::types::OperationCycleStateType> answer = api->GetState();
        {
            // Sent when the block is left: with the state, or unfinished
            // when the answer is an exception.
            framework::LoggingStream record = framework::DebugLog();
            record << "Some message from DM: ";
            // get() blocks until the state or the exception arrives; an exception here skips
            // set_value.
            record << answer.get();
        }
        // The value 0 carries nothing; only the future becoming ready counts.
        completion.set_value(0);
        return true;
    } catch (const zn::com::Service_not_available_exception&) {
        framework::ErrorLog() << "DM: Service is not available!";
    } catch (const zn::com::Transport_exception&) {
        framework::ErrorLog() << "DM: Getting Transport_exception!";
    } catch (const std::exception& error) {
        framework::ErrorLog() << "DM: " << error.what();
    }
    return false;
}

std::shared_ptr<framework::Observable> CreateDMObservable(framework::ObservableListener& listener,
                                                          const framework::ConfigurationData& config,
                                                          std::shared_ptr<framework::SystemCallAPI> systemCall) {
    return std::make_shared<DMObservable>(listener, config, CreateDMAPI, std::move(systemCall));
}

}  // namespace servicechecks
