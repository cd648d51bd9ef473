// The persistency monitor's client of the platform's key-value storage.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace servicechecks {

// One open key-value storage, read as unsigned 32-bit values.
class PersistenceAccess {
public:
    virtual ~PersistenceAccess() = default;
    // The entry under the key; the storage's exceptions pass to the caller.
    virtual std::uint32_t GetValue(const std::string& key) = 0;
};

// The client over a storage type of the persistency library (the program
// uses ara::per::KeyValueStorage): the storage object itself, opened from
// the storage name when the client is constructed and closed with it.
template <typename Storage>
class PersistenceAccessImpl : public PersistenceAccess {
public:
    // The storage's constructor may throw; the exception passes to the caller.
    explicit PersistenceAccessImpl(const std::string& storageName) : m_storage(storageName) {}

    std::uint32_t GetValue(const std::string& key) override { return m_storage.GetValue(key).GetUInt(); }

private:
    Storage m_storage;
};

// A new PersistenceAccessImpl<ara::per::KeyValueStorage> for the storage; the
// storage's exceptions (storage missing, corrupt, ...) pass to the caller.
std::shared_ptr<PersistenceAccess> CreatePersistenceAccess(const std::string& storageName);

}  // namespace servicechecks
