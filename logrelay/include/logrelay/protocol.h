// Messages between a vantrel client and the daemon child that serves it.
//
// The message types, packet sizes and field widths are the wire constants of
// vantrel/wire.h, which the client library shares.  The decoders check a
// message's fields and turn it into a packed record whose layout follows the
// message; the caller has already checked the packet length of the type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vantrel/wire.h"

namespace vantrel {

#pragma pack(push, 1)

struct Init_file_record {
    std::uint8_t type;
    char file_name[file_name_width];
};

struct Register_app_record {
    std::uint8_t type;
    char app_id[id_width];
    char app_description[description_width];
};

struct Register_context_ll_ts_record {
    std::uint8_t type;
    std::uint8_t level;
    std::uint32_t context_handle;
    char context_id[id_width];
    char context_description[description_width];
};

struct Unregister_context_record {
    std::uint8_t type;
    std::uint32_t context_handle;
};

struct Log_write_start_tmsp_record {
    std::uint8_t type;
    std::uint8_t level;
    std::uint32_t context_handle;
    std::uint32_t record_handle;
    std::uint32_t timestamp;
};

struct Log_write_finish_record {
    std::uint8_t type;
    std::uint32_t record_handle;
};

struct Log_write_bool_record {
    std::uint8_t type;
    std::uint8_t value;  // 0 or 1
    std::uint32_t record_handle;
};

struct Log_write_int8_record {
    std::uint8_t type;
    std::int8_t value;
    std::uint32_t record_handle;
};

struct Log_write_int16_record {
    std::uint8_t type;
    std::int16_t value;
    std::uint32_t record_handle;
};

struct Log_write_int32_record {
    std::uint8_t type;
    std::int32_t value;
    std::uint32_t record_handle;
};

struct Log_write_int64_record {
    std::uint8_t type;
    std::int64_t value;
    std::uint32_t record_handle;
};

struct Log_write_uint8_formatted_record {
    std::uint8_t type;
    std::uint8_t format;
    std::uint8_t value;
    std::uint32_t record_handle;
};

struct Log_write_uint16_formatted_record {
    std::uint8_t type;
    std::uint8_t format;
    std::uint16_t value;
    std::uint32_t record_handle;
};

struct Log_write_uint32_formatted_record {
    std::uint8_t type;
    std::uint8_t format;
    std::uint32_t value;
    std::uint32_t record_handle;
};

struct Log_write_uint64_formatted_record {
    std::uint8_t type;
    std::uint8_t format;
    std::uint64_t value;
    std::uint32_t record_handle;
};

struct Log_write_float32_record {
    std::uint8_t type;
    float value;
    std::uint32_t record_handle;
};

struct Log_write_float64_record {
    std::uint8_t type;
    double value;
    std::uint32_t record_handle;
};

struct Log_write_utf8_string_record {
    std::uint8_t type;
    std::uint32_t record_handle;
    char text[payload_array_length];
};

struct Log_write_raw_formatted_record {
    std::uint8_t type;
    std::uint8_t format;
    std::uint16_t data_length;
    std::uint32_t record_handle;
    std::uint8_t data[payload_array_length];
};

struct Log_level_changed_record {
    std::uint8_t type;
    std::uint8_t level;
    std::uint32_t context_handle;
};

#pragma pack(pop)

static_assert(sizeof(Init_file_record) == 256, "record layout");
static_assert(sizeof(Register_app_record) == 86, "record layout");
static_assert(sizeof(Register_context_ll_ts_record) == 91, "record layout");
static_assert(sizeof(Log_write_start_tmsp_record) == 14, "record layout");
static_assert(sizeof(Log_write_uint64_formatted_record) == 14, "record layout");
static_assert(sizeof(Log_write_raw_formatted_record) == 8 + payload_array_length, "record layout");
static_assert(sizeof(Log_level_changed_record) == 6, "record layout");

// A record zero-filled but for its type byte, as the decoders expect it.
template <typename Record>
Record make_record(Message_type type) {
    Record record{};
    record.type = static_cast<std::uint8_t>(type);
    return record;
}

// Reads the little-endian unsigned 32-bit value at `offset`.  When the four
// bytes do not lie within `length` (or the vector), reads nothing, returns 0
// and clears `ok`; otherwise sets `ok`.
std::uint32_t read_u32(const std::vector<std::uint8_t>& message, std::size_t length, std::size_t offset, bool& ok);

// True when one of the first `width` bytes of the field is NUL.
bool has_terminator(const char* field, std::size_t width);

// Each decoder reads the message's fields into the record and returns true
// when all of them were read and passed their checks.  No decoder reads
// beyond `length` or beyond the end of the vector.
bool decode_init_file(const std::vector<std::uint8_t>& message, std::size_t length, Init_file_record& record);
bool decode_register_app(const std::vector<std::uint8_t>& message, std::size_t length, Register_app_record& record);
bool decode_register_context_ll_ts(const std::vector<std::uint8_t>& message, std::size_t length,
                                   Register_context_ll_ts_record& record);
bool decode_unregister_context(const std::vector<std::uint8_t>& message, std::size_t length,
                               Unregister_context_record& record);
bool decode_log_write_start_tmsp(const std::vector<std::uint8_t>& message, std::size_t length,
                                 Log_write_start_tmsp_record& record);
bool decode_log_write_finish(const std::vector<std::uint8_t>& message, std::size_t length,
                             Log_write_finish_record& record);
bool decode_log_write_bool(const std::vector<std::uint8_t>& message, std::size_t length, Log_write_bool_record& record);
bool decode_log_write_int8(const std::vector<std::uint8_t>& message, std::size_t length, Log_write_int8_record& record);
bool decode_log_write_int16(const std::vector<std::uint8_t>& message, std::size_t length,
                            Log_write_int16_record& record);
bool decode_log_write_int32(const std::vector<std::uint8_t>& message, std::size_t length,
                            Log_write_int32_record& record);
bool decode_log_write_int64(const std::vector<std::uint8_t>& message, std::size_t length,
                            Log_write_int64_record& record);
bool decode_log_write_uint8_formatted(const std::vector<std::uint8_t>& message, std::size_t length,
                                      Log_write_uint8_formatted_record& record);
bool decode_log_write_uint16_formatted(const std::vector<std::uint8_t>& message, std::size_t length,
                                       Log_write_uint16_formatted_record& record);
bool decode_log_write_uint32_formatted(const std::vector<std::uint8_t>& message, std::size_t length,
                                       Log_write_uint32_formatted_record& record);
bool decode_log_write_uint64_formatted(const std::vector<std::uint8_t>& message, std::size_t length,
                                       Log_write_uint64_formatted_record& record);
bool decode_log_write_float32(const std::vector<std::uint8_t>& message, std::size_t length,
                              Log_write_float32_record& record);
bool decode_log_write_float64(const std::vector<std::uint8_t>& message, std::size_t length,
                              Log_write_float64_record& record);
bool decode_log_write_utf8_string(const std::vector<std::uint8_t>& message, std::size_t length,
                                  Log_write_utf8_string_record& record);
bool decode_log_write_raw_formatted(const std::vector<std::uint8_t>& message, std::size_t length,
                                    Log_write_raw_formatted_record& record);

// Appends the six bytes of the log_level_changed message to `output`.
void encode_log_level_changed(const Log_level_changed_record& record, std::vector<std::uint8_t>& output);

}  // namespace vantrel
