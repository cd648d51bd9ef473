// Where the storages live and how their files are read and replaced.
//
// The storage directory is the environment variable ARA_PER_DIR, or
// "/var/lib/adaptive/per" when it is unset or empty.  The storage <name> is
// the file "<directory>/<name>.json" (format: ara/per/kvs_file.h).
//
// A storage name is one file name: non-empty, at most kMaxStorageNameLength
// bytes, no '/' and no NUL, and not beginning with '.' (which also rules out
// "." and ".."; names beginning with '.' are the writers' temporary files).
//
// Readers open the file read-only and never write.  Writers replace the
// whole file atomically (a temporary file in the same directory, written,
// synced, then renamed over the storage), so a reader sees the old or the
// new file, never a part; writers of one directory take turns through a lock
// on the directory.
#pragma once

#include <cstddef>
#include <string>

#include "ara/per/kvs_file.h"

namespace ara {
namespace per {

inline constexpr const char kStorageDirectoryVariable[] = "ARA_PER_DIR";
inline constexpr const char kDefaultStorageDirectory[] = "/var/lib/adaptive/per";
inline constexpr std::size_t kMaxStorageNameLength = 200;
// A larger file is corrupt.
inline constexpr std::size_t kMaxStorageFileSize = 1024 * 1024;

// The storage directory as the environment names it now.
std::string StorageDirectory();
// True when the name is a valid storage name (see above).
bool IsValidStorageName(const std::string& name) noexcept;
// The file of the storage in `directory`; kInvalidStorageName for an invalid name.
std::string StoragePath(const std::string& directory, const std::string& name);

// The entries of the storage file: kStorageNotFound when it does not exist,
// kCorruptStorage when it is no valid storage file (or not a regular file,
// or larger than kMaxStorageFileSize), kStorageAccess when reading fails.
// `name` is for the messages.
KvsEntries ReadStorageFile(const std::string& path, const std::string& name);

}  // namespace per
}  // namespace ara
