// Wire constants of the log relay protocol, shared by the vantrel client
// library and the daemon that serves it: message types, packet sizes and the
// widths of the fixed fields.
//
// One message per packet on the Unix sequenced-packet socket; byte 0 is the
// message type, the rest is fixed per type.  Integers and floating-point
// values are little-endian; a string field holds a NUL-terminated string
// within its width.
#pragma once

#include <time.h>

#include <cstddef>
#include <cstdint>

namespace vantrel {

// Where the daemon listens.
constexpr const char* socket_directory = "/var/run/adaptive/ara_DLT/";
constexpr const char* socket_file_name = "vantrel.sock";
constexpr const char* default_socket_path = "/var/run/adaptive/ara_DLT/vantrel.sock";

enum class Message_type : std::uint8_t {
    disable_remote = 0,
    enable_local_print = 1,
    init_file = 2,
    register_app = 3,
    unregister_app = 4,
    register_context_ll_ts = 5,
    unregister_context = 6,
    log_write_start_tmsp = 7,
    log_write_finish = 8,
    log_write_bool = 9,
    log_write_int8 = 10,
    log_write_int16 = 11,
    log_write_int32 = 12,
    log_write_int64 = 13,
    log_write_uint8_formatted = 14,
    log_write_uint16_formatted = 15,
    log_write_uint32_formatted = 16,
    log_write_uint64_formatted = 17,
    log_write_float32 = 18,
    log_write_float64 = 19,
    log_write_utf8_string = 20,
    log_write_raw_formatted = 21,
    log_level_changed = 22,
};

// Types 0 to 21 travel from the client to the daemon.
constexpr std::uint8_t last_client_message_type = 21;

// The daemon receives at most this many bytes of a packet; no well-formed
// message is longer.
constexpr std::size_t max_message_length = 1398;
// Text and raw data arrays of the daemon's records; at most
// max_payload_length bytes of them are filled, so they always end in at least
// one zero byte.
constexpr std::size_t payload_array_length = 1390;
constexpr std::size_t max_payload_length = 1389;

// Highest level (verbose) and highest raw format (binary 16) that a message
// may carry where they are checked.
constexpr std::uint8_t max_level = 6;
constexpr std::uint8_t max_format = 6;

// Widths of the string fields, terminating NUL included.
constexpr std::size_t file_name_width = 255;
constexpr std::size_t id_width = 5;
constexpr std::size_t description_width = 80;

// Limits of the variable-length types.
constexpr std::size_t utf8_text_offset = 5;
constexpr std::size_t min_utf8_string_length = utf8_text_offset + 1;
constexpr std::size_t max_utf8_string_length = utf8_text_offset + max_payload_length;
constexpr std::size_t raw_data_offset = 8;
constexpr std::size_t min_raw_formatted_length = raw_data_offset;

// Exact packet length of a fixed-length type, or 0 for the two variable-length
// types (and for values beyond the last type).
constexpr std::size_t fixed_message_length(Message_type type) {
    switch (type) {
        case Message_type::disable_remote:
        case Message_type::enable_local_print:
        case Message_type::unregister_app:
            return 1;
        case Message_type::init_file:
            return 1 + file_name_width;
        case Message_type::register_app:
            return 1 + id_width + description_width;
        case Message_type::register_context_ll_ts:
            return 6 + id_width + description_width;
        case Message_type::unregister_context:
        case Message_type::log_write_finish:
            return 5;
        case Message_type::log_write_start_tmsp:
            return 14;
        case Message_type::log_write_bool:
        case Message_type::log_write_int8:
            return 6;
        case Message_type::log_write_int16:
            return 7;
        case Message_type::log_write_int32:
            return 9;
        case Message_type::log_write_int64:
            return 13;
        case Message_type::log_write_uint8_formatted:
            return 7;
        case Message_type::log_write_uint16_formatted:
            return 8;
        case Message_type::log_write_uint32_formatted:
            return 10;
        case Message_type::log_write_uint64_formatted:
            return 14;
        case Message_type::log_write_float32:
            return 9;
        case Message_type::log_write_float64:
            return 13;
        case Message_type::log_level_changed:
            return 6;
        case Message_type::log_write_utf8_string:
        case Message_type::log_write_raw_formatted:
            break;
    }
    return 0;
}

static_assert(fixed_message_length(Message_type::init_file) == 256, "wire layout");
static_assert(fixed_message_length(Message_type::register_app) == 86, "wire layout");
static_assert(fixed_message_length(Message_type::register_context_ll_ts) == 91, "wire layout");
static_assert(max_utf8_string_length == 1394, "wire layout");
static_assert(raw_data_offset + max_payload_length < max_message_length, "wire layout");

// A DLT timestamp (0.1 ms) of a monotonic clock value, as dlt_uptime reads
// it: seconds * 10000 plus nanoseconds / 100000, in unsigned 32-bit
// arithmetic.
inline std::uint32_t uptime_from_clock(const timespec& clock) {
    return static_cast<std::uint32_t>(clock.tv_sec) * 10000u + static_cast<std::uint32_t>(clock.tv_nsec / 100000);
}

}  // namespace vantrel
