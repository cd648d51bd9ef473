/*
 * Binds CreatePersistenceAccess to ara::per::KeyValueStorage; a failure to open the storage is
 * thrown from this call.
 */
#include "servicechecks/persistence_access.h"

#include "ara/per/key_value_storage.h"

namespace servicechecks {

std::shared_ptr<PersistenceAccess> CreatePersistenceAccess(const std::string& storageName) {
    return std::make_shared<PersistenceAccessImpl<ara::per::KeyValueStorage>>(storageName);
}

}  // namespace servicechecks
