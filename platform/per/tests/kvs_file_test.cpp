// The storage file format: what the writers produce, what the readers
// accept, and that no input makes the decoder fail other than by saying so.
#include "ara/per/kvs_file.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>

namespace {

using ara::per::DecodeKvsFile;
using ara::per::EncodeKvsFile;
using ara::per::KvsEntries;
using ara::per::KvsType;

// EveryType gives one entry for each boundary value of the four value types: 0 and the largest
// uint32, the smallest and largest int32, both bools, an empty string, and a string with a quote,
// a backslash, a newline and an embedded NUL. That string has exactly 39 characters, so the
// explicit length keeps the NUL and the text after it. The last entry has a non-ASCII key and
// value.
KvsEntries EveryType() {
    return {
        {"u0", KvsType(std::uint32_t{0})},
        {"umax", KvsType(std::numeric_limits<std::uint32_t>::max())},
        {"imin", KvsType(std::numeric_limits<std::int32_t>::min())},
        {"imax", KvsType(std::numeric_limits<std::int32_t>::max())},
        {"yes", KvsType(true)},
        {"no", KvsType(false)},
        {"empty", KvsType("")},
        {"text", KvsType(std::string("quote \" backslash \\ newline \n nul \0 end", 39))},
        {"grüße", KvsType("UTF-8 ✓")},
    };
}

// A round trip must give back equal entries for every kind of value, and for an empty set of
// entries as well.
TEST(KvsFile, EncodedEntriesDecodeToTheSameEntries) {
    const KvsEntries entries = EveryType();
    KvsEntries decoded;
    std::string error;
    ASSERT_TRUE(DecodeKvsFile(EncodeKvsFile(entries), decoded, error)) << error;
    EXPECT_EQ(decoded, entries);

    // decoded still holds the nine entries from the first decode, so the empty result shows that a
    // successful decode replaces the output rather than adding to it.
    ASSERT_TRUE(DecodeKvsFile(EncodeKvsFile({}), decoded, error)) << error;
    EXPECT_TRUE(decoded.empty());
}

// A hand-written file may carry members the reader does not use: "written-by" at the top level and
// "note" inside an entry are skipped without an error.
TEST(KvsFile, ReadsTheDocumentedForm) {
    const std::string file = R"({
      "format": "ara-per-kvs", "version": 1, "written-by": "hand",
      "entries": {
        "solvane-key-value": { "type": "uint32", "value": 305419896 },
        "offset": { "type": "int32", "value": -7 },
        "enabled": { "type": "bool", "value": true, "note": "ignored" },
        "greeting": { "type": "string", "value": "hello" }
      }
    })";
    KvsEntries entries;
    std::string error;
    ASSERT_TRUE(DecodeKvsFile(file, entries, error)) << error;
    const KvsEntries expected{{"solvane-key-value", KvsType(std::uint32_t{305419896})},
                              {"offset", KvsType(std::int32_t{-7})},
                              {"enabled", KvsType(true)},
                              {"greeting", KvsType("hello")}};
    EXPECT_EQ(entries, expected);
}

// name becomes the gtest parameter name through the lambda at the end of the instantiation, so it
// must be a valid test name. error is a substring the decoder's message must contain.
struct CorruptCase {
    const char* name;
    std::string text;
    const char* error;  // part of the description
};

// Builds a complete file with the valid header and one entry "k". type and value are spliced in
// without escaping, so value is raw JSON text: Entry("uint32", "-1") ends in "value": -1}}}. The
// three braces close the entry, "entries" and the document.
std::string Entry(const std::string& type, const std::string& value) {
    return R"({"format": "ara-per-kvs", "version": 1, "entries": {"k": {"type": ")" + type + R"(", "value": )" + value +
           "}}}";
}

class KvsFileCorrupt : public ::testing::TestWithParam<CorruptCase> {};

// entries holds one entry before the call. Finding exactly one afterwards shows that a rejected
// file neither clears the output nor adds part of its contents to it.
TEST_P(KvsFileCorrupt, IsRejectedWithADescriptionAndLeavesTheEntriesAlone) {
    const CorruptCase& c = GetParam();
    KvsEntries entries{{"before", KvsType(true)}};
    std::string error;
    EXPECT_FALSE(DecodeKvsFile(c.text, entries, error));
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    EXPECT_EQ(entries.size(), 1U);
}

// kHeader opens a document with a valid format and version and leaves the "entries" member to each
// case.
const std::string kHeader = R"({"format": "ara-per-kvs", "version": 1, )";

// The explicit lengths 13 and 10 keep the NUL bytes in the text. 100000 unbalanced '[' must give
// an error message rather than run out of stack, while 50000 balanced pairs parse as JSON but are
// not an object. 4294967296 is one more than the largest uint32, 2147483648 is one more than the
// largest int32, and -2147483649 is one less than the smallest int32.
INSTANTIATE_TEST_SUITE_P(
    Cases, KvsFileCorrupt,
    ::testing::Values(
        CorruptCase{"Empty", "", "not a JSON document"},
        CorruptCase{"Garbage", "\x01\xff garbage", "not a JSON document"},
        CorruptCase{"NulInside", std::string("{\"format\"\0:1}", 13), "not a JSON document"},
        CorruptCase{"TrailingBytes", Entry("bool", "true") + " x", "not a JSON document"},
        CorruptCase{"NulAndGarbageAfterTheDocument", Entry("bool", "true") + std::string("\0garbage {", 10),
                    "not a JSON document"},
        CorruptCase{"NulAfterTheDocument", Entry("bool", "true") + "\n" + std::string(1, '\0'), "not a JSON document"},
        CorruptCase{"InvalidUtf8", Entry("string", "\"\xff\xfe\""), "not a JSON document"},
        CorruptCase{"UnbalancedDeepNesting", std::string(100000, '['), "not a JSON document"},
        CorruptCase{"Array", "[]", "not a JSON object"},
        CorruptCase{"NoFormat", R"({"version": 1, "entries": {}})", "no \"format\""},
        CorruptCase{"OtherFormat", R"({"format": "other", "version": 1, "entries": {}})", "no \"format\""},
        CorruptCase{"OtherVersion", R"({"format": "ara-per-kvs", "version": 2, "entries": {}})", "no \"version\": 1"},
        CorruptCase{"VersionAsText", R"({"format": "ara-per-kvs", "version": "1", "entries": {}})", "no \"version\""},
        CorruptCase{"NoEntries", R"({"format": "ara-per-kvs", "version": 1})", "no \"entries\" object"},
        CorruptCase{"EntriesArray", kHeader + R"("entries": []})", "no \"entries\" object"},
        CorruptCase{"EmptyKey", kHeader + R"("entries": {"": {"type": "bool", "value": true}}})", "empty key"},
        CorruptCase{"EntryNotObject", kHeader + R"("entries": {"k": 5}})", "'k' is not an object"},
        CorruptCase{"DeeplyNestedEntry",
                    kHeader + R"("entries": {"k": )" + std::string(50000, '[') + std::string(50000, ']') + "}}",
                    "'k' is not an object"},
        CorruptCase{"NoType", kHeader + R"("entries": {"k": {"value": 5}}})", "'k' has no valid \"type\""},
        CorruptCase{"UnknownType", Entry("uint64", "5"), "has no valid \"type\""},
        CorruptCase{"NoValue", kHeader + R"("entries": {"k": {"type": "bool"}}})", "no \"value\" of type bool"},
        CorruptCase{"UInt32Negative", Entry("uint32", "-1"), "of type uint32"},
        CorruptCase{"UInt32TooLarge", Entry("uint32", "4294967296"), "of type uint32"},
        CorruptCase{"UInt32Fraction", Entry("uint32", "1.0"), "of type uint32"},
        CorruptCase{"UInt32AsText", Entry("uint32", "\"5\""), "of type uint32"},
        CorruptCase{"UInt32Null", Entry("uint32", "null"), "of type uint32"},
        CorruptCase{"Int32TooLarge", Entry("int32", "2147483648"), "of type int32"},
        CorruptCase{"Int32TooSmall", Entry("int32", "-2147483649"), "of type int32"},
        CorruptCase{"Int32Huge", Entry("int32", "18446744073709551616"), "of type int32"},
        CorruptCase{"BoolAsNumber", Entry("bool", "1"), "of type bool"},
        CorruptCase{"StringAsNumber", Entry("string", "5"), "of type string"}),
    [](const ::testing::TestParamInfo<CorruptCase>& test) { return test.param.name; });

// Runs 3000 rounds. Even rounds decode 0 to 199 random bytes; odd rounds decode a valid file with
// 1 to 4 bytes overwritten. The fixed seed repeats the same inputs on every run, so a failing
// round number can be reproduced. Decoding must never throw, and must give a message exactly when
// it fails.
TEST(KvsFile, RandomBytesAndDamagedFilesAreRejectedOrRead) {
    const std::string valid = EncodeKvsFile(EveryType());
    std::mt19937 random(20240611U);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        if (round % 2 == 0) {
            text.resize(random() % 200);
            for (char& c : text) {
                c = static_cast<char>(byte(random));
            }
        } else {
            text = valid;
            // An overwrite may hit the same position twice or write the byte that was already
            // there, so a damaged file can still decode; for that reason success is allowed too.
            for (int flips = 1 + static_cast<int>(random() % 4); flips > 0; --flips) {
                text[random() % text.size()] = static_cast<char>(byte(random));
            }
        }
        KvsEntries entries;
        std::string error;
        bool decoded = false;
        ASSERT_NO_THROW(decoded = DecodeKvsFile(text, entries, error)) << "round " << round;
        // error starts empty in every round: a success must leave it empty, and a failure must
        // fill it.
        EXPECT_NE(decoded, !error.empty()) << "round " << round;
    }
}

// The writer refuses an empty key, an unset value, and a string or key that is not valid UTF-8: a
// lone 0xff byte, or a lead byte 0xc3 with no continuation byte. The reader rejects the same
// things, so the writer never produces a file the reader turns down.
TEST(KvsFile, TheWriterRefusesWhatNoReaderCouldRead) {
    EXPECT_THROW(EncodeKvsFile({{"", KvsType(true)}}), std::invalid_argument);
    EXPECT_THROW(EncodeKvsFile({{"k", KvsType()}}), std::invalid_argument);
    EXPECT_THROW(EncodeKvsFile({{"k", KvsType("\xff")}}), std::invalid_argument);
    EXPECT_THROW(EncodeKvsFile({{"\xc3", KvsType(true)}}), std::invalid_argument);
}

}  // namespace
