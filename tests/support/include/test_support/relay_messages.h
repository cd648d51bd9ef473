// Builders for log relay messages in tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "logrelay/protocol.h"

namespace test_support {

using Bytes = std::vector<std::uint8_t>;

// Little-endian message builder.
class Message {
public:
    // The type is the first byte of every message. The fields follow in the order of the chained
    // calls.
    explicit Message(vantrel::Message_type type) { bytes.push_back(static_cast<std::uint8_t>(type)); }
    Message& U8(std::uint8_t value) {
        bytes.push_back(value);
        return *this;
    }
    template <typename T>
    Message& Value(T v) {
        // Copies T's bytes as they lie in memory, so U32(1) appends 01 00 00 00.
        std::uint8_t raw[sizeof(T)];
        std::memcpy(raw, &v, sizeof(T));  // the test hosts are little-endian
        bytes.insert(bytes.end(), raw, raw + sizeof(T));
        return *this;
    }
    Message& U32(std::uint32_t v) { return Value(v); }
    // Fixed-width text. Shorter text is padded with zeros and longer text is cut with no
    // terminator: "APP1" at width 5 gives A P P 1 0, and "TOOLONG" gives TOOLO.
    Message& Field(const std::string& text, std::size_t width) {
        Bytes f(width, 0);
        std::memcpy(f.data(), text.data(), std::min(text.size(), width));
        bytes.insert(bytes.end(), f.begin(), f.end());
        return *this;
    }
    // Appends `count` copies of `byte` after the fields so far.
    Message& Fill(std::size_t count, std::uint8_t byte) {
        bytes.insert(bytes.end(), count, byte);
        return *this;
    }
    // Lets a chain of builder calls be returned as Bytes; the bytes are copied.
    operator Bytes() const { return bytes; }
    Bytes bytes;
};

// 86 bytes: the type, a 5-byte id and an 80-byte description.
inline Bytes RegisterApp(const std::string& id, const std::string& description) {
    return Message(vantrel::Message_type::register_app).Field(id, 5).Field(description, 80);
}

inline Bytes RegisterContext(std::uint8_t level, std::uint32_t handle, const std::string& id,
                             const std::string& description) {
    // 91 bytes: the type, the level, a 4-byte handle, a 5-byte id and an 80-byte description.
    return Message(vantrel::Message_type::register_context_ll_ts)
        .U8(level)
        .U32(handle)
        .Field(id, 5)
        .Field(description, 80);
}

inline Bytes UnregisterContext(std::uint32_t handle) {
    return Message(vantrel::Message_type::unregister_context).U32(handle);
}

// 14 bytes: the type and level, then context, record and timestamp at 4 bytes each.
inline Bytes Start(std::uint8_t level, std::uint32_t context, std::uint32_t record, std::uint32_t timestamp) {
    return Message(vantrel::Message_type::log_write_start_tmsp).U8(level).U32(context).U32(record).U32(timestamp);
}

inline Bytes Finish(std::uint32_t record) { return Message(vantrel::Message_type::log_write_finish).U32(record); }

// 6 bytes: the type, a 4-byte record and one byte of value.
inline Bytes WriteInt8(std::uint32_t record, std::int8_t value) {
    return Message(vantrel::Message_type::log_write_int8).U32(record).Value(value);
}

// The daemon's checks of one message: the packet length of its type, then
// its decoder.
inline bool WellFormed(const Bytes& message) {
    using namespace vantrel;
    // The type byte is range-checked before the cast below, so an unknown type never reaches the
    // switch.
    if (message.empty() || message.size() > max_message_length || message[0] > last_client_message_type) {
        return false;
    }
    const auto type = static_cast<Message_type>(message[0]);
    const std::size_t length = message.size();
    const std::size_t fixed = fixed_message_length(type);
    // A fixed length of 0 means the type has a variable length. Otherwise the size must match
    // exactly.
    if (fixed != 0 && length != fixed) {
        return false;
    }
    // Runs the type's decoder on the whole message with a record made for that type, and returns
    // the decoder's answer.
    auto check = [&](auto decoder, auto record) { return decoder(message, length, record); };
    switch (type) {
        case Message_type::disable_remote:
        case Message_type::enable_local_print:
        case Message_type::unregister_app:
            return true;
        case Message_type::init_file:
            return check(decode_init_file, make_record<Init_file_record>(type));
        case Message_type::register_app:
            return check(decode_register_app, make_record<Register_app_record>(type));
        case Message_type::register_context_ll_ts:
            return check(decode_register_context_ll_ts, make_record<Register_context_ll_ts_record>(type));
        case Message_type::log_write_start_tmsp:
            return check(decode_log_write_start_tmsp, make_record<Log_write_start_tmsp_record>(type));
        case Message_type::log_write_utf8_string:
            // A message below the minimum length is rejected before its decoder sees it.
            return length >= min_utf8_string_length &&
                   check(decode_log_write_utf8_string, make_record<Log_write_utf8_string_record>(type));
        case Message_type::log_write_raw_formatted:
            return length >= min_raw_formatted_length &&
                   check(decode_log_write_raw_formatted, make_record<Log_write_raw_formatted_record>(type));
        default:
            return true;  // fixed fields only: the length decides
    }
}

}  // namespace test_support
