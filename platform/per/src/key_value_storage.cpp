/*
 * Reads one storage straight from its file on every call. The constructor fixes the path from the
 * environment once and reads the file only to fail early. Each getter rereads the file, so a
 * change shows at the next call.
 */
#include "ara/per/key_value_storage.h"

#include "ara/per/per_error.h"
#include "ara/per/storage_file.h"
#include "detail.h"

namespace ara {
namespace per {

KeyValueStorage::KeyValueStorage(const std::string& name)
    : m_name(name), m_path(StoragePath(StorageDirectory(), name)) {
    ReadStorageFile(m_path, m_name);
}

KvsType KeyValueStorage::GetValue(const std::string& key) const {
    KvsEntries entries = ReadStorageFile(m_path, m_name);
    const auto entry = entries.find(key);
    if (entry == entries.end()) {
        throw detail::KeyNotFound(key, m_name);
    }
    return std::move(entry->second);
}

// Keys come in the map's sorted byte order.
std::vector<std::string> KeyValueStorage::GetAllKeys() const {
    std::vector<std::string> keys;
    for (const auto& entry : ReadStorageFile(m_path, m_name)) {
        keys.push_back(entry.first);
    }
    return keys;
}

bool KeyValueStorage::HasKey(const std::string& key) const { return ReadStorageFile(m_path, m_name).count(key) != 0; }

}  // namespace per
}  // namespace ara
