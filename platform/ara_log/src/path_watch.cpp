/*
 * Puts an inotify watch on the nearest existing directory of a path, waiting for the next
 * component to be made there, and reports when that component appears or the directory goes away,
 * so the caller can re-arm one level deeper. Arm and Disarm keep one inotify instance and at most
 * one watch between them. Close and ResetInChild give the instance up. Changed only reports events
 * for the watch that Arm set.
 */
#include "path_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <new>

namespace ara {
namespace log {
namespace internal {
namespace {

// IN_ONLYDIR makes a non-directory on the way fail with ENOTDIR, which climbs one level up just
// like a missing directory.
constexpr std::uint32_t kEvents = IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// A path deeper than this is not followed up to its root.
constexpr int kMaxDepth = 64;

}  // namespace

bool PathWatch::Arm(const std::string& path) noexcept {
    Disarm();
    try {
        if (!m_inotify.valid()) {
            m_inotify.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
            if (!m_inotify.valid()) {
                return false;
            }
        }
        std::string wanted = path;
        for (int depth = 0; depth < kMaxDepth; ++depth) {
            // Trailing slashes go, but a lone "/" is kept; it then yields an empty name and false.
            while (wanted.size() > 1 && wanted.back() == '/') {
                wanted.pop_back();
            }
            const std::size_t slash = wanted.rfind('/');
            const std::string directory = slash == std::string::npos
                                              ? std::string(".")
                                              : (slash == 0 ? std::string("/") : wanted.substr(0, slash));
            const std::string name = slash == std::string::npos ? wanted : wanted.substr(slash + 1);
            if (name.empty()) {
                return false;
            }
            const int watch = ::inotify_add_watch(m_inotify.get(), directory.c_str(), kEvents);
            if (watch >= 0) {
                m_watch = watch;
                m_awaited = name;
                return true;
            }
            // Climbing stops at "/" for an absolute path and at "." for a relative one.
            if ((errno != ENOENT && errno != ENOTDIR) || directory == "/" || directory == ".") {
                return false;
            }
            // Example: for "/run/x/sock" with /run/x missing, the next round watches "/run" for
            // "x".
            wanted = directory;  // not there yet: wait for it one level up
        }
    } catch (const std::bad_alloc&) {
    }
    return false;
}

void PathWatch::Disarm() noexcept {
    if (m_watch >= 0) {
        ::inotify_rm_watch(m_inotify.get(), m_watch);
        m_watch = -1;
    }
}

void PathWatch::Close() noexcept {
    m_watch = -1;
    m_inotify.reset();
}

bool PathWatch::Changed() noexcept {
    bool changed = false;
    // Bounded: what is left wakes the caller again.
    for (int reads = 0; reads < 16; ++reads) {
        alignas(inotify_event) char buffer[4096];
        const ssize_t n = ::read(m_inotify.get(), buffer, sizeof(buffer));
        if (n <= 0) {
            break;
        }
        for (const char* at = buffer; at < buffer + n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(at);
            // An overflowed event queue may have lost the awaited event, so it counts as a change.
            if ((event->mask & IN_Q_OVERFLOW) != 0) {
                changed = true;
            } else if (event->wd == m_watch && m_watch >= 0) {
                if ((event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0 ||
                    (event->len > 0 && m_awaited == event->name)) {
                    changed = true;
                }
            }
            at += sizeof(inotify_event) + event->len;
        }
    }
    return changed;
}

void PathWatch::ResetInChild() noexcept {
    // The instance is shared with the parent, so the watch is not removed through it; only this
    // descriptor is let go.
    m_inotify.reset();
    m_watch = -1;
}

}  // namespace internal
}  // namespace log
}  // namespace ara
