// The storage client over the real ara::per storage in a private directory.
#include "servicechecks/persistence_access.h"

#include <gtest/gtest.h>

#include <exception>
#include <string>

#include "ara/per/kvs_type.h"
#include "ara/per/provisioning.h"
#include "test_support/per_storage.h"

namespace {

using ara::per::KvsType;
namespace provisioning = ara::per::provisioning;

// Tests of the storage client built on the storage-directory fixture; entries are written and
// removed through the provisioning calls between reads.
class PersistenceAccessTest : public test_support::StorageDirectoryTest {
protected:
    // The text of the std::exception that the call throws.
    template <typename Call>
    std::string FailureOf(Call call) {
        // Only std::exception and types derived from it are caught here; anything else escapes and
        // gtest fails the test.
        try {
            call();
        } catch (const std::exception& error) {
            return error.what();
        }
        // A call that returns normally yields this text, which matches no expected message, so the
        // expectation fails.
        return "no exception";
    }
};

TEST_F(PersistenceAccessTest, ReadsUnsignedEntriesAndPassesTheStorageFailuresOn) {
    // rfind with position 0 checks only that the message starts with this text, so anything after
    // it is accepted.
    EXPECT_EQ(FailureOf([] { servicechecks::CreatePersistenceAccess("S"); }).rfind("storage not found: 'S'", 0), 0U);

    provisioning::SetEntry("S", "n", KvsType(std::uint32_t{42}));
    provisioning::SetEntry("S", "t", KvsType("42"));
    const auto client = servicechecks::CreatePersistenceAccess("S");
    EXPECT_EQ(client->GetValue("n"), 42U);
    provisioning::SetEntry("S", "n", KvsType(std::uint32_t{43}));
    EXPECT_EQ(client->GetValue("n"), 43U);  // read anew

    EXPECT_EQ(FailureOf([&] { client->GetValue("t"); }), "wrong type: a value of type string read as uint32");
    EXPECT_EQ(FailureOf([&] { client->GetValue("x"); }), "key not found: 'x' in storage 'S'");
    provisioning::RemoveStorage("S");
    // A client created while the storage existed still reports it missing once it is removed.
    EXPECT_EQ(FailureOf([&] { client->GetValue("n"); }).rfind("storage not found: 'S'", 0), 0U);
}

}  // namespace
