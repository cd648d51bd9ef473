// Provisioning: the writing side of the storages, its failures, and that a
// reader never sees half a file and concurrent writers lose nothing.
#include "ara/per/provisioning.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ara/per/key_value_storage.h"
#include "ara/per/per_error.h"
#include "test_support/per_storage.h"

namespace {

using ara::per::KvsEntries;
using ara::per::KvsType;
using ara::per::PerErrc;
using ara::per::PerException;
namespace provisioning = ara::per::provisioning;

using ProvisioningTest = test_support::StorageDirectoryTest;

// Runs call and returns the error code that test_support::Failure reports for it.
PerErrc CodeOf(const std::function<void()>& call) { return test_support::Failure(call).code(); }

// CreateStorage returns true only when it makes the storage. SetEntry overwrites a key whatever
// its previous type. Once the storage is removed, every call on it reports kStorageNotFound.
TEST_F(ProvisioningTest, CreatesSetsRemovesAndDeletes) {
    EXPECT_TRUE(provisioning::CreateStorage("s"));
    EXPECT_TRUE(provisioning::ReadEntries("s").empty());
    provisioning::SetEntry("s", "a", KvsType(std::uint32_t{1}));
    // false, and the existing entry "a" stays; the read below confirms it.
    EXPECT_FALSE(provisioning::CreateStorage("s"));  // kept as it is
    provisioning::SetEntry("s", "b", KvsType("two"));
    provisioning::SetEntry("s", "a", KvsType(std::int32_t{-1}));  // another value of another type
    EXPECT_EQ(provisioning::ReadEntries("s"), (KvsEntries{{"a", KvsType(std::int32_t{-1})}, {"b", KvsType("two")}}));
    EXPECT_EQ(provisioning::GetEntry("s", "b"), KvsType("two"));

    provisioning::RemoveEntry("s", "a");
    EXPECT_EQ(CodeOf([] { provisioning::RemoveEntry("s", "a"); }), PerErrc::kKeyNotFound);
    EXPECT_EQ(CodeOf([] { provisioning::GetEntry("s", "a"); }), PerErrc::kKeyNotFound);
    EXPECT_EQ(provisioning::ReadEntries("s"), (KvsEntries{{"b", KvsType("two")}}));

    provisioning::RemoveStorage("s");
    // RemoveStorage leaves no file of any kind in the directory.
    EXPECT_EQ(Snapshot().size(), 0U);
    EXPECT_EQ(CodeOf([] { provisioning::RemoveStorage("s"); }), PerErrc::kStorageNotFound);
    EXPECT_EQ(CodeOf([] { provisioning::RemoveEntry("s", "b"); }), PerErrc::kStorageNotFound);
    EXPECT_EQ(CodeOf([] { provisioning::ReadEntries("s"); }), PerErrc::kStorageNotFound);
}

// The first SetEntry creates the missing directories a/b/c and the storage in one call. After two
// writes, s.json is the only name in the directory, so nothing used during writing is left behind.
TEST_F(ProvisioningTest, WritesAReadableFileAndLeavesNoTemporaryFileBehind) {
    const std::string nested = dir.File("a/b/c");
    provisioning::SetEntry("s", "k", KvsType(true), nested);  // directory and storage created
    provisioning::SetEntry("s", "k", KvsType(false), nested);
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(nested)) {
        names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"s.json"});
    struct stat status {};
    ASSERT_EQ(::stat((nested + "/s.json").c_str(), &status), 0);
    // Masking with 0777 keeps only the permission bits, and these must be rw-r--r--.
    EXPECT_EQ(status.st_mode & 0777, 0644U);  // readable by monitors of other users
    EXPECT_FALSE(provisioning::GetEntry("s", "k", nested).GetBool());
}

// A refused key or value throws before the file changes. A damaged file makes create, set and
// remove report kCorruptStorage rather than overwrite it. An escaping name is refused before the
// target directory or any file outside it is created.
TEST_F(ProvisioningTest, RefusesWhatItCannotWriteAndKeepsTheFile) {
    provisioning::SetEntry("s", "k", KvsType(std::uint32_t{5}));
    const auto before = Snapshot();
    EXPECT_THROW(provisioning::SetEntry("s", "", KvsType(true)), std::invalid_argument);
    EXPECT_THROW(provisioning::SetEntry("s", "k", KvsType("\xff")), std::invalid_argument);
    EXPECT_EQ(Snapshot(), before);

    test_support::WriteFile(StorageFile("s"), "{ damaged");
    const auto damaged = Snapshot();
    EXPECT_EQ(CodeOf([] { provisioning::CreateStorage("s"); }), PerErrc::kCorruptStorage);
    EXPECT_EQ(CodeOf([] { provisioning::SetEntry("s", "k", KvsType(true)); }), PerErrc::kCorruptStorage);
    EXPECT_EQ(CodeOf([] { provisioning::RemoveEntry("s", "k"); }), PerErrc::kCorruptStorage);
    EXPECT_EQ(Snapshot(), damaged);

    EXPECT_EQ(CodeOf([&] { provisioning::SetEntry("../elsewhere", "k", KvsType(true), dir.File("sub")); }),
              PerErrc::kInvalidStorageName);
    EXPECT_FALSE(std::filesystem::exists(dir.File("sub")));
    EXPECT_FALSE(std::filesystem::exists(dir.File("elsewhere.json")));
}

// A reader thread reads "big" in a loop while the main thread rewrites it 30 times. The two values
// differ in length and content (200000 'a' against 300000 'b'), so a mix of two files or a partly
// written file gives a value that equals neither.
TEST_F(ProvisioningTest, AReaderSeesTheOldOrTheNewFileNeverAPart) {
    // Large values make a file that is written in many steps.
    const std::string first(200000, 'a');
    const std::string second(300000, 'b');
    provisioning::SetEntry("s", "big", KvsType(first));
    const ara::per::KeyValueStorage storage("s");

    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::thread reader([&] {
        while (!done) {
            try {
                const std::string value = storage.GetValue("big").GetString();
                if (value != first && value != second) {
                    ADD_FAILURE() << "read a value of " << value.size() << " bytes";
                    return;
                }
                ++reads;
            } catch (const PerException& error) {
                ADD_FAILURE() << error.what();
                return;
            }
        }
    });
    // Each write goes on while the reader reads; a starved writer under
    // ThreadSanitizer still ends well within the test's time-out.
    for (int i = 0; i < 30; ++i) {
        // The first write, with i = 0, stores second, so every write changes the stored value.
        provisioning::SetEntry("s", "big", KvsType(i % 2 == 0 ? second : first));
    }
    done = true;
    reader.join();
    // At least one successful read shows that the reader ran while the writes were going on.
    EXPECT_GT(reads.load(), 0);
}

// Four threads each set 20 distinct keys, such as "2-7", in one storage. Two writers that each
// read the old file and write it back with only their own key added would leave fewer than 80
// entries.
TEST_F(ProvisioningTest, ConcurrentWritersLoseNoEntry) {
    constexpr int kWriters = 4;
    constexpr int kKeysEach = 20;
    std::vector<std::thread> writers;
    writers.reserve(kWriters);
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([w] {
            for (int k = 0; k < kKeysEach; ++k) {
                provisioning::SetEntry("s", std::to_string(w) + "-" + std::to_string(k),
                                       KvsType(static_cast<std::uint32_t>(k)));
            }
        });
    }
    for (auto& writer : writers) {
        writer.join();
    }
    EXPECT_EQ(provisioning::ReadEntries("s").size(), static_cast<std::size_t>(kWriters * kKeysEach));
}

}  // namespace
