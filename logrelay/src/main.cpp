// vantreld, the log proxy daemon: options, start-up, the start-up handshake
// with the DLT daemons, and the accept loop.  Every child that the accept
// loop forks comes back here and ends with the status of its serving.
#include <posix/named_semaphore.h>
#include <unistd.h>
#include <zn/krt/startup.h>

#include <chrono>
#include <ctime>
#include <iostream>
#include <string>

#include "logrelay/dlt_output.h"
#include "logrelay/vantrel_daemon.h"

// How long the handshake waits for the DLT daemons, in seconds.
#ifndef VANTRELD_HANDSHAKE_SECONDS
#define VANTRELD_HANDSHAKE_SECONDS 60
#endif

namespace {

constexpr const char* usage_text =
    "usage: vantreld [-b run in the background] [<-u | -h> usage help] [-c <path>/name.json]";

// Posted by the DLT daemon and the DLT system daemon when they have started,
// and by this daemon when it is ready.
constexpr const char* dlt_daemon_started = "/dltdaemonstarted";
constexpr const char* dlt_system_daemon_started = "/dltsystemdaemonstarted";
constexpr const char* vantrel_daemon_started = "/vantreldaemonstarted";
constexpr mode_t semaphore_mode = 0600;
constexpr time_t handshake_seconds = VANTRELD_HANDSHAKE_SECONDS;

// Lines of the handshake on standard error.
constexpr const char* handshake_prefix = "start-up handshake: ";

// Opens (creating it when missing) one semaphore of the handshake.  A file at
// its path that is not a sound semaphore of this user or root is not used:
// one line says why.
posix::NamedSemaphore open_semaphore(const char* name) {
    posix::NamedSemaphore semaphore = posix::NamedSemaphore::Create(name, semaphore_mode, 0);
    if (!semaphore.valid()) {
        std::cerr << handshake_prefix << "cannot use the semaphore " << name << ": " << semaphore.error() << std::endl;
    }
    return semaphore;
}

// Waits for both DLT daemons under one shared deadline; when both have
// signalled, reports readiness and posts "/vantreldaemonstarted" once.
// Whatever happens, the two DLT semaphores are removed afterwards, and
// nothing here stops the daemon from serving.
void start_up_handshake() {
    posix::NamedSemaphore dlt_daemon = open_semaphore(dlt_daemon_started);
    posix::NamedSemaphore dlt_system_daemon;
    if (dlt_daemon.valid()) {
        dlt_system_daemon = open_semaphore(dlt_system_daemon_started);
    }
    timespec deadline{};
    if (dlt_system_daemon.valid() && clock_gettime(CLOCK_REALTIME, &deadline) == 0) {
        deadline.tv_sec += handshake_seconds;
        const bool system_started = dlt_system_daemon.wait_until(deadline);
        const bool started = dlt_daemon.wait_until(deadline);
        if (system_started && started) {
            zn::krt::startup::report_ready();
            // A semaphore left by an earlier run is replaced, so that it
            // holds 1 and not more.
            posix::NamedSemaphore::unlink(vantrel_daemon_started);
            open_semaphore(vantrel_daemon_started).post();
        } else {
            std::string missing = system_started ? "" : dlt_system_daemon_started;
            if (!started) {
                missing += (missing.empty() ? "" : " and ") + std::string(dlt_daemon_started);
            }
            std::cerr << handshake_prefix << "no start signal within " << handshake_seconds << " s on " << missing
                      << "; serving without the readiness report" << std::endl;
        }
    }
    for (posix::NamedSemaphore* semaphore : {&dlt_daemon, &dlt_system_daemon}) {
        if (semaphore->valid()) {
            semaphore->close();
            posix::NamedSemaphore::unlink(semaphore->name());
        }
    }
}

int run(int argc, char* argv[]) {
    std::string config_path;
    bool background = false;
    bool usage = false;
    for (int option; (option = getopt(argc, argv, "c:bhu")) != -1;) {
        switch (option) {
            case 'b':
                background = true;
                break;
            case 'c':
                config_path = optarg;
                break;
            default:
                std::cerr << usage_text << std::endl;
                usage = true;
                break;
        }
    }
    if (usage) {
        return 0;
    }
#ifdef VANTRELD_PROGRESS_SECONDS
    vantrel::set_dlt_progress_time(std::chrono::seconds(VANTRELD_PROGRESS_SECONDS));
#endif
    vantrel::Vantrel_daemon daemon;
    const std::string socket_directory = vantrel::socket_directory;
    if (!daemon.init(background, socket_directory, config_path)) {
        return 1;
    }
    start_up_handshake();
    return daemon.accept_clients() ? 0 : 1;
}

}  // namespace

int main(int argc, char* argv[]) {
    try {
        return run(argc, argv);
    } catch (...) {
        std::cerr << "Unexpected failure in vantrel daemon." << std::endl;
        return 1;
    }
}
