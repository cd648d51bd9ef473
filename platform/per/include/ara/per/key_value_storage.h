// Key-value storages of the adaptive platform's persistency (ara::per).
//
// A storage is known by its name and lives in one file of the storage
// directory (ara/per/storage_file.h).  KeyValueStorage only reads: it opens
// the storage when constructed and reads the file anew at every query, so a
// value changed by provisioning, a removed or a damaged storage is seen at
// the next query.  Every failure is an ara::per::PerException
// (ara/per/per_error.h).
#pragma once

#include <string>
#include <vector>

#include "ara/per/kvs_type.h"

namespace ara {
namespace per {

class KeyValueStorageBase {
public:
    virtual ~KeyValueStorageBase() = default;

    // The value stored under the key: kKeyNotFound when there is none;
    // kStorageNotFound, kCorruptStorage or kStorageAccess when the storage
    // cannot be read.
    virtual KvsType GetValue(const std::string& key) const = 0;
    // Every key, sorted.
    virtual std::vector<std::string> GetAllKeys() const = 0;
    virtual bool HasKey(const std::string& key) const = 0;
};

class KeyValueStorage : public KeyValueStorageBase {
public:
    // Opens the storage: kInvalidStorageName for a name that is no file name
    // of the storage directory, kStorageNotFound when it does not exist,
    // kCorruptStorage or kStorageAccess when it cannot be read.  The storage
    // directory is resolved here, once.
    explicit KeyValueStorage(const std::string& name);

    KvsType GetValue(const std::string& key) const override;
    std::vector<std::string> GetAllKeys() const override;
    bool HasKey(const std::string& key) const override;

    const std::string& Name() const noexcept { return m_name; }

private:
    std::string m_name;
    std::string m_path;
};

}  // namespace per
}  // namespace ara
