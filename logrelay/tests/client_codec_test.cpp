// Messages made by the vantrel client library, read by the daemon's decoders.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "logrelay/protocol.h"
#include "test_support/relay_messages.h"
#include "vantrel/vantrel.h"

namespace vantrel {
namespace {

// Builds an empty record for the message type and checks that the message length equals that
// type's fixed length; a fixed length of 0 exempts variable-length types from the check. It then
// decodes over the whole message. The first byte is printed as the type in failure output. The
// record is returned even when decoding fails, so each caller's field checks still run and show
// which fields went wrong.
template <typename Record, typename Decoder>
Record decoded(const Bytes& message, Message_type type, Decoder decoder) {
    auto record = make_record<Record>(type);
    EXPECT_EQ(message.size() == fixed_message_length(type) || fixed_message_length(type) == 0, true)
        << "type " << int(message[0]) << " length " << message.size();
    EXPECT_TRUE(decoder(message, message.size(), record)) << "type " << int(message[0]);
    return record;
}

// Each client encoder is paired with the daemon decoder for the same type. Values sit at the ends
// of their ranges or use several distinct bytes, so truncation, sign and byte-order errors change
// the decoded result.
TEST(ClientCodec, EveryClientMessageDecodesToItsFields) {
    {
        const auto r =
            decoded<Init_file_record>(encode::init_file("/tmp/x.dlt"), Message_type::init_file, decode_init_file);
        EXPECT_STREQ(r.file_name, "/tmp/x.dlt");
    }
    {
        // Both inputs exceed their fields. "APPLICATION" comes back as the four characters "APPL",
        // and the 90-character description comes back as 79 characters, leaving room in its field
        // for the terminating zero.
        const auto r = decoded<Register_app_record>(encode::register_app("APPLICATION", std::string(90, 'd')),
                                                    Message_type::register_app, decode_register_app);
        EXPECT_STREQ(r.app_id, "APPL");
        EXPECT_EQ(std::strlen(r.app_description), 79u);
    }
    {
        // The handle 0x10203 has three different non-zero bytes, so any byte swap or truncation in
        // the handle field gives a different number.
        const auto r =
            decoded<Register_context_ll_ts_record>(encode::register_context_ll_ts(0x10203, "CTX", "c", 5),
                                                   Message_type::register_context_ll_ts, decode_register_context_ll_ts);
        EXPECT_EQ(+r.level, 5);
        EXPECT_EQ(+r.context_handle, 0x10203u);
        EXPECT_STREQ(r.context_id, "CTX");
        EXPECT_STREQ(r.context_description, "c");
    }
    {
        const auto r = decoded<Unregister_context_record>(encode::unregister_context(99),
                                                          Message_type::unregister_context, decode_unregister_context);
        EXPECT_EQ(+r.context_handle, 99u);
    }
    {
        // The timestamp 0xfffffffe is just below the 32-bit maximum, so any narrowing or sign
        // extension of the field would change it.
        const auto r =
            decoded<Log_write_start_tmsp_record>(encode::log_write_start_tmsp(1, 2, 6, 0xfffffffe),
                                                 Message_type::log_write_start_tmsp, decode_log_write_start_tmsp);
        EXPECT_EQ(+r.context_handle, 1u);
        EXPECT_EQ(+r.record_handle, 2u);
        EXPECT_EQ(+r.level, 6);
        EXPECT_EQ(+r.timestamp, 0xfffffffeu);
    }
    // The finish message carries only the record handle.
    EXPECT_EQ(+decoded<Log_write_finish_record>(encode::log_write_finish(5), Message_type::log_write_finish,
                                                decode_log_write_finish)
                   .record_handle,
              5u);
    // The unary plus promotes the field, so gtest prints it as a number; true is expected to
    // decode as 1.
    EXPECT_EQ(+decoded<Log_write_bool_record>(encode::log_write_bool(5, true), Message_type::log_write_bool,
                                              decode_log_write_bool)
                   .value,
              1);
    EXPECT_EQ(+decoded<Log_write_int8_record>(encode::log_write_int8(5, -128), Message_type::log_write_int8,
                                              decode_log_write_int8)
                   .value,
              -128);
    EXPECT_EQ(+decoded<Log_write_int16_record>(encode::log_write_int16(5, -32768), Message_type::log_write_int16,
                                               decode_log_write_int16)
                   .value,
              -32768);
    EXPECT_EQ(+decoded<Log_write_int32_record>(encode::log_write_int32(5, INT32_MIN), Message_type::log_write_int32,
                                               decode_log_write_int32)
                   .value,
              INT32_MIN);
    EXPECT_EQ(+decoded<Log_write_int64_record>(encode::log_write_int64(5, INT64_MIN), Message_type::log_write_int64,
                                               decode_log_write_int64)
                   .value,
              INT64_MIN);
    {
        // Format 200 goes through unchanged, so the uint8 format field is not limited to a small
        // set of values.
        const auto r = decoded<Log_write_uint8_formatted_record>(encode::log_write_uint8_formatted(6, 0xfe, 200),
                                                                 Message_type::log_write_uint8_formatted,
                                                                 decode_log_write_uint8_formatted);
        EXPECT_EQ(+r.value, 0xfe);
        EXPECT_EQ(+r.format, 200);
        EXPECT_EQ(+r.record_handle, 6u);
    }
    EXPECT_EQ(+decoded<Log_write_uint16_formatted_record>(encode::log_write_uint16_formatted(6, 0xfedc, 2),
                                                          Message_type::log_write_uint16_formatted,
                                                          decode_log_write_uint16_formatted)
                   .value,
              0xfedc);
    EXPECT_EQ(+decoded<Log_write_uint32_formatted_record>(encode::log_write_uint32_formatted(6, 0xfedcba98, 3),
                                                          Message_type::log_write_uint32_formatted,
                                                          decode_log_write_uint32_formatted)
                   .value,
              0xfedcba98u);
    {
        const auto r = decoded<Log_write_uint64_formatted_record>(
            encode::log_write_uint64_formatted(6, 0xfedcba9876543210ULL, 4), Message_type::log_write_uint64_formatted,
            decode_log_write_uint64_formatted);
        EXPECT_EQ(+r.value, 0xfedcba9876543210ULL);
        EXPECT_EQ(+r.record_handle, 6u);
    }
    // The floats are compared exactly, so the encoder and decoder must carry the value bit for bit
    // without any rounding through text or another width.
    EXPECT_EQ(+decoded<Log_write_float32_record>(encode::log_write_float32(7, 0.1f), Message_type::log_write_float32,
                                                 decode_log_write_float32)
                   .value,
              0.1f);
    EXPECT_EQ(+decoded<Log_write_float64_record>(encode::log_write_float64(7, -0.1), Message_type::log_write_float64,
                                                 decode_log_write_float64)
                   .value,
              -0.1);
    {
        // The text is 1500 characters, more than max_payload_length. The decoded text holds
        // exactly max_payload_length characters, so the encoder shortens it rather than refusing
        // it.
        const std::string text(1500, 't');
        const auto r = decoded<Log_write_utf8_string_record>(
            encode::log_write_utf8_string(8, text), Message_type::log_write_utf8_string, decode_log_write_utf8_string);
        EXPECT_EQ(std::string(r.text), std::string(max_payload_length, 't'));
    }
    {
        // The data holds a zero byte and 0xff, and it is compared with memcmp rather than as a
        // string. An early stop at the zero or a sign error on 0xff would therefore fail the
        // check.
        const std::uint8_t data[] = {0, 1, 2, 0xff};
        const auto r = decoded<Log_write_raw_formatted_record>(encode::log_write_raw_formatted(9, data, 4, 6),
                                                               Message_type::log_write_raw_formatted,
                                                               decode_log_write_raw_formatted);
        EXPECT_EQ(+r.data_length, 4);
        EXPECT_EQ(+r.format, 6);
        EXPECT_EQ(+r.record_handle, 9u);
        EXPECT_EQ(std::memcmp(r.data, data, 4), 0);
    }
}

// Every call of the client library either makes a message that the daemon
// accepts or none at all (the call is refused); it never makes one that the
// daemon drops as malformed.
TEST(ClientCodec, EdgeCallsAreWellFormedOrRefused) {
    const std::uint8_t data[] = {1, 2, 3};
    // When sent is true, the encoder must produce a message that the daemon's well-formedness
    // check accepts. When sent is false, it must return an empty Bytes, which is how a refused
    // call shows here.
    const struct {
        const char* what;
        Bytes message;
        bool sent;
    } cases[] = {
        {"empty text", encode::log_write_utf8_string(1, ""), true},
        {"text of the largest size", encode::log_write_utf8_string(1, std::string(max_payload_length, 't')), true},
        {"text beyond the largest size", encode::log_write_utf8_string(1, std::string(5000, 't')), true},
        {"file name of one byte", encode::init_file("f"), true},
        {"file name filling its field", encode::init_file(std::string(file_name_width - 1, 'f')), true},
        {"empty file name", encode::init_file(""), false},
        {"file name beyond its field", encode::init_file(std::string(file_name_width, 'f')), false},
        {"application id beyond its field", encode::register_app("APPLICATION", ""), true},
        {"empty application id", encode::register_app("", "d"), false},
        {"description beyond its field", encode::register_app("APP", std::string(500, 'd')), true},
        {"context level 6", encode::register_context_ll_ts(1, "CTX", "d", 6), true},
        {"context level 7", encode::register_context_ll_ts(1, "CTX", "d", 7), false},
        {"empty context id", encode::register_context_ll_ts(1, "", "d", 4), false},
        {"start level 0", encode::log_write_start_tmsp(1, 2, 0, 0), true},
        {"start level 7", encode::log_write_start_tmsp(1, 2, 7, 0), false},
        {"raw without data", encode::log_write_raw_formatted(1, nullptr, 0, 0), true},
        {"raw format 6", encode::log_write_raw_formatted(1, data, 3, 6), true},
        {"raw format 7", encode::log_write_raw_formatted(1, data, 3, 7), false},
        {"raw beyond the largest size", encode::log_write_raw_formatted(1, std::string(5000, 'r').data(), 5000, 0),
         true},
        {"raw data missing", encode::log_write_raw_formatted(1, nullptr, 3, 0), false},
        {"uint8 with format 200", encode::log_write_uint8_formatted(1, 1, 200), true},
    };
    // A refused case is checked only for emptiness; a sent case goes through the shared
    // test_support check.
    for (const auto& c : cases) {
        if (c.sent) {
            EXPECT_TRUE(test_support::WellFormed(c.message)) << c.what;
        } else {
            EXPECT_TRUE(c.message.empty()) << c.what;
        }
    }
    // An empty text reaches the library as an empty string.
    auto record = make_record<Log_write_utf8_string_record>(Message_type::log_write_utf8_string);
    // An empty text still makes a non-empty message. Decoding it must succeed and give an empty
    // string.
    const Bytes empty_text = encode::log_write_utf8_string(1, "");
    ASSERT_TRUE(decode_log_write_utf8_string(empty_text, empty_text.size(), record));
    EXPECT_STREQ(record.text, "");
}

// The direction is reversed here: the daemon encodes a level change, and the client library's
// decoder reads it back.
TEST(ClientCodec, DaemonLevelChangeReachesTheClientDecoder) {
    // Value-initialised, so any field the test does not set is zero when the packet is encoded.
    Log_level_changed_record record{};
    record.level = 5;
    // 0xdeadbeef has four different bytes, so a swapped or dropped byte gives a different handle.
    record.context_handle = 0xdeadbeef;
    Bytes packet;
    encode_log_level_changed(record, packet);
    std::uint32_t context = 0;
    std::uint8_t level = 0;
    // ASSERT stops the test on failure, because the outputs would then still hold their zero
    // starting values.
    ASSERT_TRUE(encode::decode_log_level_changed(packet.data(), packet.size(), context, level));
    EXPECT_EQ(context, 0xdeadbeefu);
    EXPECT_EQ(level, 5);
}

}  // namespace
}  // namespace vantrel
