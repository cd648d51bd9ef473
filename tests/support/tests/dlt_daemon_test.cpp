// The harness itself: what a DLT user sends through a private daemon comes
// back parsed field by field.
#include "test_support/dlt_daemon.h"

#include <dlt/dlt.h>

#include <gtest/gtest.h>

#include <unistd.h>
#include <csignal>
#include <fstream>

namespace {

using namespace std::chrono_literals;
using test_support::Argument;
using test_support::Record;

// True when any record carries the given context id.
bool has_context(const std::vector<Record>& records, const std::string& context) {
    for (const auto& record : records) {
        if (record.context_id == context) {
            return true;
        }
    }
    return false;
}

// Logs each typed argument kind once through the DLT user library in a client, then checks that
// the parsed record keeps their order, widths and values.
TEST(DltDaemonFixture, TypedArgumentsArriveInOrder) {
    test_support::DltDaemon daemon;
    auto client = daemon.StartClient([] {
        DltContext context{};
        dlt_register_app("HARN", "harness test");
        dlt_register_context(&context, "TYPS", "typed arguments");
        DltContextData data{};
        // Exit code 2 tells the test that the message could not be started.
        if (dlt_user_log_write_start(&context, &data, DLT_LOG_WARN) != DLT_RETURN_TRUE) {
            return 2;
        }
        dlt_user_log_write_string(&data, "text");
        dlt_user_log_write_int8(&data, -5);
        dlt_user_log_write_int16(&data, -300);
        dlt_user_log_write_int32(&data, -70000);
        dlt_user_log_write_int64(&data, -5000000000LL);
        dlt_user_log_write_uint16_formatted(&data, 0xbeef, DLT_FORMAT_HEX16);
        dlt_user_log_write_bool(&data, 1);
        dlt_user_log_write_float64(&data, 2.5);
        const uint8_t raw[] = {1, 2, 3};
        dlt_user_log_write_raw(&data, const_cast<uint8_t*>(raw), sizeof raw);
        data.use_timestamp = DLT_USER_TIMESTAMP;
        data.user_timestamp = 424242;
        dlt_user_log_write_finish(&data);
        dlt_unregister_context(&context);
        dlt_unregister_app();
        return 0;
    });
    std::vector<Record> records;
    // arrived tells whether a TYPS record was seen within 5 s; records holds what WaitFor filled
    // in.
    const bool arrived = daemon.WaitFor([](const auto& all) { return has_context(all, "TYPS"); }, 5s, &records);
    // The client's exit is checked first, so a failure inside it shows before a missing record
    // does.
    ASSERT_EQ(client.Finish(), test_support::ExitedWith(0));
    ASSERT_TRUE(arrived) << daemon.DaemonOutput();
    const Record* found = nullptr;
    for (const auto& record : records) {
        // The last matching record is the one kept.
        if (record.context_id == "TYPS" && record.message_type == 0) {
            found = &record;
        }
    }
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->app_id, "HARN");
    EXPECT_EQ(found->ecu, "ECU1");
    EXPECT_TRUE(found->has_timestamp);
    EXPECT_EQ(found->timestamp, 424242u);
    EXPECT_EQ(found->message_info, DLT_LOG_WARN);
    ASSERT_TRUE(found->arguments_complete);
    const auto& a = found->arguments;
    // Nine arguments: the string, four signed integers, the hex uint16, the bool, the float64 and
    // the raw bytes, in the order they were written.
    ASSERT_EQ(a.size(), 9u);
    EXPECT_EQ(a[0].kind, Argument::Kind::string);
    EXPECT_EQ(a[0].text, "text");
    struct Number {
        Argument::Kind kind;
        int width;
        std::int64_t value;
    };
    // Widths are in bytes and match the int8, int16, int32 and int64 writes.
    const Number numbers[] = {
        {Argument::Kind::sint, 1, -5},
        {Argument::Kind::sint, 2, -300},
        {Argument::Kind::sint, 4, -70000},
        {Argument::Kind::sint, 8, -5000000000LL},
    };
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(a[i + 1].kind, numbers[i].kind) << i;
        EXPECT_EQ(a[i + 1].width, numbers[i].width) << i;
        EXPECT_EQ(a[i + 1].sint, numbers[i].value) << i;
    }
    EXPECT_EQ(a[5].kind, Argument::Kind::uint);
    EXPECT_EQ(a[5].uint, 0xbeefu);
    EXPECT_EQ(a[5].coding(), 0x00010000u);  // hex
    EXPECT_EQ(a[6].kind, Argument::Kind::boolean);
    EXPECT_EQ(a[6].uint, 1u);
    EXPECT_EQ(a[7].kind, Argument::Kind::floating);
    EXPECT_DOUBLE_EQ(a[7].floating, 2.5);
    EXPECT_EQ(a[8].kind, Argument::Kind::raw);
    EXPECT_EQ(a[8].raw, (std::vector<std::uint8_t>{1, 2, 3}));
}

// Two daemons side by side stay apart: each sees only its own client.
TEST(DltDaemonFixture, DaemonsAreIsolated) {
    test_support::DltDaemon first;
    test_support::DltDaemon second;
    // Each daemon gets its own port and directory.
    EXPECT_NE(first.port(), second.port());
    EXPECT_NE(first.dir(), second.dir());
    auto client = first.StartClient([] {
        DltContext context{};
        dlt_register_app("ONE", "first daemon only");
        dlt_register_context(&context, "ONLY", "only here");
        DLT_LOG(context, DLT_LOG_INFO, DLT_STRING("hello"));
        dlt_unregister_context(&context);
        dlt_unregister_app();
        return 0;
    });
    std::vector<Record> records;
    EXPECT_TRUE(first.WaitFor([](const auto& all) { return has_context(all, "ONLY"); }, 5s, &records));
    ASSERT_EQ(client.Finish(), test_support::ExitedWith(0));
    // No record in the second daemon may carry the first client's app id.
    for (const auto& record : second.Records()) {
        EXPECT_NE(record.app_id, "ONE");
    }
}

TEST(DltDaemonFixture, TruncatedFileYieldsCompleteMessagesOnly) {
    test_support::DltDaemon daemon;
    // The receiver file already holds the daemon's greeting, and the receiver
    // may still be appending to it: read it once, keep its complete messages
    // (storage header of 16 bytes, then the message with its length at bytes
    // 2-3, big-endian), and cut the last of them in half in a copy; the parser
    // must stop before that message.
    std::ifstream in(daemon.dir() + "/received.dlt", std::ios::binary);
    // Read only once: the receiver may still append, so later bytes are left out of both copies.
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t complete = 0;
    std::size_t messages = 0;
    // Each step needs 20 bytes: the 16-byte storage header starting with "DLT\x01", then 4 bytes
    // of the message header whose length sits at offsets 18 and 19 of the step. E.g. bytes 0x00
    // 0x2a give length 42, so complete moves on by 58.
    while (bytes.size() - complete >= 20 && bytes.compare(complete, 4, "DLT\x01") == 0) {
        const auto length = static_cast<std::size_t>(static_cast<unsigned char>(bytes[complete + 18]) << 8U |
                                                     static_cast<unsigned char>(bytes[complete + 19]));
        // A length below 4, or one that runs past the bytes read, stops the count at the last
        // whole message.
        if (length < 4 || bytes.size() - complete - 16 < length) {
            break;
        }
        complete += 16 + length;
        ++messages;
    }
    ASSERT_GT(messages, 0U);
    const std::string whole = daemon.dir() + "/whole.dlt";
    const std::string cut = daemon.dir() + "/cut.dlt";
    std::ofstream(whole, std::ios::binary) << bytes.substr(0, complete);
    // Three bytes short, the last message is incomplete, so the parser should give one record
    // fewer.
    std::ofstream(cut, std::ios::binary) << bytes.substr(0, complete - 3);
    EXPECT_EQ(test_support::ParseDltFile(whole).size(), messages);
    EXPECT_EQ(test_support::ParseDltFile(cut).size(), messages - 1);
    // A missing file gives no records.
    EXPECT_TRUE(test_support::ParseDltFile(daemon.dir() + "/missing.dlt").empty());
}

TEST(DltDaemonFixture, ClientsReportStatusSignalAndHang) {
    using test_support::ExitedWith;
    using test_support::KilledBy;
    test_support::DltDaemon daemon;
    // Exit code 7 and a SIGKILL come back as ExitedWith(7) and KilledBy(SIGKILL).
    EXPECT_EQ(daemon.ForkClient([] { return 7; }).WaitForExit(5s), ExitedWith(7));
    EXPECT_EQ(daemon
                  .ForkClient([] {
                      raise(SIGKILL);
                      return 0;
                  })
                  .WaitForExit(5s),
              KilledBy(SIGKILL));
    // A client waiting in pause has no status after 50 ms.
    EXPECT_FALSE(daemon
                     .ForkClient([] {
                         pause();
                         return 0;
                     })
                     .WaitForExit(50ms)
                     .has_value());
    // A held client that crashed before its release is reported, and the
    // release does not take the test process down with it.
    auto crashed = daemon.StartClient([] {
        raise(SIGKILL);
        return 0;
    });
    EXPECT_EQ(crashed.Finish(5s), KilledBy(SIGKILL));
    // A held client that never ends is killed at the deadline.
    auto hung = daemon.StartClient([] {
        pause();
        return 0;
    });
    // Finish gives no status when the deadline passes.
    EXPECT_FALSE(hung.Finish(50ms).has_value());
}

}  // namespace
