// Named threads, guarded calls and an interruption-proof sleep.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <thread>

namespace framework {

// Runs the action; a std::exception leaving it is logged at error level as
// "<label> -> Exception: <what>", any other exception as
// "<label> -> Unknown Exception".  Returns false when the action threw;
// nothing propagates.
bool CallGuarded(const std::string& label, const std::function<void()>& action);

// A std::thread with a name.  Created running ("Created thread <name>");
// destroyed with "Deleted thread <name>".  The owner joins or detaches it
// before destroying it; a thread that is still joinable at destruction (a
// failed join) is logged as an error and handed to a helper thread that joins
// it once it ends, rather than ending the process.
class Thread {
public:
    Thread(std::string name, std::function<void()> body);
    ~Thread();

    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Joins when joinable, guarded with the label "Thread::Join".
    void Join();
    // Detaches, guarded with the label "Thread::Detach".
    void Detach();

    const std::string& GetName() const { return m_name; }

    // Number of Thread objects alive in the process.
    static std::int64_t GetCount();

private:
    std::string m_name;
    std::thread m_thread;
};

// Shape of nanosleep(2).
using NanosleepFunction = int (*)(const struct timespec*, struct timespec*);

// Sleeps the given milliseconds; returns at once for 0 or less.  A signal
// never shortens the sleep: after EINTR it sleeps again for the remainder.
void SleepMilliseconds(std::int64_t milliseconds);

// SleepMilliseconds over the given nanosleep.
void SleepMillisecondsUsing(std::int64_t milliseconds, NanosleepFunction sleepFunction);

}  // namespace framework
