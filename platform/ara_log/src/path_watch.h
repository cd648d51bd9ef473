// Waits for a path to appear without waking up meanwhile: an inotify watch on
// the nearest directory of the path that exists, for the next component of
// the path to be made there (or moved there), one level deeper each time
// until the path itself is made.
//
// Used by the output thread of ara::log to connect to the log daemon's socket
// as soon as it is made, instead of trying once a second while there is none.
#pragma once

#include <string>

#include "posix/unique_fd.h"

namespace ara {
namespace log {
namespace internal {

class PathWatch {
public:
    // Watches for `path`; false when no watch could be set (no inotify
    // instance, or no directory of the path can be watched): the caller then
    // looks for the path itself from time to time.
    bool Arm(const std::string& path) noexcept;
    // Stops watching; the descriptor stays for the next Arm.
    void Disarm() noexcept;
    // Stops watching and gives the inotify instance back (a user has only
    // so many); the next Arm makes a new one.
    void Close() noexcept;
    bool armed() const { return m_watch >= 0; }

    // The descriptor to wait on for POLLIN while armed, otherwise -1.
    int descriptor() const { return armed() ? m_inotify.get() : -1; }

    // Reads what the watch has seen; true when the awaited component was made
    // or the watched directory went away: the path may be there now, and the
    // watch is to be armed again.
    bool Changed() noexcept;

    // In a child after fork: the instance is shared with the parent.
    void ResetInChild() noexcept;

private:
    posix::UniqueFd m_inotify;
    int m_watch = -1;
    std::string m_awaited;  // the name whose making in the watched directory counts
};

}  // namespace internal
}  // namespace log
}  // namespace ara
