/*
 * Decodes client messages from raw byte vectors into typed records, and encodes the
 * log-level-changed message. Field reads go through covers on a readable length, clamped to both
 * the declared message length and the vector size, so a short message or an overstated length
 * makes a decoder return false instead of reading past the data. Integers and floats are
 * little-endian, built byte by byte and copied bit for bit into their type. String fields have a
 * fixed width and must contain a NUL. Each public decoder stops at its first failed read and
 * returns false, and fields set before that point stay set in the record.
 */
#include "logrelay/protocol.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace vantrel {
namespace {

// Bytes of the message that may be read: the message length, never more than
// the vector holds.
std::size_t readable(const std::vector<std::uint8_t>& message, std::size_t length) {
    return std::min(length, message.size());
}

// The test is written as offset <= readable and then a subtraction, so no offset + width sum is
// formed that could wrap. For example, readable 10, offset 8 and width 4 gives 2 >= 4, which is
// false. Offset 12 fails the first test before the unsigned subtraction could wrap.
bool covers(std::size_t readable_length, std::size_t offset, std::size_t width) {
    return offset <= readable_length && readable_length - offset >= width;
}

bool read_byte(const std::vector<std::uint8_t>& message, std::size_t length, std::size_t offset, std::uint8_t& value) {
    if (!covers(readable(message, length), offset, 1)) {
        return false;
    }
    value = message[offset];
    return true;
}

bool read_level(const std::vector<std::uint8_t>& message, std::size_t length, std::size_t offset, std::uint8_t& level) {
    // A level byte above max_level fails the decode just as a missing byte does.
    return read_byte(message, length, offset, level) && level <= max_level;
}

// Reads a little-endian integer or floating-point value of sizeof(T) bytes.
template <typename T>
bool read_value(const std::vector<std::uint8_t>& message, std::size_t length, std::size_t offset, T& value) {
    static_assert(std::is_arithmetic<T>::value && sizeof(T) <= 8, "plain value");
    if (!covers(readable(message, length), offset, sizeof(T))) {
        return false;
    }
    // Each byte is shifted by its position, so bytes 0x34 0x12 at the offset give 0x1234 for a
    // 16-bit T, whatever the host's byte order.
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        bits |= static_cast<std::uint64_t>(message[offset + i]) << (8 * i);
    }
    // The assembled bits are narrowed to T's width and copied, not converted. A float therefore
    // gets the bit pattern it was sent with, and a signed type gets the two's complement value, so
    // 0xFF read as std::int8_t becomes -1.
    if constexpr (sizeof(T) == 1) {
        const auto narrow = static_cast<std::uint8_t>(bits);
        std::memcpy(&value, &narrow, 1);
    } else if constexpr (sizeof(T) == 2) {
        const auto narrow = static_cast<std::uint16_t>(bits);
        std::memcpy(&value, &narrow, 2);
    } else if constexpr (sizeof(T) == 4) {
        const auto narrow = static_cast<std::uint32_t>(bits);
        std::memcpy(&value, &narrow, 4);
    } else {
        std::memcpy(&value, &bits, 8);
    }
    return true;
}

bool read_handle(const std::vector<std::uint8_t>& message, std::size_t length, std::size_t offset,
                 std::uint32_t& handle) {
    bool ok = false;
    // read_u32 gives 0 on failure, so handle is written even when false comes back.
    handle = read_u32(message, length, offset, ok);
    return ok;
}

// Copies a string field of `width` bytes and checks that it holds its NUL.
bool read_string(const std::vector<std::uint8_t>& message, std::size_t length, std::size_t offset, char* field,
                 std::size_t width) {
    if (!covers(readable(message, length), offset, width)) {
        return false;
    }
    // The whole width is copied, padding included. The NUL test afterwards asks only that some
    // byte in the field be NUL, not that it be the last one.
    for (std::size_t i = 0; i < width; ++i) {
        field[i] = static_cast<char>(message[offset + i]);
    }
    return has_terminator(field, width);
}

// Packed fields cannot be bound to references; these go through a local.
template <typename T, typename Assign>
bool read_into(const std::vector<std::uint8_t>& message, std::size_t length, std::size_t offset, Assign assign) {
    T value{};
    if (!read_value(message, length, offset, value)) {
        return false;
    }
    assign(value);
    return true;
}

}  // namespace

std::uint32_t read_u32(const std::vector<std::uint8_t>& message, std::size_t length, std::size_t offset, bool& ok) {
    std::uint32_t value = 0;
    ok = read_value(message, length, offset, value);
    // On failure the caller gets a defined 0 as well as ok set to false.
    return ok ? value : 0;
}

bool has_terminator(const char* field, std::size_t width) { return std::memchr(field, '\0', width) != nullptr; }

bool decode_init_file(const std::vector<std::uint8_t>& message, std::size_t length, Init_file_record& record) {
    // A name whose first byte is NUL holds its terminator but is still refused, so an empty file
    // name fails the decode.
    return read_string(message, length, 1, record.file_name, file_name_width) && record.file_name[0] != '\0';
}

bool decode_register_app(const std::vector<std::uint8_t>& message, std::size_t length, Register_app_record& record) {
    // The app id takes the id_width bytes starting at 1, and the description follows directly
    // after them.
    return read_string(message, length, 1, record.app_id, id_width) &&
           read_string(message, length, 1 + id_width, record.app_description, description_width);
}

bool decode_register_context_ll_ts(const std::vector<std::uint8_t>& message, std::size_t length,
                                   Register_context_ll_ts_record& record) {
    std::uint8_t level = 0;
    std::uint32_t context_handle = 0;
    // The layout after the type byte is level at 1, context handle at bytes 2 to 5, id at 6 and
    // description at 6 + id_width.
    if (!read_level(message, length, 1, level) || !read_handle(message, length, 2, context_handle)) {
        return false;
    }
    record.level = level;
    record.context_handle = context_handle;
    return read_string(message, length, 6, record.context_id, id_width) &&
           read_string(message, length, 6 + id_width, record.context_description, description_width);
}

bool decode_unregister_context(const std::vector<std::uint8_t>& message, std::size_t length,
                               Unregister_context_record& record) {
    std::uint32_t context_handle = 0;
    if (!read_handle(message, length, 1, context_handle)) {
        return false;
    }
    record.context_handle = context_handle;
    return true;
}

bool decode_log_write_start_tmsp(const std::vector<std::uint8_t>& message, std::size_t length,
                                 Log_write_start_tmsp_record& record) {
    std::uint8_t level = 0;
    std::uint32_t context_handle = 0;
    std::uint32_t record_handle = 0;
    std::uint32_t timestamp = 0;
    // Level is at 1, context handle at 2 to 5, record handle at 6 to 9 and timestamp at 10 to 13,
    // so 14 readable bytes are needed. The timestamp is read as a plain 32-bit value through
    // read_handle.
    if (!read_level(message, length, 1, level) || !read_handle(message, length, 2, context_handle) ||
        !read_handle(message, length, 6, record_handle) || !read_handle(message, length, 10, timestamp)) {
        return false;
    }
    record.level = level;
    record.context_handle = context_handle;
    record.record_handle = record_handle;
    record.timestamp = timestamp;
    return true;
}

bool decode_log_write_finish(const std::vector<std::uint8_t>& message, std::size_t length,
                             Log_write_finish_record& record) {
    std::uint32_t record_handle = 0;
    if (!read_handle(message, length, 1, record_handle)) {
        return false;
    }
    record.record_handle = record_handle;
    return true;
}

namespace {

// Types 9 to 13, 18 and 19: record handle at 1, value at 5.
template <typename T, typename Record>
bool decode_handle_then_value(const std::vector<std::uint8_t>& message, std::size_t length, Record& record) {
    std::uint32_t record_handle = 0;
    if (!read_handle(message, length, 1, record_handle)) {
        return false;
    }
    record.record_handle = record_handle;
    // For std::int16_t the handle fills bytes 1 to 4 and the value bytes 5 and 6; for std::int64_t
    // the value runs to byte 12.
    return read_into<T>(message, length, 5, [&](T value) { record.value = value; });
}

// Types 14 to 17: format at 1, value at 2, record handle after the value.
template <typename T, typename Record>
bool decode_formatted(const std::vector<std::uint8_t>& message, std::size_t length, Record& record) {
    std::uint8_t format = 0;
    // The format is not range-tested here, unlike in the raw decoder; handle_formatted_write
    // passes it on to the library as it came.
    if (!read_byte(message, length, 1, format)) {
        return false;
    }
    record.format = format;
    bool ok = false;
    // read_u32 gives the same little-endian value as read_value would, and in both branches ok
    // records whether the value was there.
    if constexpr (std::is_same<T, std::uint32_t>::value) {
        const std::uint32_t value = read_u32(message, length, 2, ok);
        if (ok) {
            record.value = value;
        }
    } else {
        ok = read_into<T>(message, length, 2, [&](T value) { record.value = value; });
    }
    std::uint32_t record_handle = 0;
    // The handle's offset follows the value's width. For std::uint16_t the value fills bytes 2 and
    // 3 and the handle bytes 4 to 7; for std::uint64_t the handle starts at 10.
    if (!ok || !read_handle(message, length, 2 + sizeof(T), record_handle)) {
        return false;
    }
    record.record_handle = record_handle;
    return true;
}

}  // namespace

bool decode_log_write_bool(const std::vector<std::uint8_t>& message, std::size_t length,
                           Log_write_bool_record& record) {
    if (!decode_handle_then_value<std::uint8_t>(message, length, record)) {
        return false;
    }
    // Any nonzero byte becomes 1, so the record holds only 0 or 1.
    record.value = record.value != 0 ? 1 : 0;
    return true;
}

bool decode_log_write_int8(const std::vector<std::uint8_t>& message, std::size_t length,
                           Log_write_int8_record& record) {
    return decode_handle_then_value<std::int8_t>(message, length, record);
}

bool decode_log_write_int16(const std::vector<std::uint8_t>& message, std::size_t length,
                            Log_write_int16_record& record) {
    return decode_handle_then_value<std::int16_t>(message, length, record);
}

bool decode_log_write_int32(const std::vector<std::uint8_t>& message, std::size_t length,
                            Log_write_int32_record& record) {
    return decode_handle_then_value<std::int32_t>(message, length, record);
}

bool decode_log_write_int64(const std::vector<std::uint8_t>& message, std::size_t length,
                            Log_write_int64_record& record) {
    return decode_handle_then_value<std::int64_t>(message, length, record);
}

bool decode_log_write_uint8_formatted(const std::vector<std::uint8_t>& message, std::size_t length,
                                      Log_write_uint8_formatted_record& record) {
    return decode_formatted<std::uint8_t>(message, length, record);
}

bool decode_log_write_uint16_formatted(const std::vector<std::uint8_t>& message, std::size_t length,
                                       Log_write_uint16_formatted_record& record) {
    return decode_formatted<std::uint16_t>(message, length, record);
}

bool decode_log_write_uint32_formatted(const std::vector<std::uint8_t>& message, std::size_t length,
                                       Log_write_uint32_formatted_record& record) {
    return decode_formatted<std::uint32_t>(message, length, record);
}

bool decode_log_write_uint64_formatted(const std::vector<std::uint8_t>& message, std::size_t length,
                                       Log_write_uint64_formatted_record& record) {
    return decode_formatted<std::uint64_t>(message, length, record);
}

bool decode_log_write_float32(const std::vector<std::uint8_t>& message, std::size_t length,
                              Log_write_float32_record& record) {
    return decode_handle_then_value<float>(message, length, record);
}

bool decode_log_write_float64(const std::vector<std::uint8_t>& message, std::size_t length,
                              Log_write_float64_record& record) {
    return decode_handle_then_value<double>(message, length, record);
}

bool decode_log_write_utf8_string(const std::vector<std::uint8_t>& message, std::size_t length,
                                  Log_write_utf8_string_record& record) {
    std::uint32_t record_handle = 0;
    if (!read_handle(message, length, 1, record_handle)) {
        return false;
    }
    record.record_handle = record_handle;
    // Length 5 (an empty text) passes here; the handler asks for at least 6.
    if (length < utf8_text_offset || length > max_utf8_string_length || length > message.size()) {
        return false;
    }
    // The text runs from utf8_text_offset up to the declared length, which the test above keeps
    // within max_utf8_string_length and within the vector.
    const std::size_t text_length = length - utf8_text_offset;
    std::memcpy(record.text, message.data() + utf8_text_offset, text_length);
    // The NUL is looked for across the whole text array. When the record comes through
    // decode_checked, the bytes past the copied text start out zero.
    return has_terminator(record.text, payload_array_length);
}

bool decode_log_write_raw_formatted(const std::vector<std::uint8_t>& message, std::size_t length,
                                    Log_write_raw_formatted_record& record) {
    std::uint8_t format = 0;
    // The layout is format at 1, a 16-bit data length at 2 and 3, record handle at 4 to 7, and
    // data from raw_data_offset.
    if (!read_byte(message, length, 1, format) || format > max_format) {
        return false;
    }
    record.format = format;
    std::uint16_t data_length = 0;
    if (!read_value(message, length, 2, data_length)) {
        return false;
    }
    record.data_length = data_length;
    std::uint32_t record_handle = 0;
    if (!read_handle(message, length, 4, record_handle)) {
        return false;
    }
    record.record_handle = record_handle;
    // The declared data length must be within max_payload_length and within the readable bytes
    // after raw_data_offset. For example, data_length 300 with only 200 readable bytes past the
    // offset fails.
    if (data_length > max_payload_length || !covers(readable(message, length), raw_data_offset, data_length)) {
        return false;
    }
    std::memcpy(record.data, message.data() + raw_data_offset, data_length);
    return true;
}

void encode_log_level_changed(const Log_level_changed_record& record, std::vector<std::uint8_t>& output) {
    const std::uint32_t context_handle = record.context_handle;
    // Six bytes are appended to whatever output already holds: the type, the level, then the
    // context handle least significant byte first, so handle 0x01020304 becomes 04 03 02 01.
    output.push_back(static_cast<std::uint8_t>(Message_type::log_level_changed));
    output.push_back(record.level);
    for (int i = 0; i < 4; ++i) {
        output.push_back(static_cast<std::uint8_t>(context_handle >> (8 * i)));
    }
}

}  // namespace vantrel
