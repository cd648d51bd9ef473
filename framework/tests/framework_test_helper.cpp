// Scenarios of the framework tests that start threads and end the process
// while they run.  They run in this program of their own, started fresh,
// and not in a fork of the test process: a child forked from a process that
// runs threads must not start threads (ThreadSanitizer refuses it, and locks
// held by the parent's other threads stay held in the child).
//
//   framework_test_helper shared-exit    buffered output, a running thread,
//                                        then the shared gateway's Exit(0)
//   framework_test_helper logging-exit   exit() while four threads log
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "framework/logging.h"
#include "framework/system_call.h"

namespace {

using namespace framework;

int SharedExit() {
    std::thread([] {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }).detach();
    std::printf("buffered text");
    GetSystemCallAPI()->Exit(0);
    ::_exit(9);
}

int LoggingExit() {
    InitializeLogging("TST1", "exit");
    // exit() comes once every thread has logged, so that it meets threads
    // that log, however slowly they start.
    static std::mutex mutex;
    static std::condition_variable logged;
    static int threadsThatLogged = 0;
    constexpr int kThreads = 4;
    for (int t = 0; t < kThreads; ++t) {
        std::thread([] {
            InfoLog() << "still logging " << std::string("from a thread");
            {
                // Notified under the lock: exit() cannot come before the
                // last thread is done with the condition.
                std::lock_guard<std::mutex> lock(mutex);
                ++threadsThatLogged;
                logged.notify_one();
            }
            for (;;) {
                InfoLog() << "still logging " << std::string("from a thread");
            }
        }).detach();
    }
    {
        std::unique_lock<std::mutex> lock(mutex);
        logged.wait(lock, [] { return threadsThatLogged == kThreads; });
    }
    std::exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string scenario = argc > 1 ? argv[1] : "";
    if (scenario == "shared-exit") {
        return SharedExit();
    }
    if (scenario == "logging-exit") {
        return LoggingExit();
    }
    std::fprintf(stderr, "unknown scenario '%s'\n", scenario.c_str());
    return 2;
}
