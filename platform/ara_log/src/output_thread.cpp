#include "output_thread.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>

#include "posix/unique_fd.h"
#include "remote_output.h"
#include "stderr_output.h"

namespace ara {
namespace log {
namespace internal {
namespace {

// While lines wait, the thread looks again at least this often, so that it
// follows a standard error that was pointed elsewhere.
constexpr int kPendingPollMs = 250;

struct ThreadState {
    std::mutex mutex;
    bool running = false;
    posix::UniqueFd event;  // wakes the thread
};

ThreadState& State() {
    // Never destroyed: the thread runs until the process ends.
    static ThreadState* const state = new ThreadState;
    return *state;
}

int ShorterTimeout(int a, int b) { return a < 0 ? b : (b < 0 ? a : std::min(a, b)); }

void Run(int event) {
    StderrOutput& stderrOutput = StderrOutput::Instance();
    RemoteOutput& remoteOutput = RemoteOutput::Instance();
    for (;;) {
        pollfd entries[3] = {{event, POLLIN, 0}, {-1, POLLOUT, 0}, {-1, 0, 0}};
        entries[1].fd = stderrOutput.PendingDescriptor();
        const RemoteOutput::PollRequest remote = remoteOutput.Prepare();
        entries[2].fd = remote.fd;
        entries[2].events = remote.events;
        const int timeout = ShorterTimeout(entries[1].fd >= 0 ? kPendingPollMs : -1, remote.timeoutMs);
        if (::poll(entries, 3, timeout) < 0) {
            if (errno != EINTR) {
                ::usleep(kPendingPollMs * 1000);
            }
            continue;
        }
        if ((entries[0].revents & POLLIN) != 0) {
            std::uint64_t count = 0;
            [[maybe_unused]] const ssize_t ignored = ::read(event, &count, sizeof(count));
        }
        stderrOutput.Drain();
        remoteOutput.Service(remote, entries[2].revents);
    }
}

void LockAll() noexcept {
    // The order of every path that holds more than one of them.
    StderrOutput::Instance().Mutex().lock();
    RemoteOutput::Instance().Mutex().lock();
    State().mutex.lock();
}

void UnlockAll() noexcept {
    State().mutex.unlock();
    RemoteOutput::Instance().Mutex().unlock();
    StderrOutput::Instance().Mutex().unlock();
}

void ResetInChild() noexcept {
    ThreadState& state = State();
    state.running = false;  // the thread stayed with the parent
    state.event.reset();    // shared with the parent: a fresh one when needed
    StderrOutput::Instance().ResetInChild();
    RemoteOutput::Instance().ResetInChild();
    UnlockAll();
}

}  // namespace

void InstallForkHandlers() noexcept {
    static std::once_flag once;
    std::call_once(once, [] { ::pthread_atfork(LockAll, UnlockAll, ResetInChild); });
}

namespace {

// With the state's lock held: true when the thread runs (now).
bool StartLocked(ThreadState& state) noexcept {
    if (state.running) {
        return true;
    }
    if (!state.event.valid()) {
        state.event.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!state.event.valid()) {
            return false;  // what waits is written by the next flush
        }
    }
    // Signals are for the program's own threads.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    try {
        std::thread(Run, state.event.get()).detach();
        state.running = true;
    } catch (const std::system_error&) {
        // Tried again with the next line that has to wait.
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return state.running;
}

}  // namespace

void StartOutputThread() noexcept {
    InstallForkHandlers();
    ThreadState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    StartLocked(state);
}

void WakeOutputThread() noexcept {
    InstallForkHandlers();
    ThreadState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (!StartLocked(state)) {
        return;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(state.event.get(), &one, sizeof(one));
}

}  // namespace internal
}  // namespace log
}  // namespace ara
