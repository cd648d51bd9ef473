#include "framework/thread.h"

#include <atomic>
#include <cerrno>
#include <exception>

#include "framework/logging.h"

namespace framework {

namespace {
std::atomic<std::int64_t> g_threadCount{0};
}  // namespace

bool CallGuarded(const std::string& label, std::function<void()> action) {
    try {
        action();
        return true;
    } catch (const std::exception& error) {
        ErrorLog() << label << " -> Exception: " << error.what();
    } catch (...) {
        ErrorLog() << label << " -> Unknown Exception";
    }
    return false;
}

Thread::Thread(std::string name, std::function<void()> body) : m_name(std::move(name)), m_thread(std::move(body)) {
    InfoLog() << "Created thread " << m_name;
    g_threadCount.fetch_add(1);
}

Thread::~Thread() {
    if (m_thread.joinable()) {
        // Joining failed (e.g. the thread is destroying its own wrapper);
        // std::thread would end the process here.
        ErrorLog() << "Thread " << m_name << " was neither joined nor detached";
        CallGuarded("Thread::Detach", [this] { m_thread.detach(); });
    }
    InfoLog() << "Deleted thread " << m_name;
    g_threadCount.fetch_sub(1);
}

void Thread::Join() {
    if (m_thread.joinable()) {
        CallGuarded("Thread::Join", [this] { m_thread.join(); });
    }
}

void Thread::Detach() {
    CallGuarded("Thread::Detach", [this] { m_thread.detach(); });
}

std::int64_t Thread::GetCount() { return g_threadCount.load(); }

void SleepMillisecondsUsing(std::int64_t milliseconds, NanosleepFunction sleepFunction) {
    if (milliseconds <= 0) {
        return;
    }
    timespec request{};
    request.tv_sec = static_cast<time_t>(milliseconds / 1000);
    request.tv_nsec = static_cast<long>((milliseconds % 1000) * 1000000);
    timespec remaining{};
    while (sleepFunction(&request, &remaining) == -1 && errno == EINTR) {
        request = remaining;
    }
}

void SleepMilliseconds(std::int64_t milliseconds) { SleepMillisecondsUsing(milliseconds, ::nanosleep); }

}  // namespace framework
