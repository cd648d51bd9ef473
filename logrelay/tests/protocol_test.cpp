/*
 * Tests the relay protocol's decoders and its one encoder, using messages built with the
 * test_support Message builder and records from make_record. Each decoder takes the byte vector, a
 * length and a record, and returns whether the message is well formed. Fixed-width string fields
 * must hold a NUL within their width. Levels above 6 are refused. Variable payloads are bounded at
 * 1389 bytes. The last decoder test cuts every kind of message short and expects each cut to be
 * refused. The single encoder, encode_log_level_changed, appends six little-endian bytes to an
 * output vector.
 */
#include "logrelay/protocol.h"

#include "test_support/relay_messages.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

namespace vantrel {
namespace {

using namespace test_support;

// read_u32 must read four little-endian bytes only when offset to offset + 4 fits both the given
// length and the vector. For example, offset 2 in length 6 reads 03 04 05 ff and gives 0xff050403,
// while offset 2 in length 5 fails because the byte at index 5 lies past the length.
TEST(ReadU32, ReadsLittleEndianOnlyWithinTheLength) {
    const Bytes message{0x01, 0x02, 0x03, 0x04, 0x05, 0xff};
    struct Case {
        std::size_t length;
        std::size_t offset;
        bool ok;
        std::uint32_t value;
    } cases[] = {
        {6, 0, true, 0x04030201},
        {6, 2, true, 0xff050403},
        {5, 1, true, 0x05040302},
        {5, 2, false, 0},  // last byte beyond the length
        {6, 3, false, 0},  // beyond the message
        {4, 4, false, 0},
        {0, 0, false, 0},
        {6, static_cast<std::size_t>(-2), false, 0},  // offset + 4 wraps around
        {100, 4, false, 0},                           // length larger than the vector
    };
    for (const Case& c : cases) {
        // ok starts as the opposite of the expected result, so each case proves that read_u32
        // writes ok on success as well as on failure.
        bool ok = !c.ok;
        const std::uint32_t value = read_u32(message, c.length, c.offset, ok);
        EXPECT_EQ(ok, c.ok) << "length " << c.length << " offset " << c.offset;
        // A failed read promises no particular value, so the value is checked only when the read
        // succeeds.
        if (c.ok) {
            EXPECT_EQ(value, c.value) << "length " << c.length << " offset " << c.offset;
        }
    }
}

// has_terminator looks for a NUL among the first width bytes only. The NUL sits at index 3, so
// width 4 finds it and width 3 does not, and width 0 can never find one.
TEST(HasTerminator, LooksOnlyAtTheWidth) {
    const char field[] = {'a', 'b', 'c', '\0'};
    EXPECT_TRUE(has_terminator(field, 4));
    EXPECT_FALSE(has_terminator(field, 3));
    // The NUL of "" is at index 0, so a width of 1 is enough to find it.
    EXPECT_TRUE(has_terminator("", 1));
    EXPECT_FALSE(has_terminator(field, 0));
}

// An init_file message is one type byte plus a 255-byte name field. The name must end with a NUL
// inside the field and must not be empty. Whatever follows the first NUL in the field is not part
// of the name.
TEST(DecodeStrings, InitFileName) {
    struct Case {
        const char* what;
        Bytes message;
        bool ok;
        std::string name;
    } cases[] = {
        {"empty name", Message(Message_type::init_file).Field("", 255).bytes, false, ""},
        {"no NUL in 255 bytes", Message(Message_type::init_file).Fill(255, 'x').bytes, false, ""},
        {"254 bytes and NUL", Message(Message_type::init_file).Fill(254, 'y').U8(0).bytes, true, std::string(254, 'y')},
        {"bytes after the NUL ignored", Message(Message_type::init_file).Field("/tmp/a.dlt", 11).Fill(244, 'z').bytes,
         true, "/tmp/a.dlt"},
    };
    for (const Case& c : cases) {
        // Every case is exactly 256 bytes long, so a refusal can only come from the field contents
        // and never from the length.
        ASSERT_EQ(c.message.size(), 256u) << c.what;
        auto record = make_record<Init_file_record>(Message_type::init_file);
        EXPECT_EQ(decode_init_file(c.message, c.message.size(), record), c.ok) << c.what;
        if (c.ok) {
            // file_name is read as a C string, so it ends at the first NUL. The 'z' filler after
            // "/tmp/a.dlt" must not show up in it.
            EXPECT_EQ(std::string(record.file_name), c.name) << c.what;
        }
    }
}

// A register_app message is a type byte, a 5-byte app id and an 80-byte description, 86 bytes in
// all. Each field needs a NUL within its width. Unlike the init_file name, an empty id is
// accepted.
TEST(DecodeStrings, RegisterAppIdAndDescription) {
    struct Case {
        const char* what;
        Bytes message;
        bool ok;
        std::string id;
        std::string description;
    } cases[] = {
        {"id fills 5 bytes without NUL", Message(Message_type::register_app).Fill(5, 'A').Field("desc", 80).bytes,
         false, "", ""},
        {"id of 4 bytes", Message(Message_type::register_app).Field("APP1", 5).Field("my app", 80).bytes, true, "APP1",
         "my app"},
        {"empty id", Message(Message_type::register_app).Fill(5, 0).Field("d", 80).bytes, true, "", "d"},
        {"description without NUL", Message(Message_type::register_app).Field("APP", 5).Fill(80, 'd').bytes, false, "",
         ""},
        {"description of 79 bytes", Message(Message_type::register_app).Field("APP", 5).Fill(79, 'd').U8(0).bytes, true,
         "APP", std::string(79, 'd')},
    };
    for (const Case& c : cases) {
        // 1 + 5 + 80 = 86, so all cases share one length and differ only in field contents.
        ASSERT_EQ(c.message.size(), 86u) << c.what;
        auto record = make_record<Register_app_record>(Message_type::register_app);
        EXPECT_EQ(decode_register_app(c.message, c.message.size(), record), c.ok) << c.what;
        if (c.ok) {
            EXPECT_EQ(std::string(record.app_id), c.id) << c.what;
            EXPECT_EQ(std::string(record.app_description), c.description) << c.what;
        }
    }
}

// RegisterContext(level, handle, id, description) and Start(level, context handle, record handle,
// timestamp) build the two messages that carry a log level. The assertions below pin down this
// argument order.
TEST(DecodeFields, RegisterContextAndStart) {
    {
        const Bytes message = RegisterContext(6, 0x01020304, "CTX1", "context");
        auto record = make_record<Register_context_ll_ts_record>(Message_type::register_context_ll_ts);
        ASSERT_TRUE(decode_register_context_ll_ts(message, message.size(), record));
        // Unary plus hands EXPECT_EQ a promoted copy of the field instead of a reference to the
        // record member, and it makes an 8-bit level print as a number.
        EXPECT_EQ(+record.level, 6);
        EXPECT_EQ(+record.context_handle, 0x01020304u);
        EXPECT_STREQ(record.context_id, "CTX1");
        EXPECT_STREQ(record.context_description, "context");
    }
    {
        const Bytes message = Start(0, 7, 0xdeadbeef, 123456);
        auto record = make_record<Log_write_start_tmsp_record>(Message_type::log_write_start_tmsp);
        ASSERT_TRUE(decode_log_write_start_tmsp(message, message.size(), record));
        EXPECT_EQ(+record.level, 0);
        EXPECT_EQ(+record.context_handle, 7u);
        EXPECT_EQ(+record.record_handle, 0xdeadbeefu);
        EXPECT_EQ(+record.timestamp, 123456u);
    }
    // A level above verbose is malformed in both.
    for (std::uint8_t level : {7, 255}) {
        const Bytes context = RegisterContext(level, 1, "C", "d");
        auto context_record = make_record<Register_context_ll_ts_record>(Message_type::register_context_ll_ts);
        EXPECT_FALSE(decode_register_context_ll_ts(context, context.size(), context_record)) << int(level);
        const Bytes record_start = Start(level, 1, 2, 3);
        auto start_record = make_record<Log_write_start_tmsp_record>(Message_type::log_write_start_tmsp);
        EXPECT_FALSE(decode_log_write_start_tmsp(record_start, record_start.size(), start_record)) << int(level);
    }
    // Context id without NUL, and description without NUL.
    Bytes no_id = Message(Message_type::register_context_ll_ts).U8(4).U32(1).Fill(5, 'C').Field("d", 80).bytes;
    Bytes no_desc = Message(Message_type::register_context_ll_ts).U8(4).U32(1).Field("C", 5).Fill(80, 'd').bytes;
    // The layout is a type byte, a level byte, a 4-byte handle, a 5-byte id and an 80-byte
    // description, 91 bytes in all. The two messages differ only in which string field has no NUL.
    for (const Bytes* message : {&no_id, &no_desc}) {
        auto record = make_record<Register_context_ll_ts_record>(Message_type::register_context_ll_ts);
        EXPECT_FALSE(decode_register_context_ll_ts(*message, message->size(), record));
    }
}

// Unformatted value messages put the 4-byte record handle right after the type byte, and the value
// follows in little-endian order.
TEST(DecodeValues, HandleThenValueTypes) {
    {
        auto record = make_record<Log_write_bool_record>(Message_type::log_write_bool);
        // One record is reused across iterations, so each decode must overwrite the value. Any
        // nonzero byte, including 2 and 255, must come out as 1.
        for (std::uint8_t byte : {0, 1, 2, 255}) {
            const Bytes message = Message(Message_type::log_write_bool).U32(9).U8(byte).bytes;
            ASSERT_TRUE(decode_log_write_bool(message, message.size(), record));
            EXPECT_EQ(+record.value, byte != 0 ? 1 : 0) << int(byte);
            EXPECT_EQ(+record.record_handle, 9u);
        }
    }
    {
        // 0x80 read as a signed byte is -128, which checks that int8 is not decoded as unsigned.
        const Bytes message = Message(Message_type::log_write_int8).U32(1).U8(0x80).bytes;
        auto record = make_record<Log_write_int8_record>(Message_type::log_write_int8);
        ASSERT_TRUE(decode_log_write_int8(message, message.size(), record));
        EXPECT_EQ(+record.value, -128);
    }
    // The value bytes go low byte first. For example, 0x02 then 0x01 gives 0x0102 = 258, and 0xfe
    // then 0xff gives 0xfffe = -2.
    struct Int16Case {
        std::uint8_t low, high;
        std::int16_t value;
    } int16_cases[] = {{0xff, 0x7f, 32767}, {0x00, 0x80, -32768}, {0xfe, 0xff, -2}, {0x02, 0x01, 258}};
    for (const auto& c : int16_cases) {
        // This handle has four different bytes, so a handle read with its bytes reordered would
        // fail the check.
        const Bytes message = Message(Message_type::log_write_int16).U32(0x11223344).U8(c.low).U8(c.high).bytes;
        auto record = make_record<Log_write_int16_record>(Message_type::log_write_int16);
        ASSERT_TRUE(decode_log_write_int16(message, message.size(), record));
        EXPECT_EQ(+record.value, c.value);
        EXPECT_EQ(+record.record_handle, 0x11223344u);
    }
    {
        const Bytes message = Message(Message_type::log_write_int32).U32(5).Value<std::int32_t>(-123456789).bytes;
        auto record = make_record<Log_write_int32_record>(Message_type::log_write_int32);
        ASSERT_TRUE(decode_log_write_int32(message, message.size(), record));
        EXPECT_EQ(+record.value, -123456789);
    }
    {
        const Bytes message =
            Message(Message_type::log_write_int64).U32(5).Value<std::int64_t>(-0x123456789abcdefLL).bytes;
        auto record = make_record<Log_write_int64_record>(Message_type::log_write_int64);
        ASSERT_TRUE(decode_log_write_int64(message, message.size(), record));
        EXPECT_EQ(+record.value, -0x123456789abcdefLL);
    }
    {
        // The value's bytes are carried through unchanged, so the float and double cases can
        // compare for exact equality.
        const Bytes message = Message(Message_type::log_write_float32).U32(6).Value(-1.5f).bytes;
        auto record = make_record<Log_write_float32_record>(Message_type::log_write_float32);
        ASSERT_TRUE(decode_log_write_float32(message, message.size(), record));
        EXPECT_EQ(+record.value, -1.5f);
        EXPECT_EQ(+record.record_handle, 6u);
    }
    {
        const Bytes message = Message(Message_type::log_write_float64).U32(6).Value(3.25e300).bytes;
        auto record = make_record<Log_write_float64_record>(Message_type::log_write_float64);
        ASSERT_TRUE(decode_log_write_float64(message, message.size(), record));
        EXPECT_EQ(+record.value, 3.25e300);
    }
}

// Formatted unsigned messages are a type byte, a format byte, the value, and the 4-byte record
// handle last. Any format byte, even 200, is accepted, unlike the raw formatted message.
TEST(DecodeValues, FormattedTypesPutTheHandleLastAndPassAnyFormat) {
    {
        const Bytes message = Message(Message_type::log_write_uint8_formatted).U8(200).U8(0xab).U32(77).bytes;
        auto record = make_record<Log_write_uint8_formatted_record>(Message_type::log_write_uint8_formatted);
        ASSERT_TRUE(decode_log_write_uint8_formatted(message, message.size(), record));
        EXPECT_EQ(+record.format, 200);
        EXPECT_EQ(+record.value, 0xab);
        EXPECT_EQ(+record.record_handle, 77u);
    }
    {
        const Bytes message =
            Message(Message_type::log_write_uint16_formatted).U8(2).Value<std::uint16_t>(0xbeef).U32(78).bytes;
        auto record = make_record<Log_write_uint16_formatted_record>(Message_type::log_write_uint16_formatted);
        ASSERT_TRUE(decode_log_write_uint16_formatted(message, message.size(), record));
        EXPECT_EQ(+record.format, 2);
        EXPECT_EQ(+record.value, 0xbeef);
        EXPECT_EQ(+record.record_handle, 78u);
    }
    {
        // The value 0xcafef00d sits between the format byte and the handle 79, so any mix-up of
        // field offsets shows in one of the three checks.
        const Bytes message = Message(Message_type::log_write_uint32_formatted).U8(7).U32(0xcafef00d).U32(79).bytes;
        auto record = make_record<Log_write_uint32_formatted_record>(Message_type::log_write_uint32_formatted);
        ASSERT_TRUE(decode_log_write_uint32_formatted(message, message.size(), record));
        EXPECT_EQ(+record.format, 7);
        EXPECT_EQ(+record.value, 0xcafef00du);
        EXPECT_EQ(+record.record_handle, 79u);
    }
    {
        const Bytes message = Message(Message_type::log_write_uint64_formatted)
                                  .U8(4)
                                  .Value<std::uint64_t>(0x0102030405060708ULL)
                                  .U32(80)
                                  .bytes;
        auto record = make_record<Log_write_uint64_formatted_record>(Message_type::log_write_uint64_formatted);
        ASSERT_TRUE(decode_log_write_uint64_formatted(message, message.size(), record));
        EXPECT_EQ(+record.format, 4);
        EXPECT_EQ(+record.value, 0x0102030405060708ULL);
        EXPECT_EQ(+record.record_handle, 80u);
    }
}

// A utf8 string message is a type byte, a 4-byte handle, and text that fills the rest of the
// packet. Text of 0 to 1389 bytes decodes, and 1390 bytes is refused. Empty text decodes here and
// is left for the handler to refuse.
TEST(DecodeVariable, Utf8StringLengthRules) {
    struct Case {
        std::size_t text_length;
        bool ok;
    } cases[] = {{0, true /* the handler rejects it */}, {1, true}, {1389, true}, {1390, false}};
    for (const Case& c : cases) {
        const Bytes message = Message(Message_type::log_write_utf8_string).U32(3).Fill(c.text_length, 'T').bytes;
        auto record = make_record<Log_write_utf8_string_record>(Message_type::log_write_utf8_string);
        EXPECT_EQ(decode_log_write_utf8_string(message, message.size(), record), c.ok) << c.text_length;
        if (c.ok) {
            EXPECT_EQ(+record.record_handle, 3u);
            // strlen equal to the text length shows that the decoder puts a NUL right after the
            // copied text.
            EXPECT_EQ(std::strlen(record.text), c.text_length);
        }
    }
    // A NUL in the middle stays; the text as a C string ends there.
    Bytes message = Message(Message_type::log_write_utf8_string).U32(3).Field("ab", 3).Fill(3, 'c').bytes;
    // Field("ab", 3) writes 'a', 'b' and a NUL, and then "ccc" follows. The text keeps every byte,
    // so text[3] is 'c' even though the C string stops at "ab".
    auto record = make_record<Log_write_utf8_string_record>(Message_type::log_write_utf8_string);
    ASSERT_TRUE(decode_log_write_utf8_string(message, message.size(), record));
    EXPECT_STREQ(record.text, "ab");
    EXPECT_EQ(+record.text[3], 'c');
}

// A raw formatted message has an 8-byte header: type, format, a 2-byte data length and a 4-byte
// handle, followed by the data. The data length must be at most 1389 and fit inside the packet,
// though the packet may run longer. The format must be below 7.
TEST(DecodeVariable, RawFormattedLengthRules) {
    struct Case {
        const char* what;
        std::uint8_t format;
        std::uint16_t data_length;
        std::size_t packet_length;
        bool ok;
    } cases[] = {
        {"empty data", 0, 0, 8, true},
        {"largest data", 6, 1389, 1397, true},
        {"largest data, longer packet", 1, 1389, 1398, true},
        {"data length 1390", 1, 1390, 1398, false},
        {"data beyond the packet", 1, 10, 12, false},
        {"short data in a longer packet", 5, 2, 12, true},
        {"format 7", 7, 2, 12, false},
        {"format 255", 255, 0, 8, false},
    };
    for (const Case& c : cases) {
        Message builder(Message_type::log_write_raw_formatted);
        builder.U8(c.format).Value<std::uint16_t>(c.data_length).U32(0x55);
        // Each byte after the header holds its own index, so data byte i is expected to be 8 + i.
        for (std::size_t i = 8; i < c.packet_length; ++i) {
            builder.U8(static_cast<std::uint8_t>(i));
        }
        ASSERT_EQ(builder.bytes.size(), c.packet_length) << c.what;
        auto record = make_record<Log_write_raw_formatted_record>(Message_type::log_write_raw_formatted);
        EXPECT_EQ(decode_log_write_raw_formatted(builder.bytes, c.packet_length, record), c.ok) << c.what;
        if (!c.ok) {
            continue;
        }
        EXPECT_EQ(+record.format, c.format) << c.what;
        EXPECT_EQ(+record.data_length, c.data_length) << c.what;
        EXPECT_EQ(+record.record_handle, 0x55u) << c.what;
        // The whole payload array is checked, and bytes at or past data_length must be zero. For
        // example, in "largest data, longer packet" the 1398th packet byte lies past the 1389 data
        // bytes and must not be copied.
        for (std::size_t i = 0; i < payload_array_length; ++i) {
            const std::uint8_t expected = i < c.data_length ? static_cast<std::uint8_t>(8 + i) : 0;
            ASSERT_EQ(record.data[i], expected) << c.what << " byte " << i;
        }
    }
}

// Every decoder given a valid message cut short (in a vector no longer than
// the cut, so that any read beyond it shows under the address sanitizer)
// refuses it, and never reads beyond the length it is given.
TEST(DecodeTruncated, EveryDecoderRefusesEveryShorterMessage) {
    using Decoder = std::function<bool(const Bytes&, std::size_t)>;
    // wrap binds a decoder to its own record copy, so every case shares one call signature. It is
    // mutable because the decoder writes into that copy.
    auto wrap = [](auto decode, auto record) -> Decoder {
        return [decode, record](const Bytes& message, std::size_t length) mutable {
            return decode(message, length, record);
        };
    };
    struct Case {
        const char* name;
        Bytes message;
        Decoder decode;
        // shortest_valid is the full length of the case's message. Every length from 0 up to one
        // below it is tried as a cut. For example, 28 for raw is the 8-byte header plus 20 data
        // bytes.
        std::size_t shortest_valid;
    } cases[] = {
        {"init_file", Message(Message_type::init_file).Field("f", 255).bytes,
         wrap(decode_init_file, Init_file_record{}), 256},
        {"register_app", Message(Message_type::register_app).Field("A", 5).Field("d", 80).bytes,
         wrap(decode_register_app, Register_app_record{}), 86},
        {"register_context", RegisterContext(3, 1, "C", "d"),
         wrap(decode_register_context_ll_ts, Register_context_ll_ts_record{}), 91},
        {"unregister_context", Message(Message_type::unregister_context).U32(1).bytes,
         wrap(decode_unregister_context, Unregister_context_record{}), 5},
        {"start", Start(3, 1, 2, 3), wrap(decode_log_write_start_tmsp, Log_write_start_tmsp_record{}), 14},
        {"finish", Message(Message_type::log_write_finish).U32(1).bytes,
         wrap(decode_log_write_finish, Log_write_finish_record{}), 5},
        {"bool", Message(Message_type::log_write_bool).U32(1).U8(1).bytes,
         wrap(decode_log_write_bool, Log_write_bool_record{}), 6},
        {"int8", Message(Message_type::log_write_int8).U32(1).U8(1).bytes,
         wrap(decode_log_write_int8, Log_write_int8_record{}), 6},
        {"int16", Message(Message_type::log_write_int16).U32(1).Value<std::int16_t>(1).bytes,
         wrap(decode_log_write_int16, Log_write_int16_record{}), 7},
        {"int32", Message(Message_type::log_write_int32).U32(1).Value<std::int32_t>(1).bytes,
         wrap(decode_log_write_int32, Log_write_int32_record{}), 9},
        {"int64", Message(Message_type::log_write_int64).U32(1).Value<std::int64_t>(1).bytes,
         wrap(decode_log_write_int64, Log_write_int64_record{}), 13},
        {"uint8", Message(Message_type::log_write_uint8_formatted).U8(0).U8(1).U32(1).bytes,
         wrap(decode_log_write_uint8_formatted, Log_write_uint8_formatted_record{}), 7},
        {"uint16", Message(Message_type::log_write_uint16_formatted).U8(0).Value<std::uint16_t>(1).U32(1).bytes,
         wrap(decode_log_write_uint16_formatted, Log_write_uint16_formatted_record{}), 8},
        {"uint32", Message(Message_type::log_write_uint32_formatted).U8(0).U32(1).U32(1).bytes,
         wrap(decode_log_write_uint32_formatted, Log_write_uint32_formatted_record{}), 10},
        {"uint64", Message(Message_type::log_write_uint64_formatted).U8(0).Value<std::uint64_t>(1).U32(1).bytes,
         wrap(decode_log_write_uint64_formatted, Log_write_uint64_formatted_record{}), 14},
        {"float32", Message(Message_type::log_write_float32).U32(1).Value(1.0f).bytes,
         wrap(decode_log_write_float32, Log_write_float32_record{}), 9},
        {"float64", Message(Message_type::log_write_float64).U32(1).Value(1.0).bytes,
         wrap(decode_log_write_float64, Log_write_float64_record{}), 13},
        {"utf8", Message(Message_type::log_write_utf8_string).U32(1).Fill(20, 'x').bytes,
         wrap(decode_log_write_utf8_string, Log_write_utf8_string_record{}), 5},
        {"raw", Message(Message_type::log_write_raw_formatted).U8(0).Value<std::uint16_t>(20).U32(1).Fill(20, 1).bytes,
         wrap(decode_log_write_raw_formatted, Log_write_raw_formatted_record{}), 28},
    };
    for (Case& c : cases) {
        // The uncut message must decode first, so each refusal below is caused only by the cut.
        ASSERT_TRUE(c.decode(c.message, c.message.size())) << c.name;
        for (std::size_t length = 0; length < c.shortest_valid; ++length) {
            // The cut copies exactly length bytes into a new vector, so any read past the length
            // also reads past the vector's storage.
            const Bytes cut(c.message.begin(), c.message.begin() + static_cast<std::ptrdiff_t>(length));
            EXPECT_FALSE(c.decode(cut, length)) << c.name << " cut to " << length;
            // A length that claims more than the vector holds is refused too.
            EXPECT_FALSE(c.decode(cut, c.message.size())) << c.name << " vector of " << length;
        }
    }
}

// encode_log_level_changed appends to the output rather than replacing it, which is why the
// leading 0xee survives. It writes a type byte, the level, and the handle in little-endian order.
// For example, handle 258 = 0x102 becomes 02 01 00 00.
TEST(EncodeLevelChanged, SixBytesLittleEndian) {
    Log_level_changed_record record{};
    record.type = static_cast<std::uint8_t>(Message_type::log_level_changed);
    record.level = 4;
    record.context_handle = 258;
    Bytes output{0xee};
    encode_log_level_changed(record, output);
    EXPECT_EQ(output, (Bytes{0xee, 0x16, 0x04, 0x02, 0x01, 0x00, 0x00}));
    record.level = 6;
    record.context_handle = 0xa1b2c3d4;
    output.clear();
    encode_log_level_changed(record, output);
    EXPECT_EQ(output, (Bytes{0x16, 0x06, 0xd4, 0xc3, 0xb2, 0xa1}));
}

}  // namespace
}  // namespace vantrel
