/*
 * A first-in, first-out queue of shared jobs, and a job that later runs one reaction with the
 * names it was queued with. The queue takes no lock of its own; the reaction handler uses it under
 * its mutex.
 */
#include "framework/job.h"

#include <utility>

namespace framework {

// On an empty queue, Front gives null and Pop does nothing.
std::shared_ptr<Job> FIFOJobQueue::Front() {
    if (IsEmpty()) {
        return nullptr;
    }
    return m_jobs.front();
}

bool FIFOJobQueue::IsEmpty() { return m_jobs.empty(); }

std::uint64_t FIFOJobQueue::Size() { return m_jobs.size(); }

void FIFOJobQueue::Pop() {
    if (!IsEmpty()) {
        m_jobs.pop_front();
    }
}

void FIFOJobQueue::Push(std::shared_ptr<Job> job) { m_jobs.push_back(std::move(job)); }

ReactionJob::ReactionJob(std::shared_ptr<Reaction> reaction, const std::string& process, const std::string& service)
    : m_reaction(std::move(reaction)), m_process(process), m_service(service) {}

void ReactionJob::Execute() {
    if (m_reaction) {
        m_reaction->Execute(m_process, m_service);
    }
}

}  // namespace framework
