#include "framework/thread.h"

#include <atomic>
#include <cerrno>
#include <exception>
#include <memory>
#include <system_error>

#include "framework/logging.h"

namespace framework {

namespace {
std::atomic<std::int64_t> g_threadCount{0};
}  // namespace

bool CallGuarded(const std::string& label, const std::function<void()>& action) {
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
        // A helper thread joins it once it ends; detaching it from itself
        // would do as well but is not supported by every thread checker.
        auto orphan = std::make_shared<std::thread>(std::move(m_thread));
        if (!CallGuarded("Thread::Detach", [orphan] { std::thread([orphan] { orphan->join(); }).detach(); })) {
            CallGuarded("Thread::Detach", [orphan] { orphan->detach(); });
        }
    }
    InfoLog() << "Deleted thread " << m_name;
    g_threadCount.fetch_sub(1);
}

void Thread::Join() {
    if (m_thread.joinable()) {
        CallGuarded("Thread::Join", [this] {
            // Fails as pthread_join would, without asking it.
            if (m_thread.get_id() == std::this_thread::get_id()) {
                throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
            }
            m_thread.join();
        });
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
    request.tv_sec = milliseconds / 1000;
    request.tv_nsec = (milliseconds % 1000) * 1000000;
    timespec remaining{};
    while (sleepFunction(&request, &remaining) == -1 && errno == EINTR) {
        request = remaining;
    }
}

void SleepMilliseconds(std::int64_t milliseconds) { SleepMillisecondsUsing(milliseconds, ::nanosleep); }

}  // namespace framework
