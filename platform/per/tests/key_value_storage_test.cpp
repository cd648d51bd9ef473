// Reading a storage: values and their types, every failure with its code and
// text, storage names that must not leave the directory, and damaged files.
#include "ara/per/key_value_storage.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "ara/per/kvs_file.h"
#include "ara/per/per_error.h"
#include "ara/per/provisioning.h"
#include "ara/per/storage_file.h"
#include "test_support/per_storage.h"

namespace {

using ara::per::KeyValueStorage;
using ara::per::KvsType;
using ara::per::PerErrc;
using ara::per::PerException;
using test_support::Failure;
namespace provisioning = ara::per::provisioning;

// Each test starts with one storage holding an entry of every type; 4000000000 lies above the
// int32 range, so it fits only uint32.
class KeyValueStorageTest : public test_support::StorageDirectoryTest {
protected:
    void SetUp() override {
        provisioning::SetEntry("store", "number", KvsType(std::uint32_t{4000000000U}));
        provisioning::SetEntry("store", "signed", KvsType(std::int32_t{-12}));
        provisioning::SetEntry("store", "flag", KvsType(true));
        provisioning::SetEntry("store", "text", KvsType("hello"));
    }
};

TEST_F(KeyValueStorageTest, ReadsEachTypeAndRefusesToReadItAsAnother) {
    const KeyValueStorage storage("store");
    EXPECT_EQ(storage.GetValue("number").GetUInt(), 4000000000U);
    EXPECT_EQ(storage.GetValue("signed").GetSInt(), -12);
    EXPECT_TRUE(storage.GetValue("flag").GetBool());
    EXPECT_EQ(storage.GetValue("text").GetString(), "hello");
    // Keys come back sorted, not in the order they were set.
    EXPECT_EQ(storage.GetAllKeys(), (std::vector<std::string>{"flag", "number", "signed", "text"}));
    EXPECT_TRUE(storage.HasKey("flag"));
    EXPECT_FALSE(storage.HasKey("other"));

    // Reading the string as uint32 fails with the prefix of its code and both type names.
    const PerException asUInt = Failure([&] { storage.GetValue("text").GetUInt(); });
    EXPECT_EQ(asUInt.code(), PerErrc::kWrongType);
    EXPECT_STREQ(asUInt.what(), "wrong type: a value of type string read as uint32");
    // The two integer types never convert into each other, whatever the value.
    EXPECT_EQ(Failure([&] { storage.GetValue("number").GetSInt(); }).code(), PerErrc::kWrongType);
    EXPECT_EQ(Failure([&] { storage.GetValue("signed").GetUInt(); }).code(), PerErrc::kWrongType);
    EXPECT_EQ(Failure([&] { storage.GetValue("flag").GetString(); }).code(), PerErrc::kWrongType);
    // A value that holds nothing fails every getter with the same code.
    EXPECT_EQ(Failure([] { KvsType().GetBool(); }).code(), PerErrc::kWrongType);
}

// One storage object serves across all changes, since each read goes back to the file.
TEST_F(KeyValueStorageTest, SeesEveryChangeOfTheFileAtTheNextRead) {
    const KeyValueStorage storage("store");
    provisioning::SetEntry("store", "number", KvsType(std::uint32_t{7}));
    EXPECT_EQ(storage.GetValue("number").GetUInt(), 7U);

    provisioning::RemoveEntry("store", "number");
    const PerException missingKey = Failure([&] { storage.GetValue("number"); });
    EXPECT_EQ(missingKey.code(), PerErrc::kKeyNotFound);
    EXPECT_STREQ(missingKey.what(), "key not found: 'number' in storage 'store'");

    // A file cut inside the document; the same object now reports it corrupt.
    test_support::WriteFile(StorageFile("store"), "{\"format\": \"ara-per-kvs\", \"vers");
    const PerException corrupt = Failure([&] { storage.GetValue("text"); });
    EXPECT_EQ(corrupt.code(), PerErrc::kCorruptStorage);
    EXPECT_STREQ(corrupt.what(), "corrupt storage: 'store': not a JSON document");

    provisioning::RemoveStorage("store");
    // Once removed through provisioning, the storage is reported missing with its path.
    const PerException removed = Failure([&] { storage.GetValue("text"); });
    EXPECT_EQ(removed.code(), PerErrc::kStorageNotFound);
    EXPECT_EQ(std::string(removed.what()), "storage not found: 'store' (no file " + StorageFile("store") + ")");
}

// One way for the storage "bad" to be unusable, with the code and a piece of the message it must
// produce.
struct OpenCase {
    const char* name;
    std::function<void(const std::string& file)> prepare;  // the storage "bad" has this file
    PerErrc code;
    const char* text;  // part of what()
};

// Lets gtest show the case's name instead of its bytes.
void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.name; }

class StorageThatCannotBeOpened : public test_support::StorageDirectoryTest,
                                  public ::testing::WithParamInterface<OpenCase> {};

TEST_P(StorageThatCannotBeOpened, FailsWithItsCodeAndLeavesTheDirectoryAlone) {
    GetParam().prepare(StorageFile("bad"));
    // Taken after preparing, so a failed open must create, change and remove nothing.
    const auto before = Snapshot();
    // Constructing alone must fail, since the constructor reads the file.
    const PerException error = Failure([] { KeyValueStorage("bad"); });
    EXPECT_EQ(error.code(), GetParam().code) << error.what();
    EXPECT_NE(std::string(error.what()).find(GetParam().text), std::string::npos) << error.what();
    EXPECT_EQ(Snapshot(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StorageThatCannotBeOpened,
    ::testing::Values(
        OpenCase{"Missing", [](const std::string&) {}, PerErrc::kStorageNotFound, "storage not found: 'bad' (no file "},
        OpenCase{"Empty", [](const std::string& file) { test_support::WriteFile(file, ""); }, PerErrc::kCorruptStorage,
                 "corrupt storage: 'bad': not a JSON document"},
        OpenCase{"Garbage", [](const std::string& file) { test_support::WriteFile(file, std::string("\0\x7f{[", 4)); },
                 PerErrc::kCorruptStorage, "not a JSON document"},
        // The parser would stop at the NUL and read the document before it.
        OpenCase{"DocumentThenNulAndGarbage",
                 [](const std::string& file) {
                     // The NUL check in DecodeKvsFile catches this before the parser sees it.
                     test_support::WriteFile(
                         file, ara::per::EncodeKvsFile({{"k", KvsType(true)}}) + std::string("\0\xff garbage", 10));
                 },
                 PerErrc::kCorruptStorage, "corrupt storage: 'bad': not a JSON document"},
        OpenCase{"Directory", [](const std::string& file) { std::filesystem::create_directory(file); },
                 PerErrc::kCorruptStorage, "is not a regular file"},
        // A FIFO must neither block the reader nor be read.
        OpenCase{"Fifo", [](const std::string& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
                 PerErrc::kCorruptStorage, "is not a regular file"},
        OpenCase{"TooLarge",
                 [](const std::string& file) {
                     // One byte over the limit, refused from fstat's size before any read.
                     test_support::WriteFile(file, std::string(ara::per::kMaxStorageFileSize + 1, ' '));
                 },
                 PerErrc::kCorruptStorage, "larger than 1048576 bytes"}),
    [](const ::testing::TestParamInfo<OpenCase>& test) { return test.param.name; });

// Each prefix stops before the last '}', so none is a complete document; the final write adds that
// brace, and the trailing newline is not needed.
TEST_F(KeyValueStorageTest, AFileCutAtAnyByteIsCorruptNeverHalfRead) {
    const std::string file = StorageFile("store");
    const std::string whole = Snapshot()["store.json"];
    const std::size_t end = whole.find_last_of('}');
    ASSERT_NE(end, std::string::npos);
    for (std::size_t length = 0; length <= end; ++length) {
        test_support::WriteFile(file, whole.substr(0, length));
        const PerException error = Failure([] { KeyValueStorage("store"); });
        ASSERT_EQ(error.code(), PerErrc::kCorruptStorage) << "cut at " << length << ": " << error.what();
    }
    test_support::WriteFile(file, whole.substr(0, end + 1));
    EXPECT_EQ(KeyValueStorage("store").GetValue("number").GetUInt(), 4000000000U);
}

TEST_F(KeyValueStorageTest, AFileOfTheLargestSizeIsReadWhole) {
    const std::string file = StorageFile("store");
    const std::string whole = Snapshot()["store.json"];
    ASSERT_LT(whole.size(), ara::per::kMaxStorageFileSize);
    // Leading spaces are JSON whitespace and pad the file to exactly kMaxStorageFileSize bytes,
    // the largest size still accepted, which the read loop takes in with one byte of room to
    // spare.
    test_support::WriteFile(file, std::string(ara::per::kMaxStorageFileSize - whole.size(), ' ') + whole);
    EXPECT_EQ(KeyValueStorage("store").GetValue("number").GetUInt(), 4000000000U);
}

TEST_F(KeyValueStorageTest, NamesThatWouldLeaveTheDirectoryAreRefused) {
    // The storage directory is a subdirectory here; a storage beside it would
    // be found by "../outside" if that name were accepted.
    const std::string inner = dir.File("inner");
    ::setenv("ARA_PER_DIR", inner.c_str(), 1);
    // The explicit directory puts this storage beside the storage directory, where "../outside"
    // would reach it.
    provisioning::SetEntry("outside", "number", KvsType(std::uint32_t{1}), dir.path());
    // Each name breaks at least one rule: empty, a leading '.', a '/', a NUL inside (7 bytes), or
    // one byte over the length limit.
    for (const std::string& name :
         {std::string(""), std::string("."), std::string(".."), std::string("../outside"), std::string("sub/store"),
          std::string("/store"), std::string(".store"), std::string("store\0x", 7),
          std::string(ara::per::kMaxStorageNameLength + 1, 'a')}) {
        EXPECT_FALSE(ara::per::IsValidStorageName(name)) << name;
        // StoragePath refuses the name in the constructor before any file is touched.
        const PerException error = Failure([&] { KeyValueStorage storage(name); });
        EXPECT_EQ(error.code(), PerErrc::kInvalidStorageName) << name;
        // rfind from position 0 tests that what() begins with the prefix.
        EXPECT_EQ(std::string(error.what()).rfind("invalid storage name: '", 0), 0U) << error.what();
    }
    // Unusual names that stay one file name are storages like any other.
    for (const std::string& name :
         {std::string("a..b"), std::string("with space"), std::string(ara::per::kMaxStorageNameLength, 'z')}) {
        // Set in the storage directory named by ARA_PER_DIR, which SetEntry creates when missing.
        provisioning::SetEntry(name, "k", KvsType(true));
        // Names with inner dots or spaces, or of exactly the maximum length, serve as file names
        // unchanged.
        EXPECT_TRUE(KeyValueStorage(name).GetValue("k").GetBool()) << name;
    }
}

TEST(StorageDirectory, IsTheVariableOrTheDefault) {
    ::unsetenv("ARA_PER_DIR");
    // With no variable set, the fixed default applies.
    EXPECT_EQ(ara::per::StorageDirectory(), "/var/lib/adaptive/per");
    ::setenv("ARA_PER_DIR", "", 1);
    // An empty value counts as unset.
    EXPECT_EQ(ara::per::StorageDirectory(), "/var/lib/adaptive/per");
    ::setenv("ARA_PER_DIR", "/somewhere/else", 1);
    EXPECT_EQ(ara::per::StorageDirectory(), "/somewhere/else");
    // The path is the directory, a '/', the name and ".json", with no check of the directory.
    EXPECT_EQ(ara::per::StoragePath("/somewhere/else", "Key_Value_Solvane"), "/somewhere/else/Key_Value_Solvane.json");
    ::unsetenv("ARA_PER_DIR");
}

}  // namespace
