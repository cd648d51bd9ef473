// kvs-provision as a process: its commands, exit statuses and messages, and
// the default entry that halvane checks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "ara/per/provisioning.h"
#include "test_support/per_storage.h"

namespace {

using ::testing::HasSubstr;

using Result = test_support::ProvisionResult;

// Each Run starts the built kvs-provision binary for the fixture's storage directory and returns
// its exit status and output.
class KvsProvision : public test_support::StorageDirectoryTest {
protected:
    Result Run(const std::vector<std::string>& args) {
        return test_support::RunProvision(KVS_PROVISION_PATH, dir.path(), args);
    }
};

// Walks through every command on one storage. It checks that a second create still succeeds, that
// each value survives at its type's bounds, and that each operation on a missing key or storage
// fails with status 1.
TEST_F(KvsProvision, CreatesSetsGetsListsRemovesAndDeletes) {
    EXPECT_EQ(Run({"create", "s"}).status, 0);
    const Result again = Run({"create", "s"});
    EXPECT_EQ(again.status, 0);
    EXPECT_THAT(again.output, HasSubstr("storage s exists already"));

    EXPECT_EQ(Run({"set", "s", "n", "uint32", "4294967295"}).status, 0);
    EXPECT_EQ(Run({"set", "s", "i", "int32", "-2147483648"}).status, 0);
    EXPECT_EQ(Run({"set", "s", "b", "bool", "false"}).status, 0);
    EXPECT_EQ(Run({"set", "s", "t", "string", "two words"}).status, 0);
    // get prints only the value and a newline, with no key or type.
    EXPECT_EQ(Run({"get", "s", "n"}).output, "4294967295\n");
    EXPECT_EQ(Run({"get", "s", "t"}).output, "two words\n");
    // The entries are set in the order n, i, b, t but listed as b, i, n, t, so list follows key
    // order. A string value is printed without quotes, spaces included.
    EXPECT_EQ(Run({"list", "s"}).output,
              "b bool false\ni int32 -2147483648\nn uint32 4294967295\nt string two words\n");

    EXPECT_EQ(Run({"remove", "s", "n"}).status, 0);
    const Result gone = Run({"get", "s", "n"});
    EXPECT_EQ(gone.status, 1);
    // A failed operation gives status 1 and a single message line, with no usage text.
    EXPECT_EQ(gone.output, "kvs-provision: key not found: 'n' in storage 's'\n");
    EXPECT_EQ(Run({"remove", "s", "n"}).status, 1);

    EXPECT_EQ(Run({"delete", "s"}).status, 0);
    const Result deleted = Run({"get", "s", "t"});
    EXPECT_EQ(deleted.status, 1);
    EXPECT_THAT(deleted.output, HasSubstr("kvs-provision: storage not found: 's'"));
    EXPECT_EQ(Run({"delete", "s"}).status, 1);
}

// The tool must write DEFAULT_STORAGE, DEFAULT_KEY and DEFAULT_VALUE as a uint32, read back
// through the library, and its help must name the same three. The spaces in the expected help line
// match the column padding of the usage text.
TEST_F(KvsProvision, DefaultWritesTheEntryThatHalvaneExpects) {
    EXPECT_EQ(Run({"default"}).status, 0);
    EXPECT_EQ(ara::per::provisioning::GetEntry(DEFAULT_STORAGE, DEFAULT_KEY).GetUInt(), std::uint32_t{DEFAULT_VALUE});
    EXPECT_THAT(Run({"--help"}).output,
                HasSubstr(std::string("default                             set ") + DEFAULT_STORAGE + " " +
                          DEFAULT_KEY + " uint32 " + std::to_string(DEFAULT_VALUE)));

    // -d takes the place of ARA_PER_DIR.
    const std::string other = dir.File("other");
    // The entry is read back from "other" given explicitly, which shows the tool wrote it there.
    EXPECT_EQ(Run({"-d", other, "default"}).status, 0);
    EXPECT_EQ(ara::per::provisioning::GetEntry(DEFAULT_STORAGE, DEFAULT_KEY, other).GetUInt(),
              std::uint32_t{DEFAULT_VALUE});
}

// status is the expected exit status (1 failed operation, 2 wrong usage). message is a substring
// the output must contain.
struct RefusedCase {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* message;
};

// gtest prints a failing parameter by this overload, so a case shows up by its name.
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

// Combines the process fixture, for Run and Snapshot, with the case parameter.
class KvsProvisionRefuses : public KvsProvision, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(KvsProvisionRefuses, WithItsStatusAndMessageAndWritesNothing) {
    const RefusedCase& c = GetParam();
    const Result result = Run(c.args);
    EXPECT_EQ(result.status, c.status) << result.output;
    EXPECT_THAT(result.output, HasSubstr(c.message));
    // A wrong command line or value says how it is used; a failed operation does not.
    EXPECT_EQ(result.output.find("usage: kvs-provision") != std::string::npos, c.status == 2) << result.output;
    // No refused call may leave a file in the storage directory, not even an empty storage.
    EXPECT_TRUE(Snapshot().empty());
}

// Argument counts in the messages exclude the command name, so 'set' takes 4. A bad storage name
// is wrong usage (status 2) for reads as well as writes. A missing storage is the one case with
// status 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, KvsProvisionRefuses,
    ::testing::Values(
        RefusedCase{"NoCommand", {}, 2, "usage: kvs-provision"},
        RefusedCase{"UnknownCommand", {"frobnicate", "s"}, 2, "unknown command 'frobnicate'"},
        RefusedCase{"MissingArgument", {"set", "s", "k", "uint32"}, 2, "'set' takes 4 argument(s)"},
        RefusedCase{"ExtraArgument", {"get", "s", "k", "x"}, 2, "'get' takes 2 argument(s)"},
        RefusedCase{"UnknownType", {"set", "s", "k", "uint64", "1"}, 2, "unknown type 'uint64'"},
        RefusedCase{"NegativeUInt32", {"set", "s", "k", "uint32", "-1"}, 2, "not a value of type uint32: '-1'"},
        RefusedCase{"UInt32TooLarge", {"set", "s", "k", "uint32", "4294967296"}, 2, "not a value of type uint32"},
        RefusedCase{"UInt32WithSign", {"set", "s", "k", "uint32", "+1"}, 2, "not a value of type uint32"},
        RefusedCase{"UInt32WithText", {"set", "s", "k", "uint32", "12abc"}, 2, "not a value of type uint32"},
        RefusedCase{"Int32TooSmall", {"set", "s", "k", "int32", "-2147483649"}, 2, "not a value of type int32"},
        RefusedCase{"BoolAsNumber", {"set", "s", "k", "bool", "1"}, 2, "not a value of type bool"},
        RefusedCase{"EmptyKey", {"set", "s", "", "bool", "true"}, 2, "invalid value: an empty key"},
        RefusedCase{"EmptyName", {"set", "", "k", "uint32", "1"}, 2, "invalid storage name: ''"},
        RefusedCase{"EscapingName", {"set", "../s", "k", "bool", "true"}, 2, "invalid storage name: '../s'"},
        RefusedCase{"HiddenName", {"create", ".s"}, 2, "invalid storage name: '.s'"},
        RefusedCase{"EscapingNameToRead", {"get", "../s", "k"}, 2, "invalid storage name: '../s'"},
        RefusedCase{"MissingStorage", {"get", "s", "k"}, 1, "storage not found: 's'"},
        RefusedCase{"EmptyDirectoryOption", {"-d", "", "default"}, 2, "-d needs a directory"},
        RefusedCase{"DirectoryOptionWithoutValue", {"-d"}, 2, "-d needs a directory"}),
    [](const ::testing::TestParamInfo<RefusedCase>& test) { return test.param.name; });

}  // namespace
