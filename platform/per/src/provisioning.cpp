/*
 * Carries out provisioning changes as read, modify and replace, under an exclusive flock on the
 * storage directory that a StorageWriter holds from construction to destruction. The writer
 * resolves the directory, validates the name, optionally creates the directory, then blocks until
 * no other writer holds the lock. Its Write encodes the entries, writes a temporary file beside
 * the storage and renames it over the storage. GetEntry and ReadEntries read without the lock,
 * relying on the rename to show a whole file.
 */
#include "ara/per/provisioning.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <utility>
#include <vector>

#include "ara/per/per_error.h"
#include "ara/per/storage_file.h"
#include "detail.h"
#include "posix/unique_fd.h"

namespace ara {
namespace per {
namespace provisioning {

namespace {

[[noreturn]] void ThrowAccess(const std::string& what, int error) {
    throw PerException(PerErrc::kStorageAccess, what + ": " + detail::ErrnoText(error));
}

// One storage of the directory, opened for changes: the directory is locked
// against other writers for the life of the object.
class StorageWriter {
public:
    // Creates the directory (with its parents) when `create` is set; without
    // it a missing directory is a missing storage.
    StorageWriter(const std::string& directory, const std::string& name, bool create)
        : m_directory(directory.empty() ? StorageDirectory() : directory),
          m_name(name),
          m_path(StoragePath(m_directory, name)) {
        // m_path was built before this point, so an invalid name throws before any directory is
        // created.
        if (create) {
            std::error_code ignored;  // an error shows when the directory is opened
            std::filesystem::create_directories(m_directory, ignored);
        }
        m_lock.reset(::open(m_directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!m_lock) {
            // Without `create`, a missing directory means the storage does not exist; any other
            // failure, such as a path that is not a directory, is an access error.
            if (errno == ENOENT) {
                throw detail::StorageNotFound(name, "no directory " + m_directory);
            }
            ThrowAccess("cannot open the storage directory " + m_directory, errno);
        }
        // Blocks until other writers close their lock descriptor; the lock ends when m_lock is
        // closed with the object.
        while (::flock(m_lock.get(), LOCK_EX) != 0) {
            if (errno != EINTR) {
                ThrowAccess("cannot lock the storage directory " + m_directory, errno);
            }
        }
    }

    KvsEntries Read() const { return ReadStorageFile(m_path, m_name); }

    // The entries, or none when the storage does not exist yet.
    KvsEntries ReadOrEmpty() const {
        try {
            return Read();
        } catch (const PerException& error) {
            // Only a missing file counts as empty; a corrupt file still throws, so SetEntry never
            // overwrites it.
            if (error.code() != PerErrc::kStorageNotFound) {
                throw;
            }
            return {};
        }
    }

    // Replaces the storage file: a temporary file beside it, written,
    // synced, renamed over it; the directory is synced last.
    void Write(const KvsEntries& entries) const {
        // Encoded first, so invalid values throw before any file exists.
        const std::string content = EncodeKvsFile(entries);
        // The leading '.' keeps the temporary name from ever being a valid storage name; mkostemp
        // replaces the X's in place, so `pattern` then holds the real path.
        std::string pattern = m_directory + "/." + m_name + ".XXXXXX";
        posix::UniqueFd file(::mkostemp(pattern.data(), O_CLOEXEC));
        if (!file) {
            ThrowAccess("cannot create a temporary file in " + m_directory, errno);
        }
        // Unlinks the temporary file if any step below throws before the rename.
        TemporaryFile temporary(pattern);
        for (std::size_t written = 0; written < content.size();) {
            const ssize_t put = ::write(file.get(), content.data() + written, content.size() - written);
            if (put < 0 && errno == EINTR) {
                continue;
            }
            if (put < 0) {
                ThrowAccess("cannot write " + pattern, errno);
            }
            written += static_cast<std::size_t>(put);
        }
        // mkostemp creates the file with mode 0600; the sync puts the content on disk before the
        // rename makes it visible.
        if (::fchmod(file.get(), 0644) != 0 || ::fsync(file.get()) != 0) {
            ThrowAccess("cannot sync " + pattern, errno);
        }
        file.reset();
        // rename replaces the storage in one step, so a reader opens either the old file or the
        // new one.
        if (::rename(pattern.c_str(), m_path.c_str()) != 0) {
            ThrowAccess("cannot replace " + m_path, errno);
        }
        // After the rename the temporary name no longer exists, so nothing is left to remove.
        temporary.Keep();
        // Syncing the directory makes the rename itself persist.
        SyncDirectory();
    }

    void Remove() const {
        if (::unlink(m_path.c_str()) != 0) {
            if (errno == ENOENT) {
                throw detail::StorageNotFound(m_name, "no file " + m_path);
            }
            ThrowAccess("cannot remove " + m_path, errno);
        }
        SyncDirectory();
    }

private:
    // Removes the file at the end of its life unless kept.
    class TemporaryFile {
    public:
        explicit TemporaryFile(std::string path) : m_path(std::move(path)) {}
        ~TemporaryFile() {
            if (!m_path.empty()) {
                ::unlink(m_path.c_str());
            }
        }
        TemporaryFile(const TemporaryFile&) = delete;
        TemporaryFile& operator=(const TemporaryFile&) = delete;
        void Keep() { m_path.clear(); }

    private:
        std::string m_path;
    };

    void SyncDirectory() const {
        if (::fsync(m_lock.get()) != 0) {
            ThrowAccess("cannot sync the storage directory " + m_directory, errno);
        }
    }

    std::string m_directory;
    std::string m_name;
    std::string m_path;
    posix::UniqueFd m_lock;
};

}  // namespace

bool CreateStorage(const std::string& name, const std::string& directory) {
    const StorageWriter storage(directory, name, true);
    try {
        storage.Read();
        return false;
    } catch (const PerException& error) {
        // A corrupt file or an access failure propagates; only a missing file falls through to
        // creation.
        if (error.code() != PerErrc::kStorageNotFound) {
            throw;
        }
    }
    storage.Write({});
    return true;
}

void SetEntry(const std::string& name, const std::string& key, const KvsType& value, const std::string& directory) {
    const StorageWriter storage(directory, name, true);
    KvsEntries entries = storage.ReadOrEmpty();
    // Replaces any earlier value; an empty key makes Write throw std::invalid_argument, leaving
    // the file as it was.
    entries[key] = value;
    storage.Write(entries);
}

void RemoveEntry(const std::string& name, const std::string& key, const std::string& directory) {
    const StorageWriter storage(directory, name, false);
    KvsEntries entries = storage.Read();
    // A missing key throws before any write, so the file stays untouched.
    if (entries.erase(key) == 0) {
        throw detail::KeyNotFound(key, name);
    }
    storage.Write(entries);
}

void RemoveStorage(const std::string& name, const std::string& directory) {
    // The temporary writer holds the lock only until the end of this statement.
    StorageWriter(directory, name, false).Remove();
}

KvsType GetEntry(const std::string& name, const std::string& key, const std::string& directory) {
    KvsEntries entries = ReadEntries(name, directory);
    const auto entry = entries.find(key);
    if (entry == entries.end()) {
        throw detail::KeyNotFound(key, name);
    }
    return std::move(entry->second);
}

KvsEntries ReadEntries(const std::string& name, const std::string& directory) {
    const std::string path = StoragePath(directory.empty() ? StorageDirectory() : directory, name);
    return ReadStorageFile(path, name);
}

}  // namespace provisioning
}  // namespace per
}  // namespace ara
