/*
 * Owns the observables with their reactions and decides when a reported death runs its reaction.
 * Start and Stop bring up or take down the optional socket communication and all observables under
 * a life-cycle lock. A fast-shutdown state stops the time-driven observables and queues reactions;
 * leaving it runs the queued reactions in order, then restarts those observables. m_mutex guards
 * the flags, the queue and the disabled list, and reactions run outside it.
 */
#include "framework/reaction_handler.h"

#include <algorithm>
#include <utility>

#include "framework/logging.h"

namespace framework {

#ifndef SUPERVISION_RESET_EXECUTABLE
#error "SUPERVISION_RESET_EXECUTABLE must name the reset executable's path"
#endif

// The path is fixed at build time; the build fails when SUPERVISION_RESET_EXECUTABLE is not
// defined.
const char* ResetExecutablePath() { return SUPERVISION_RESET_EXECUTABLE; }

ReactionHandlerImpl::ReactionHandlerImpl(const ConfigurationData& config, std::int32_t reactionType,
                                         const ObservableFactory& factory,
                                         std::shared_ptr<SocketCommunication> socketCommunication)
    : ReactionHandlerImpl(std::make_shared<FIFOJobQueue>(), config, reactionType, factory,
                          std::move(socketCommunication)) {}

ReactionHandlerImpl::ReactionHandlerImpl(std::shared_ptr<JobQueue> jobQueue, const ConfigurationData& config,
                                         std::int32_t reactionType, const ObservableFactory& factory,
                                         std::shared_ptr<SocketCommunication> socketCommunication)
    : m_jobQueue(std::move(jobQueue)), m_socketCommunication(std::move(socketCommunication)) {
    std::shared_ptr<SystemCallAPI> systemCall = GetSystemCallAPI();
    // The factory gets this handler as its listener, so the observable reports back through
    // OnObservableStateChanged.
    std::shared_ptr<Observable> observable = factory(*this, config, systemCall);
    // No restart handler is given, so a RESTART_PROCESS reaction can only log. An unknown type
    // stores a null reaction, which OnObservableStateChanged later reports as an internal error.
    std::shared_ptr<Reaction> reaction =
        CreateReaction(reactionType, ReactionContext{systemCall, nullptr}, ResetExecutablePath());
    m_reactions.emplace(std::move(observable), std::move(reaction));
    InfoLog() << "Created " << m_reactions.size() << " observables from config file";
}

ReactionHandlerImpl::~ReactionHandlerImpl() = default;

void ReactionHandlerImpl::Start() {
    std::lock_guard<std::mutex> lifecycle(m_lifecycleMutex);
    if (m_socketCommunication) {
        InfoLog() << "Start socket communication between SLV and KTR ...";
        m_socketCommunication->Start();
    }
    for (const auto& entry : m_reactions) {
        entry.first->Start();
    }
    // Start-up ends here; a pending interruption then stops every observable, not only the
    // time-driven ones.
    bool interrupt = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_startingUp = false;
        interrupt = m_interruptStartUp;
    }
    if (interrupt) {
        for (const auto& entry : m_reactions) {
            entry.first->Stop();
        }
    }
}

void ReactionHandlerImpl::Stop() {
    std::lock_guard<std::mutex> lifecycle(m_lifecycleMutex);
    for (const auto& entry : m_reactions) {
        entry.first->Stop();
    }
    if (m_socketCommunication) {
        InfoLog() << "Stop socket communication between SLV and KTR ...";
        m_socketCommunication->Stop();
    }
}

void ReactionHandlerImpl::OnFastShutDownState(bool state) {
    std::lock_guard<std::mutex> oneAtATime(m_stateChangeMutex);
    InfoLog() << "Received fast shutdown state " << state;
    std::vector<std::shared_ptr<Job>> jobs;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // During start-up only the request is stored; the last state received before start-up ends
        // decides whether Start stops the observables.
        if (m_startingUp) {
            InfoLog() << "Notifying time-driven observables to interrupt start up";
            m_interruptStartUp = state;
            return;
        }
        m_fastShutdownActive = state;
        if (!state) {
            // Leaving fast shutdown takes every queued job out under the lock, oldest first, so
            // they run after the lock is released.
            while (!m_jobQueue->IsEmpty()) {
                jobs.push_back(m_jobQueue->Front());
                m_jobQueue->Pop();
            }
        }
    }
    if (state) {
        InfoLog() << "Notifying time-driven observables to shut down";
        // Called with m_mutex released: stopping joins timer threads, and their callback may be
        // waiting for m_mutex in OnObservableStateChanged.
        StopTimeDriven();
        return;
    }
    // Queued reactions run before the time-driven observables are restarted.
    for (const auto& job : jobs) {
        job->Execute();
    }
    InfoLog() << "Notifying time-driven observables to start up";
    StartTimeDriven();
}

void ReactionHandlerImpl::StopTimeDriven() {
    std::lock_guard<std::mutex> lifecycle(m_lifecycleMutex);
    for (const auto& entry : m_reactions) {
        if (entry.first->IsTimeDriven()) {
            entry.first->Stop();
        }
    }
}

void ReactionHandlerImpl::StartTimeDriven() {
    std::lock_guard<std::mutex> lifecycle(m_lifecycleMutex);
    for (const auto& entry : m_reactions) {
        if (entry.first->IsTimeDriven()) {
            entry.first->Start();
        }
    }
}

void ReactionHandlerImpl::EnableProcessReaction(const std::string& processName, const std::string& /*unused*/,
                                                bool enable) {
    InfoLog() << "EnableProcessReaction: " << processName << ", " << enable;
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = std::find(m_disabledProcesses.begin(), m_disabledProcesses.end(), processName);
    // Keeps each name at most once; enabling an unlisted name or disabling a listed one changes
    // nothing.
    if (!enable && found == m_disabledProcesses.end()) {
        m_disabledProcesses.push_back(processName);
    } else if (enable && found != m_disabledProcesses.end()) {
        m_disabledProcesses.erase(found);
    }
}

void ReactionHandlerImpl::OnObservableStateChanged(Observable* source, const std::string& processName,
                                                   const std::string& serviceName, bool alive) {
    // A recovery is only logged; nothing is undone.
    if (alive) {
        InfoLog() << "Process " << processName << " is alive again!";
        return;
    }
    std::shared_ptr<Reaction> reaction;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Disabled names are matched against processName, not serviceName.
        if (std::find(m_disabledProcesses.begin(), m_disabledProcesses.end(), processName) !=
            m_disabledProcesses.end()) {
            InfoLog() << "Process " << processName << " died but is ignored!";
            return;
        }
        reaction = FindReaction(source);
        if (!reaction) {
            ErrorLog() << "Did not find a reaction for observable! Internal error!";
            return;
        }
        if (m_fastShutdownActive) {
            InfoLog() << "Process " << processName << " just died! Queuing reaction for later execution.";
            m_jobQueue->Push(std::make_shared<ReactionJob>(reaction, processName, serviceName));
            return;
        }
    }
    InfoLog() << "Process " << processName << " just died! Executing reaction right now.";
    // Runs on the thread that reported the change, outside m_mutex, so a long reaction does not
    // block other reports or state changes.
    reaction->Execute(processName, serviceName);
}

// A linear search by raw pointer identity; called with m_mutex held.
std::shared_ptr<Reaction> ReactionHandlerImpl::FindReaction(Observable* source) {
    for (const auto& entry : m_reactions) {
        if (entry.first.get() == source) {
            return entry.second;
        }
    }
    return nullptr;
}

}  // namespace framework
