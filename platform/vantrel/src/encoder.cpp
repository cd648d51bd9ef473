/*
 * Builds the relay protocol's packets, one byte vector per message, and decodes the one message
 * the daemon sends back. Each encoder starts a Writer with the type byte and appends the fixed
 * fields in the order of its chained calls, so the call order is the packet layout. When an
 * encoder gets input that no well-formed packet can carry, it returns an empty vector. The
 * client's send and send_batch reject an empty message with EINVAL, so a refused call sends
 * nothing.
 */
#include <algorithm>
#include <cstring>

#include "vantrel/vantrel.h"

namespace vantrel {
namespace encode {
namespace {

// Appends fields to one packet buffer; take hands the buffer out and should be the last call.
class Writer {
public:
    explicit Writer(Message_type type) { m_bytes.push_back(static_cast<std::uint8_t>(type)); }
    Writer& u8(std::uint8_t value) {
        m_bytes.push_back(value);
        return *this;
    }
    // Little-endian, whatever the host.
    template <typename T>
    Writer& value(T v) {
        // Copies the object's bytes into an unsigned integer of the same width, then writes it low
        // byte first, so floats travel as their bit pattern. Example: int16 -2 is 0xfffe and
        // becomes fe ff.
        static_assert(sizeof(T) <= 8, "plain value");
        std::uint64_t bits = 0;
        if constexpr (sizeof(T) == 1) {
            std::uint8_t narrow;
            std::memcpy(&narrow, &v, 1);
            bits = narrow;
        } else if constexpr (sizeof(T) == 2) {
            std::uint16_t narrow;
            std::memcpy(&narrow, &v, 2);
            bits = narrow;
        } else if constexpr (sizeof(T) == 4) {
            std::uint32_t narrow;
            std::memcpy(&narrow, &v, 4);
            bits = narrow;
        } else {
            std::memcpy(&bits, &v, 8);
        }
        for (std::size_t i = 0; i < sizeof(T); ++i) {
            m_bytes.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
        }
        return *this;
    }
    // A fixed field: the text cut to width - 1 bytes, then NUL bytes.
    Writer& field(const std::string& text, std::size_t width) {
        // width must be at least 1. The field always takes exactly width bytes, with at least one
        // trailing NUL. Example: "APPLICATION" in a 5-byte id becomes "APPL" plus one NUL. A NUL
        // inside the text is copied as it is.
        const std::size_t n = std::min(text.size(), width - 1);
        m_bytes.insert(m_bytes.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n));
        m_bytes.insert(m_bytes.end(), width - n, 0);
        return *this;
    }
    Writer& data(const void* bytes, std::size_t length) {
        const auto* begin = static_cast<const std::uint8_t*>(bytes);
        m_bytes.insert(m_bytes.end(), begin, begin + length);
        return *this;
    }
    // Moves the bytes out; the Writer is not used afterwards.
    Bytes take() { return std::move(m_bytes); }

private:
    Bytes m_bytes;
};

// What the daemon reads from a string field: the text up to its first NUL.
bool field_is_empty(const std::string& text) { return text.empty() || text[0] == '\0'; }

// An encoder's refusal: no message.
Bytes refused() { return Bytes(); }

}  // namespace

Bytes disable_remote() { return Writer(Message_type::disable_remote).take(); }
Bytes enable_local_print() { return Writer(Message_type::enable_local_print).take(); }
Bytes unregister_app() { return Writer(Message_type::unregister_app).take(); }

Bytes init_file(const std::string& file_name) {
    // A cut or shortened name would name another file.
    if (file_name.empty() || file_name.size() >= file_name_width || file_name.find('\0') != std::string::npos) {
        return refused();
    }
    // A 254-byte name plus its NUL fills the 255-byte field, giving a 256-byte packet. Names of
    // 255 bytes or more are refused, not cut.
    return Writer(Message_type::init_file).field(file_name, file_name_width).take();
}

Bytes register_app(const std::string& app_id, const std::string& description) {
    // An id whose first byte is NUL reads as empty on the daemon's side, so it is refused like an
    // empty id. Otherwise the id is cut to four bytes and the description to 79.
    if (field_is_empty(app_id)) {
        return refused();
    }
    return Writer(Message_type::register_app).field(app_id, id_width).field(description, description_width).take();
}

Bytes register_context_ll_ts(std::uint32_t context_handle, const std::string& context_id,
                             const std::string& description, std::uint8_t level) {
    if (field_is_empty(context_id) || level > max_level) {
        return refused();
    }
    // Layout: type, level, handle (4), id (5), description (80), 91 bytes in all.
    return Writer(Message_type::register_context_ll_ts)
        .u8(level)
        .value(context_handle)
        .field(context_id, id_width)
        .field(description, description_width)
        .take();
}

Bytes unregister_context(std::uint32_t context_handle) {
    return Writer(Message_type::unregister_context).value(context_handle).take();
}

Bytes log_write_start_tmsp(std::uint32_t context_handle, std::uint32_t record_handle, std::uint8_t level,
                           std::uint32_t timestamp) {
    if (level > max_level) {
        return refused();
    }
    // Layout: type, level, context handle, record handle, timestamp, which is 1 + 1 + 3 * 4 = 14
    // bytes.
    return Writer(Message_type::log_write_start_tmsp)
        .u8(level)
        .value(context_handle)
        .value(record_handle)
        .value(timestamp)
        .take();
}

Bytes log_write_finish(std::uint32_t record_handle) {
    return Writer(Message_type::log_write_finish).value(record_handle).take();
}

Bytes log_write_bool(std::uint32_t record_handle, bool value) {
    // true and false travel as one byte, 1 or 0.
    return Writer(Message_type::log_write_bool).value(record_handle).u8(value ? 1 : 0).take();
}

Bytes log_write_int8(std::uint32_t record_handle, std::int8_t value) {
    return Writer(Message_type::log_write_int8).value(record_handle).value(value).take();
}

Bytes log_write_int16(std::uint32_t record_handle, std::int16_t value) {
    return Writer(Message_type::log_write_int16).value(record_handle).value(value).take();
}

Bytes log_write_int32(std::uint32_t record_handle, std::int32_t value) {
    return Writer(Message_type::log_write_int32).value(record_handle).value(value).take();
}

Bytes log_write_int64(std::uint32_t record_handle, std::int64_t value) {
    return Writer(Message_type::log_write_int64).value(record_handle).value(value).take();
}

Bytes log_write_uint8_formatted(std::uint32_t record_handle, std::uint8_t value, std::uint8_t format) {
    // The unsigned writers put format and value before the record handle; the signed ones put the
    // handle first. Example: (0x44332211, 0xbbaa, 2) gives 15, 2, aa bb, 11 22 33 44.
    return Writer(Message_type::log_write_uint8_formatted).u8(format).value(value).value(record_handle).take();
}

Bytes log_write_uint16_formatted(std::uint32_t record_handle, std::uint16_t value, std::uint8_t format) {
    return Writer(Message_type::log_write_uint16_formatted).u8(format).value(value).value(record_handle).take();
}

Bytes log_write_uint32_formatted(std::uint32_t record_handle, std::uint32_t value, std::uint8_t format) {
    return Writer(Message_type::log_write_uint32_formatted).u8(format).value(value).value(record_handle).take();
}

Bytes log_write_uint64_formatted(std::uint32_t record_handle, std::uint64_t value, std::uint8_t format) {
    return Writer(Message_type::log_write_uint64_formatted).u8(format).value(value).value(record_handle).take();
}

Bytes log_write_float32(std::uint32_t record_handle, float value) {
    return Writer(Message_type::log_write_float32).value(record_handle).value(value).take();
}

Bytes log_write_float64(std::uint32_t record_handle, double value) {
    return Writer(Message_type::log_write_float64).value(record_handle).value(value).take();
}

Bytes log_write_utf8_string(std::uint32_t record_handle, const std::string& text) {
    // The text needs at least one byte: an empty one travels as its NUL.
    static const char empty_text = '\0';
    // Longer text is cut to max_payload_length bytes, giving a 1394-byte packet. No terminating
    // NUL is added to non-empty text.
    const std::size_t n = text.empty() ? 1 : std::min(text.size(), max_payload_length);
    return Writer(Message_type::log_write_utf8_string)
        .value(record_handle)
        .data(text.empty() ? &empty_text : text.data(), n)
        .take();
}

Bytes log_write_raw_formatted(std::uint32_t record_handle, const void* data, std::size_t length, std::uint8_t format) {
    // Null data is accepted only with length 0, which writes no payload.
    if (format > max_format || (data == nullptr && length != 0)) {
        return refused();
    }
    // The 16-bit length field carries the cut length, which always fits. Example: 2000 bytes gives
    // n 1389 and a 1397-byte packet.
    const std::size_t n = std::min(length, max_payload_length);
    return Writer(Message_type::log_write_raw_formatted)
        .u8(format)
        .value(static_cast<std::uint16_t>(n))
        .value(record_handle)
        .data(data, n)
        .take();
}

bool decode_log_level_changed(const std::uint8_t* packet, std::size_t length, std::uint32_t& context_handle,
                              std::uint8_t& level) {
    // A null packet, a wrong length or a wrong type leaves both outputs untouched.
    if (packet == nullptr || length != fixed_message_length(Message_type::log_level_changed) ||
        packet[0] != static_cast<std::uint8_t>(Message_type::log_level_changed)) {
        return false;
    }
    // Whatever level byte arrives is passed on as it is. The handle is bytes 2 to 5, low byte
    // first. Example: {22, 4, 02, 01, 0, 0} gives level 4 and handle 258.
    level = packet[1];
    context_handle = static_cast<std::uint32_t>(packet[2]) | static_cast<std::uint32_t>(packet[3]) << 8 |
                     static_cast<std::uint32_t>(packet[4]) << 16 | static_cast<std::uint32_t>(packet[5]) << 24;
    return true;
}

}  // namespace encode
}  // namespace vantrel
