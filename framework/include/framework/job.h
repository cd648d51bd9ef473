// Jobs held back while a fast shutdown is active, and their queue.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "framework/reaction.h"

namespace framework {

class Job {
public:
    virtual ~Job() = default;
    virtual void Execute() = 0;
};

// The queue has no lock of its own; its owner serialises every use.
class JobQueue {
public:
    virtual ~JobQueue() = default;
    // The oldest job, or an empty pointer when the queue is empty.
    virtual std::shared_ptr<Job> Front() = 0;
    virtual bool IsEmpty() = 0;
    virtual std::uint64_t Size() = 0;
    // Removes the oldest job; does nothing on an empty queue.
    virtual void Pop() = 0;
    virtual void Push(std::shared_ptr<Job> job) = 0;
};

class FIFOJobQueue : public JobQueue {
public:
    ~FIFOJobQueue() override = default;
    std::shared_ptr<Job> Front() override;
    bool IsEmpty() override;
    std::uint64_t Size() override;
    void Pop() override;
    void Push(std::shared_ptr<Job> job) override;

private:
    std::deque<std::shared_ptr<Job>> m_jobs;
};

// A reaction to run later for one process.
class ReactionJob : public Job {
public:
    ReactionJob(std::shared_ptr<Reaction> reaction, const std::string& process, const std::string& service);
    ~ReactionJob() override = default;
    void Execute() override;

private:
    std::shared_ptr<Reaction> m_reaction;
    std::string m_process;
    std::string m_service;
};

}  // namespace framework
