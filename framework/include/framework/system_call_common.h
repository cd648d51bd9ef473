// Signal registry and host name.
//
// The registry attaches an ordinary callable to SIGTERM or SIGINT.  The
// entry point it installs for a signal only records the delivery (it writes
// the signal number into a pipe); a dispatch thread of the registry then logs
// "Caught signal <n>" and calls the registered handler.  Handlers therefore run
// on an ordinary thread, never in signal-handler context, and may take locks,
// log, and register or unregister handlers themselves.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace framework {

class SystemCallAPICommon {
public:
    virtual ~SystemCallAPICommon() = default;

    virtual bool RegisterSigTermHandler(std::function<void()> handler) = 0;
    // The handler argument is not used.
    virtual bool UnregisterSigTermHandler(std::function<void()> handler) = 0;
    virtual bool RegisterSigIntHandler(std::function<void()> handler) = 0;
    // The handler argument is not used.
    virtual bool UnregisterSigIntHandler(std::function<void()> handler) = 0;
    // The host name, or the empty string when it cannot be read.
    virtual std::string GetHostName() = 0;
};

// Shape of signal(2): installs a disposition, returns the previous one or
// SIG_ERR.
using SignalHandlerFunction = void (*)(int);
using SignalDispositionFunction = SignalHandlerFunction (*)(int, SignalHandlerFunction);
// Shape of gethostname(2): 0 on success.
using HostNameFunction = int (*)(char*, std::size_t);

// All state is process-wide and shared by every instance: the injected
// functions (a later construction replaces them), the handler map and its
// mutex.  The state itself is never destroyed, so a signal delivered while
// the process exits cannot reach a destroyed map or mutex.
class SystemCallImplCommon : public SystemCallAPICommon {
public:
    SystemCallImplCommon(SignalDispositionFunction signalFunction, HostNameFunction hostNameFunction);
    // Empties the handler map; signal dispositions are left as they are.
    ~SystemCallImplCommon() override;

    // Sets the handler (replacing an earlier one), then installs the
    // registry's entry point; false when the system refused it (the handler
    // stays registered).  Also false, with the signal's disposition left as it
    // is, when the dispatch (its pipe and thread) cannot be set up, e.g. at
    // the open-files limit; a later registration tries again.
    bool RegisterSigTermHandler(std::function<void()> handler) override;
    // Resets the default disposition and removes the handler; false when the
    // reset was refused (the handler is removed in either case).
    bool UnregisterSigTermHandler(std::function<void()> handler) override;
    bool RegisterSigIntHandler(std::function<void()> handler) override;
    bool UnregisterSigIntHandler(std::function<void()> handler) override;
    std::string GetHostName() override;

    // The entry point that Register installs for a signal: records the
    // delivery for the dispatch thread; async-signal-safe.
    static void SignalEntryPoint(int signalNumber);

    // Runs the dispatch of one delivered signal on the calling thread: logs
    // "Caught signal <n>" and calls a copy of the registered handler, if any.
    static void Dispatch(int signalNumber);
};

// The process-wide registry over signal() and gethostname(), made on first use.
std::shared_ptr<SystemCallAPICommon> GetSystemCallAPICommon();

}  // namespace framework
