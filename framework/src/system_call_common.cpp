#include "framework/system_call_common.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "framework/logging.h"
#include "framework/thread.h"
#include "posix/unique_fd.h"

namespace framework {

namespace {

// Process-wide state of the registry.  Allocated once and never destroyed:
// the dispatch thread and late signals may still use it while the process
// exits.
struct RegistryState {
    std::atomic<SignalDispositionFunction> signalFunction{nullptr};
    std::atomic<HostNameFunction> hostNameFunction{nullptr};
    std::mutex mutex;
    std::map<int, std::function<void()>> handlers;

    // Self-pipe between the signal entry point and the dispatch thread, made
    // by the first registration that can make it and kept open for the life
    // of the process; writeEnd is what the entry point reads.
    std::mutex dispatcherMutex;
    posix::Pipe dispatchPipe;
    std::atomic<int> writeEnd{-1};
};

RegistryState& State() {
    static RegistryState* const state = new RegistryState;
    return *state;
}

void DispatchLoop(int readEnd) {
    for (;;) {
        unsigned char numbers[64];
        const ssize_t count = ::read(readEnd, numbers, sizeof(numbers));
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            return;
        }
        for (ssize_t i = 0; i < count; ++i) {
            SystemCallImplCommon::Dispatch(numbers[i]);
        }
    }
}

// Creates the pipe and the dispatch thread unless they exist; false when
// they cannot be made (a later registration tries again).  The thread is
// detached: it blocks in read() and never keeps the process alive.  It runs
// with every signal blocked, so deliveries go to other threads and its read
// is never interrupted.
bool StartDispatcher() {
    RegistryState& state = State();
    std::lock_guard<std::mutex> lock(state.dispatcherMutex);
    if (state.dispatchPipe.read) {
        return true;
    }
    posix::Pipe ends;
    if (!posix::MakePipe(ends, O_CLOEXEC)) {
        ErrorLog() << "Signal dispatch unavailable: pipe() failed: " << std::strerror(errno);
        return false;
    }
    // A full pipe drops the record instead of blocking the signal entry
    // point; pending dispatches of that signal cover it.
    ::fcntl(ends.write.get(), F_SETFL, ::fcntl(ends.write.get(), F_GETFL) | O_NONBLOCK);
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    try {
        std::thread(DispatchLoop, ends.read.get()).detach();
    } catch (const std::exception& error) {
        ErrorLog() << "Signal dispatch unavailable: " << error.what();
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        return false;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    state.writeEnd.store(ends.write.get());
    state.dispatchPipe = std::move(ends);
    return true;
}

bool Register(int signalNumber, std::function<void()> handler) {
    RegistryState& state = State();
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        state.handlers[signalNumber] = std::move(handler);
    }
    // Without a dispatch the entry point would swallow every delivery: the
    // signal keeps the disposition it has.
    if (!StartDispatcher()) {
        return false;
    }
    return state.signalFunction.load()(signalNumber, &SystemCallImplCommon::SignalEntryPoint) != SIG_ERR;
}

bool Unregister(int signalNumber) {
    RegistryState& state = State();
    const bool reset = state.signalFunction.load()(signalNumber, SIG_DFL) != SIG_ERR;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        state.handlers.erase(signalNumber);
    }
    return reset;
}

}  // namespace

SystemCallImplCommon::SystemCallImplCommon(SignalDispositionFunction signalFunction,
                                           HostNameFunction hostNameFunction) {
    RegistryState& state = State();
    state.signalFunction.store(signalFunction);
    state.hostNameFunction.store(hostNameFunction);
}

SystemCallImplCommon::~SystemCallImplCommon() {
    RegistryState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.handlers.clear();
}

bool SystemCallImplCommon::RegisterSigTermHandler(std::function<void()> handler) {
    return Register(SIGTERM, std::move(handler));
}

bool SystemCallImplCommon::UnregisterSigTermHandler(std::function<void()> /*handler*/) { return Unregister(SIGTERM); }

bool SystemCallImplCommon::RegisterSigIntHandler(std::function<void()> handler) {
    return Register(SIGINT, std::move(handler));
}

bool SystemCallImplCommon::UnregisterSigIntHandler(std::function<void()> /*handler*/) { return Unregister(SIGINT); }

std::string SystemCallImplCommon::GetHostName() {
    constexpr std::size_t kSize = 65;
    char buffer[kSize] = {};
    if (State().hostNameFunction.load()(buffer, kSize) != 0) {
        return std::string();
    }
    // A truncated name need not be terminated.
    return std::string(buffer, ::strnlen(buffer, kSize));
}

void SystemCallImplCommon::SignalEntryPoint(int signalNumber) {
    const int savedErrno = errno;
    const int writeEnd = State().writeEnd.load();
    if (writeEnd >= 0) {
        const unsigned char number = static_cast<unsigned char>(signalNumber);
        (void)!::write(writeEnd, &number, 1);
    }
    errno = savedErrno;
}

void SystemCallImplCommon::Dispatch(int signalNumber) {
    InfoLog() << "Caught signal " << signalNumber;
    std::function<void()> handler;
    {
        RegistryState& state = State();
        std::lock_guard<std::mutex> lock(state.mutex);
        const auto entry = state.handlers.find(signalNumber);
        if (entry != state.handlers.end()) {
            handler = entry->second;
        }
    }
    if (handler) {
        CallGuarded("Signal handler " + std::to_string(signalNumber), handler);
    }
}

std::shared_ptr<SystemCallAPICommon> GetSystemCallAPICommon() {
    static const std::shared_ptr<SystemCallAPICommon> instance =
        std::make_shared<SystemCallImplCommon>(&::signal, &::gethostname);
    return instance;
}

}  // namespace framework
