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

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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
    constexpr int kThreads = 4;
    static std::atomic<int> logging{0};
    for (int t = 0; t < kThreads; ++t) {
        std::thread([] {
            InfoLog() << "still logging " << std::string("from a thread");
            logging.fetch_add(1);
            for (;;) {
                InfoLog() << "still logging " << std::string("from a thread");
            }
        }).detach();
    }
    // The exit comes while every thread is in its logging loop, however
    // slowly they got going.
    while (logging.load() < kThreads) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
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
