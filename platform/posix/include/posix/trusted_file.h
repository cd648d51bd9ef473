// Reading a file that a daemon takes orders from (its configuration, its
// policy): never waiting, never reading without bound, and only a file that
// no other user could have written.
//
// A file is read only when it is
//  - a regular file (a FIFO, a device, a directory or a socket is refused
//    without being opened, so that opening has no effect and never waits;
//    the open itself does not wait either and takes no controlling terminal),
//  - that belongs to this process's (effective) user or to root,
//  - that neither its group nor others may write (an ACL entry that lets
//    another user write shows as the group write bit), and
//  - that holds at most the bound: the file's size is checked before the
//    first read, and at most bound + 1 bytes are read, so a file that grows
//    meanwhile (or reports no size) is caught too.
// A symbolic link is followed and the file that it leads to is checked.  A
// link to nothing is a refusal of its own (FileRefusal::dangling_link), not
// a missing file: a caller that takes a missing file as "no file" still
// learns that a file was meant to be there.  The directories on the path are
// not checked.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <string>
#include <utility>

#include "posix/file_trust.h"
#include "posix/unique_fd.h"

namespace posix {

// Why a file was not read.
enum class FileRefusal {
    none,           // read
    missing,        // nothing at the path, not even a symbolic link
    dangling_link,  // a symbolic link to nothing
    cannot_open,    // e.g. no permission, a loop of links, a path through a file
    untrusted,      // not a regular file, another user's, or writable by others
    too_large,      // more than the bound
    read_failed,    // the read itself failed
};

// What becomes of a file that holds more than the bound.
enum class Oversize {
    refuse,       // FileRefusal::too_large
    read_prefix,  // its first bound bytes are the text, and `truncated` is set
};

// The result of ReadTrustedFile: the text, or why there is none.
struct TrustedFile {
    std::string path;
    FileRefusal refusal = FileRefusal::none;
    // Empty when read; otherwise why not, with the file as the subject:
    // "does not exist", "is a dangling symbolic link (to <target>)",
    // "cannot be opened: <error text>", "is not a regular file but a
    // directory" (a FIFO, a character device, ...), "belongs to another
    // user (uid <n>)", "is writable by other users (mode <octal>)", "is
    // larger than <bound> bytes (<size> bytes)", "cannot be read: <error
    // text>".
    std::string reason;
    std::string text;
    // Oversize::read_prefix only: the file holds more than `text`.
    bool truncated = false;

    explicit operator bool() const noexcept { return refusal == FileRefusal::none; }
    // "<path> <reason>", e.g. "/etc/x.json is not a regular file but a FIFO".
    std::string error() const { return path + " " + reason; }
};

namespace detail {

inline TrustedFile Refused(TrustedFile file, FileRefusal refusal, std::string reason) {
    file.refusal = refusal;
    file.reason = std::move(reason);
    file.text.clear();
    file.truncated = false;
    return file;
}

// The refusal for a path that stat or open could not reach (errno `error`).
inline TrustedFile Unreachable(TrustedFile file, int error) {
    if (error == ENOENT) {
        struct stat link {};
        if (::lstat(file.path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
            char target[PATH_MAX];
            const ssize_t length = ::readlink(file.path.c_str(), target, sizeof target);
            std::string reason = "is a dangling symbolic link";
            if (length > 0) {
                reason += " (to " + std::string(target, static_cast<std::size_t>(length)) + ")";
            }
            return Refused(std::move(file), FileRefusal::dangling_link, std::move(reason));
        }
        return Refused(std::move(file), FileRefusal::missing, "does not exist");
    }
    return Refused(std::move(file), FileRefusal::cannot_open, std::string("cannot be opened: ") + std::strerror(error));
}

inline std::string LargerThan(std::size_t max_bytes) {
    return "is larger than " + std::to_string(max_bytes) + " bytes";
}

// Why the file that `info` describes is not to be read (none: it is).
inline std::pair<FileRefusal, std::string> Check(const struct stat& info, std::size_t max_bytes, Oversize oversize) {
    if (std::string problem = TrustProblem(info); !problem.empty()) {
        return {FileRefusal::untrusted, std::move(problem)};
    }
    if (oversize == Oversize::refuse && info.st_size > 0 && static_cast<std::size_t>(info.st_size) > max_bytes) {
        return {FileRefusal::too_large, LargerThan(max_bytes) + " (" + std::to_string(info.st_size) + " bytes)"};
    }
    return {FileRefusal::none, {}};
}

}  // namespace detail

// Reads the file at `path` when it is one to trust (above), at most
// `max_bytes` of it.
inline TrustedFile ReadTrustedFile(const std::string& path, std::size_t max_bytes,
                                   Oversize oversize = Oversize::refuse) {
    TrustedFile file;
    file.path = path;
    // Looked at before it is opened, so that nothing but a regular file is
    // opened, and again through the descriptor, which is what is read.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return detail::Unreachable(std::move(file), errno);
    }
    if (auto [refusal, reason] = detail::Check(info, max_bytes, oversize); refusal != FileRefusal::none) {
        return detail::Refused(std::move(file), refusal, std::move(reason));
    }
    const UniqueFd descriptor(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!descriptor) {
        return detail::Unreachable(std::move(file), errno);
    }
    if (::fstat(descriptor.get(), &info) != 0) {
        return detail::Refused(std::move(file), FileRefusal::cannot_open,
                               std::string("cannot be examined: ") + std::strerror(errno));
    }
    if (auto [refusal, reason] = detail::Check(info, max_bytes, oversize); refusal != FileRefusal::none) {
        return detail::Refused(std::move(file), refusal, std::move(reason));
    }
    // One byte more than the bound tells that there is more.
    const std::size_t limit = max_bytes + 1;
    constexpr std::size_t chunk = 64 * 1024;
    std::size_t length = 0;
    while (length < limit) {
        file.text.resize(length + std::min(chunk, limit - length));
        const ssize_t n = ::read(descriptor.get(), &file.text[length], file.text.size() - length);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return detail::Refused(std::move(file), FileRefusal::read_failed,
                                   std::string("cannot be read: ") + std::strerror(errno));
        }
        if (n == 0) {
            break;
        }
        length += static_cast<std::size_t>(n);
    }
    file.text.resize(length);
    if (length > max_bytes) {
        if (oversize == Oversize::refuse) {
            return detail::Refused(std::move(file), FileRefusal::too_large, detail::LargerThan(max_bytes));
        }
        file.text.resize(max_bytes);
        file.truncated = true;
    }
    return file;
}

}  // namespace posix
