// The output thread of ara::log: writes out what the outputs could not write
// at once, so that no logging call ever waits for a reader.
//
// It starts the first time an output has something waiting (in remote mode:
// at InitLogging, since it also connects), runs until the process ends, and
// is never joined: everything it touches is never destroyed.  A child made by fork starts a thread of its own when it
// needs one; what its parent had queued stays with the parent.
#pragma once

namespace ara {
namespace log {
namespace internal {

// Tells the output thread that there is work, starting it first when it does
// not run yet.  Never waits.
void WakeOutputThread() noexcept;

// Starts the output thread when it does not run yet, without waking it
// otherwise.  Never waits.
void StartOutputThread() noexcept;

// Installs the fork handlers (once per process).
void InstallForkHandlers() noexcept;

}  // namespace internal
}  // namespace log
}  // namespace ara
