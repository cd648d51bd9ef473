// The reaction handler: owns the program's observable and its reaction, runs
// the reaction when the observable is reported not alive (or queues it while
// a fast shutdown of the platform is active) and starts and stops the
// observables.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/configuration.h"
#include "framework/job.h"
#include "framework/observable.h"
#include "framework/reaction.h"

namespace framework {

class FastShutDownListener {
public:
    virtual ~FastShutDownListener() = default;
    virtual void OnFastShutDownState(bool state) = 0;
};

class ReactionHandler : public FastShutDownListener {
public:
    ~ReactionHandler() override = default;
    virtual void Stop() = 0;
    virtual void Start() = 0;
};

class EnableProcessListener {
public:
    // Enables (true) or disables (false) the reaction for a process.
    virtual void EnableProcessReaction(const std::string& processName, const std::string& unused, bool enable) = 0;

protected:
    ~EnableProcessListener() = default;
};

// An optional link to a peer; no program of this system supplies one.
class SocketCommunication {
public:
    virtual ~SocketCommunication() = default;
    virtual bool Send(const std::string& message) = 0;
    virtual bool Start() = 0;
    virtual bool Stop() = 0;
};

// Path of the reset executable that this build's RESET_ECU reaction runs.
const char* ResetExecutablePath();

class ReactionHandlerImpl : public ReactionHandler, public ObservableListener, public EnableProcessListener {
public:
    // Creates the observable through the factory (once, with this handler as
    // its listener) and pairs it with the reaction of the given type.
    ReactionHandlerImpl(const ConfigurationData& config, std::int32_t reactionType, const ObservableFactory& factory,
                        std::shared_ptr<SocketCommunication> socketCommunication);
    ReactionHandlerImpl(std::shared_ptr<JobQueue> jobQueue, const ConfigurationData& config, std::int32_t reactionType,
                        const ObservableFactory& factory, std::shared_ptr<SocketCommunication> socketCommunication);
    ~ReactionHandlerImpl() override;

    ReactionHandlerImpl(const ReactionHandlerImpl&) = delete;
    ReactionHandlerImpl& operator=(const ReactionHandlerImpl&) = delete;

    void OnFastShutDownState(bool state) override;
    void Stop() override;
    void Start() override;
    void EnableProcessReaction(const std::string& processName, const std::string& unused, bool enable) override;
    void OnObservableStateChanged(Observable* source, const std::string& processName, const std::string& serviceName,
                                  bool alive) override;

private:
    // The caller holds m_mutex.
    std::shared_ptr<Reaction> FindReaction(Observable* source);
    void StopTimeDriven();
    void StartTimeDriven();

    std::mutex m_mutex;
    bool m_fastShutdownActive = false;
    bool m_startingUp = true;
    bool m_interruptStartUp = false;
    std::shared_ptr<JobQueue> m_jobQueue;
    std::map<std::shared_ptr<Observable>, std::shared_ptr<Reaction>> m_reactions;
    std::vector<std::string> m_disabledProcesses;
    std::shared_ptr<SocketCommunication> m_socketCommunication;

    // Keep Start, Stop and the stopping and starting of a fast-shutdown change
    // from overlapping, and fast-shutdown changes one at a time.  Neither is
    // ever taken by a timer thread, nor while m_mutex is held.
    std::mutex m_stateChangeMutex;
    std::mutex m_lifecycleMutex;
};

}  // namespace framework
