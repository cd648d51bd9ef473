/*
 * Resolves the storage directory and file paths, and reads a storage file within bounds for
 * KeyValueStorage and the provisioning writers. ReadStorageFile opens read-only, checks the opened
 * file's type and size, reads at most one byte past the limit and passes the text to
 * DecodeKvsFile. Each failure becomes a PerException naming the quoted storage.
 */
#include "ara/per/storage_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "ara/per/per_error.h"
#include "detail.h"
#include "posix/unique_fd.h"

namespace ara {
namespace per {

// Read at each call, so a change of the variable applies to the next path built; an empty value
// counts as unset.
std::string StorageDirectory() {
    const char* directory = std::getenv(kStorageDirectoryVariable);
    return directory != nullptr && *directory != '\0' ? directory : kDefaultStorageDirectory;
}

// The NUL check matters because the C path ends at the first NUL: "store\0x" would otherwise name
// the file "<directory>/store".
bool IsValidStorageName(const std::string& name) noexcept {
    return !name.empty() && name.size() <= kMaxStorageNameLength && name.front() != '.' &&
           name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

std::string StoragePath(const std::string& directory, const std::string& name) {
    if (!IsValidStorageName(name)) {
        throw PerException(PerErrc::kInvalidStorageName,
                           detail::Quote(name) + " (a storage name is one file name: not empty, at most " +
                               std::to_string(kMaxStorageNameLength) + " bytes, no '/', not beginning with '.')");
    }
    return directory + "/" + name + ".json";
}

KvsEntries ReadStorageFile(const std::string& path, const std::string& name) {
    // O_NONBLOCK: a FIFO put in place of the file must not block the reader.
    const posix::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) {
        const int error = errno;
        // ENOTDIR means a part of the path is a file, which also means no storage.
        if (error == ENOENT || error == ENOTDIR) {
            throw detail::StorageNotFound(name, "no file " + path);
        }
        throw PerException(PerErrc::kStorageAccess,
                           detail::Quote(name) + ": cannot open " + path + ": " + detail::ErrnoText(error));
    }
    struct stat status {};
    // fstat on the descriptor, so the checks apply to the very file that is read.
    if (::fstat(fd.get(), &status) != 0) {
        throw PerException(PerErrc::kStorageAccess,
                           detail::Quote(name) + ": cannot inspect " + path + ": " + detail::ErrnoText(errno));
    }
    if (!S_ISREG(status.st_mode)) {
        throw PerException(PerErrc::kCorruptStorage, detail::Quote(name) + ": " + path + " is not a regular file");
    }
    const std::string tooLarge =
        detail::Quote(name) + ": larger than " + std::to_string(kMaxStorageFileSize) + " bytes";
    if (static_cast<std::uint64_t>(status.st_size) > kMaxStorageFileSize) {
        throw PerException(PerErrc::kCorruptStorage, tooLarge);
    }
    // The buffer fits the size that fstat saw, plus one byte to see the end;
    // a file that grows meanwhile gets more room, up to one byte more than
    // allowed.
    constexpr std::size_t kReadLimit = kMaxStorageFileSize + 1;
    // For example, a 100-byte file gets 101 bytes, and the reads return 100 and then 0. Had the
    // file grown to fill all 101, the buffer would double to 202, and so on up to kReadLimit.
    std::string text(static_cast<std::size_t>(status.st_size) + 1, '\0');
    std::size_t length = 0;
    for (;;) {
        if (length == text.size()) {
            if (text.size() >= kReadLimit) {
                break;
            }
            text.resize(std::min(kReadLimit, 2 * text.size()));
        }
        const ssize_t got = ::read(fd.get(), &text[length], text.size() - length);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            throw PerException(PerErrc::kStorageAccess,
                               detail::Quote(name) + ": cannot read " + path + ": " + detail::ErrnoText(errno));
        }
        if (got == 0) {
            break;
        }
        length += static_cast<std::size_t>(got);
    }
    // Only a file that grew past the limit after fstat ends here, with kReadLimit bytes read.
    if (length > kMaxStorageFileSize) {
        throw PerException(PerErrc::kCorruptStorage, tooLarge);
    }
    // Drops the unread tail of NUL fill, which DecodeKvsFile would reject as not JSON.
    text.resize(length);
    KvsEntries entries;
    std::string error;
    if (!DecodeKvsFile(text, entries, error)) {
        throw PerException(PerErrc::kCorruptStorage, detail::Quote(name) + ": " + error);
    }
    return entries;
}

}  // namespace per
}  // namespace ara
