// Provisioning of key-value storages: the writing side, used by the
// kvs-provision command and by tests.  Programs that use a storage read it
// through KeyValueStorage only.
//
// Every operation works on the storage directory (ara/per/storage_file.h):
// `directory` as given, or StorageDirectory() when it is empty.  Changes
// replace the storage file atomically under the directory's writer lock, so
// that concurrent provisioning loses no change and readers never see half a
// file.  Failures are PerExceptions; invalid values std::invalid_argument.
#pragma once

#include <string>

#include "ara/per/kvs_file.h"
#include "ara/per/kvs_type.h"

namespace ara {
namespace per {
namespace provisioning {

// Creates the storage with no entries, and the directory when it is missing.
// An existing storage is kept as it is; false then.  A corrupt one is an
// error (kCorruptStorage): it is neither read nor replaced.
bool CreateStorage(const std::string& name, const std::string& directory = {});

// Stores the value under the key, replacing any value there; creates the
// storage (and the directory) when it is missing.
void SetEntry(const std::string& name, const std::string& key, const KvsType& value, const std::string& directory = {});

// Removes the entry; kKeyNotFound when there is none, kStorageNotFound when
// the storage does not exist.
void RemoveEntry(const std::string& name, const std::string& key, const std::string& directory = {});

// Removes the storage's file; kStorageNotFound when it does not exist.
void RemoveStorage(const std::string& name, const std::string& directory = {});

// The entry's value; kKeyNotFound when there is none, kStorageNotFound when
// the storage does not exist.
KvsType GetEntry(const std::string& name, const std::string& key, const std::string& directory = {});

// All entries of the storage (kStorageNotFound when it does not exist).
KvsEntries ReadEntries(const std::string& name, const std::string& directory = {});

}  // namespace provisioning
}  // namespace per
}  // namespace ara
