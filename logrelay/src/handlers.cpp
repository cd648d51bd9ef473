#include "logrelay/handlers.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <ara/log/logging.h>
#include <dlt_ext/dlt_ext.h>

#include "logrelay/dlt_output.h"
#include "logrelay/time_base.h"

namespace vantrel {

std::unordered_map<std::uint32_t, DltContext> contexts;
std::unordered_map<std::uint32_t, DltContextData> context_data;
std::unordered_map<std::uint32_t, std::uint32_t> data_to_context;
bool app_registered = false;
std::atomic<std::size_t> app_registrations{0};
std::atomic<bool> message_in_hand{false};
std::mutex contexts_mutex;
std::mutex finish_mutex;

namespace {

void warn_malformed() { ara::log::LogWarn() << malformed_message_warning; }

// The library allocates a record's buffer when the record is started and
// frees it when the record is finished.  A record dropped without a finish
// (restarted, empty at its finish, or closed with its context or the
// application) gives its buffer back here.
void release_record(DltContextData& record) {
    if (record.buffer != nullptr) {
        std::free(record.buffer);
        record.buffer = nullptr;
    }
}

// The buffers of records still open when the process ends go back before the
// tables are destroyed (declared after them, so destroyed first).
struct Open_records_release {
    ~Open_records_release() {
        for (auto& entry : context_data) {
            release_record(entry.second);
        }
    }
} open_records_release;

// The library unregisters by the position that its registration stored in
// the DltContext; a context whose registration it refused has none (no
// log-level pointer either), and unregistering it would clear the library's
// entry of whichever context holds position 0.
void unregister_from_library(DltContext& context) {
    if (context.log_level_ptr != nullptr) {
        dlt_unregister_context(&context);
    }
}

// An open record that the library did not start (its level is filtered out
// for the context, or the start failed) has no buffer; the library's write
// calls would write through the missing buffer, so writes on it are dropped.
bool record_started(const DltContextData& record) { return record.buffer != nullptr; }

// The packet length test of every handler: the exact length of a fixed-length
// type, at least the minimum of a variable-length one (its decoder tests the
// rest), and never more than the message vector holds.
bool length_is(const std::vector<std::uint8_t>& message, std::size_t length, Message_type type) {
    if (message.size() < length) {
        return false;
    }
    switch (type) {
        case Message_type::log_write_utf8_string:
            return length >= min_utf8_string_length;
        case Message_type::log_write_raw_formatted:
            return length >= min_raw_formatted_length;
        default:
            return length == fixed_message_length(type);
    }
}

// Tests the length and decodes the message into a record zero-filled but for
// its type.
template <typename Record>
bool decode_checked(const std::vector<std::uint8_t>& message, std::size_t length, Message_type type,
                    bool (*decoder)(const std::vector<std::uint8_t>&, std::size_t, Record&), Record& record) {
    record = make_record<Record>(type);
    return length_is(message, length, type) && decoder(message, length, record);
}

DltContextData* open_record(std::uint32_t record_handle) {
    const auto found = context_data.find(record_handle);
    return found == context_data.end() ? nullptr : &found->second;
}

// Erases a record from both record tables.
void close_record(std::uint32_t record_handle) {
    const auto found = context_data.find(record_handle);
    if (found != context_data.end()) {
        release_record(found->second);
        context_data.erase(found);
    }
    data_to_context.erase(record_handle);
}

// The common steps of the argument writes: length and decoder, an open
// record, then the write when the library has started the record.
template <typename Record, typename Write>
void handle_write(const std::vector<std::uint8_t>& message, std::size_t length, Message_type type,
                  bool (*decoder)(const std::vector<std::uint8_t>&, std::size_t, Record&), Write write) {
    Record record{};
    if (!decode_checked(message, length, type, decoder, record)) {
        warn_malformed();
        return;
    }
    DltContextData* data = open_record(record.record_handle);
    if (data == nullptr) {
        warn_malformed();
        return;
    }
    if (record_started(*data)) {
        write(*data, record);
    }
}

// A write of the record's one value.
template <typename Record, typename Value>
void handle_value_write(const std::vector<std::uint8_t>& message, std::size_t length, Message_type type,
                        bool (*decoder)(const std::vector<std::uint8_t>&, std::size_t, Record&),
                        DltReturnValue (*write)(DltContextData*, Value)) {
    handle_write(message, length, type, decoder,
                 [write](DltContextData& data, const Record& record) { write(&data, record.value); });
}

// A write of the record's value with its format.  The format goes to the
// library as it came; the library refuses the ones it does not know.
template <typename Record, typename Value>
void handle_formatted_write(const std::vector<std::uint8_t>& message, std::size_t length, Message_type type,
                            bool (*decoder)(const std::vector<std::uint8_t>&, std::size_t, Record&),
                            DltReturnValue (*write)(DltContextData*, Value, DltFormatType)) {
    handle_write(message, length, type, decoder, [write](DltContextData& data, const Record& record) {
        write(&data, record.value, static_cast<DltFormatType>(record.format));
    });
}

}  // namespace

const std::array<Message_handler, last_client_message_type + 1> message_handlers{{
    {Message_type::disable_remote, handle_disable_remote},
    {Message_type::enable_local_print, handle_enable_local_print},
    {Message_type::init_file, handle_init_file},
    {Message_type::register_app, handle_register_app},
    {Message_type::unregister_app, handle_unregister_app},
    {Message_type::register_context_ll_ts, handle_register_context_ll_ts},
    {Message_type::unregister_context, handle_unregister_context},
    {Message_type::log_write_start_tmsp, handle_log_write_start_tmsp},
    {Message_type::log_write_finish, handle_log_write_finish},
    {Message_type::log_write_bool, handle_log_write_bool},
    {Message_type::log_write_int8, handle_log_write_int8},
    {Message_type::log_write_int16, handle_log_write_int16},
    {Message_type::log_write_int32, handle_log_write_int32},
    {Message_type::log_write_int64, handle_log_write_int64},
    {Message_type::log_write_uint8_formatted, handle_log_write_uint8_formatted},
    {Message_type::log_write_uint16_formatted, handle_log_write_uint16_formatted},
    {Message_type::log_write_uint32_formatted, handle_log_write_uint32_formatted},
    {Message_type::log_write_uint64_formatted, handle_log_write_uint64_formatted},
    {Message_type::log_write_float32, handle_log_write_float32},
    {Message_type::log_write_float64, handle_log_write_float64},
    {Message_type::log_write_utf8_string, handle_log_write_utf8_string},
    {Message_type::log_write_raw_formatted, handle_log_write_raw_formatted},
}};

void dispatch_message(int client_socket, const std::vector<std::uint8_t>& message, std::size_t length) {
    if (length == 0 || message.empty()) {
        warn_malformed();
        return;
    }
    const std::uint8_t type = message[0];
    if (type > last_client_message_type || static_cast<std::uint8_t>(message_handlers[type].type) != type) {
        warn_malformed();
        return;
    }
    if (type == static_cast<std::uint8_t>(Message_type::enable_local_print)) {
        std::fflush(stdout);
        std::setvbuf(stdout, nullptr, _IONBF, 0);
        ::dup2(client_socket, STDOUT_FILENO);
    }
    message_handlers[type].handler(message, length);
}

void handle_disable_remote(const std::vector<std::uint8_t>& message, std::size_t length) {
    if (!length_is(message, length, Message_type::disable_remote)) {
        warn_malformed();
        return;
    }
    dlt_disable_remote();
}

void handle_enable_local_print(const std::vector<std::uint8_t>& message, std::size_t length) {
    if (!length_is(message, length, Message_type::enable_local_print)) {
        warn_malformed();
        return;
    }
    dlt_enable_local_print();
}

void handle_init_file(const std::vector<std::uint8_t>& message, std::size_t length) {
    Init_file_record record{};
    if (!decode_checked(message, length, Message_type::init_file, decode_init_file, record)) {
        warn_malformed();
        return;
    }
    dlt_init_file(record.file_name);
    // In file mode libdlt refuses every record that would take the file
    // beyond its maximum size, which starts at 0: 0 here means the library's
    // own limit (4 GiB).  After an earlier initialising call (register_app,
    // for one) the stock library ignores init_file, keeps sending to the DLT
    // daemon and refuses this call as well.
    dlt_set_filesize_max(0);
}

void handle_register_app(const std::vector<std::uint8_t>& message, std::size_t length) {
    Register_app_record record{};
    if (!decode_checked(message, length, Message_type::register_app, decode_register_app, record)) {
        warn_malformed();
        return;
    }
    dlt_register_app(record.app_id, record.app_description);
    // By default libdlt waits up to 10 s at exit for records that the DLT
    // daemon has not taken yet, timed by dlt_uptime (which a time base may
    // stop or turn back); a child instead flushes for a bounded time on the
    // steady clock when its client has gone (flush_library_buffer).  The
    // call initialises the library, after which an init_file could no longer
    // switch it to file mode: so it is made here, once the application is
    // registered, and not at the child's start.
    dlt_set_resend_timeout_atexit(0);
    note_application(std::string(record.app_id, strnlen(record.app_id, sizeof(record.app_id))));
    app_registered = true;
    ++app_registrations;
}

void handle_unregister_app(const std::vector<std::uint8_t>& message, std::size_t length) {
    if (!length_is(message, length, Message_type::unregister_app) || !app_registered) {
        warn_malformed();
        return;
    }
    app_registered = false;
    std::lock_guard<std::mutex> lock(contexts_mutex);
    // The library keeps every context it registered, with its id, description
    // and level, until that context is unregistered, and announces all it
    // keeps to the daemon again whenever it reconnects, under whichever
    // application is registered by then.  The contexts go first, while their
    // application is still the registered one.
    for (auto& entry : contexts) {
        unregister_from_library(entry.second);
    }
    dlt_unregister_app();
    for (auto& entry : context_data) {
        release_record(entry.second);
    }
    context_data.clear();
    data_to_context.clear();
    contexts.clear();
}

void handle_register_context_ll_ts(const std::vector<std::uint8_t>& message, std::size_t length) {
    Register_context_ll_ts_record record{};
    if (!length_is(message, length, Message_type::register_context_ll_ts) || !app_registered ||
        !decode_checked(message, length, Message_type::register_context_ll_ts, decode_register_context_ll_ts, record)) {
        warn_malformed();
        return;
    }
    const std::uint32_t context_handle = record.context_handle;
    std::lock_guard<std::mutex> lock(contexts_mutex);
    DltContext& context = contexts.try_emplace(context_handle, DltContext{}).first->second;
    dlt_register_context_ll_ts(&context, record.context_id, record.context_description, record.level,
                               DLT_TRACE_STATUS_OFF);
}

void handle_unregister_context(const std::vector<std::uint8_t>& message, std::size_t length) {
    Unregister_context_record record{};
    if (!length_is(message, length, Message_type::unregister_context) || !app_registered ||
        !decode_checked(message, length, Message_type::unregister_context, decode_unregister_context, record)) {
        warn_malformed();
        return;
    }
    const std::uint32_t context_handle = record.context_handle;
    std::lock_guard<std::mutex> lock(contexts_mutex);
    const auto context = contexts.find(context_handle);
    if (context == contexts.end()) {
        warn_malformed();
        return;
    }
    unregister_from_library(context->second);
    for (auto entry = data_to_context.begin(); entry != data_to_context.end();) {
        if (entry->second == context_handle) {
            const auto data = context_data.find(entry->first);
            if (data != context_data.end()) {
                release_record(data->second);
                context_data.erase(data);
            }
            entry = data_to_context.erase(entry);
        } else {
            ++entry;
        }
    }
    contexts.erase(context);
}

void handle_log_write_start_tmsp(const std::vector<std::uint8_t>& message, std::size_t length) {
    Log_write_start_tmsp_record record{};
    if (!decode_checked(message, length, Message_type::log_write_start_tmsp, decode_log_write_start_tmsp, record)) {
        warn_malformed();
        return;
    }
    const std::uint32_t context_handle = record.context_handle;
    const std::uint32_t record_handle = record.record_handle;
    std::lock_guard<std::mutex> lock(contexts_mutex);
    const auto context = contexts.find(context_handle);
    if (context == contexts.end()) {
        warn_malformed();
        return;
    }
    // A record handle stays with the context it was opened on until it is
    // closed: starting it on another context is refused, so that a record
    // never outlives the context it refers to.
    const auto started_on = data_to_context.find(record_handle);
    if (started_on != data_to_context.end() && started_on->second != context_handle) {
        warn_malformed();
        return;
    }
    const auto data = context_data.try_emplace(record_handle, DltContextData{});
    DltContextData& log = data.first->second;
    if (!data.second) {
        // Started again on the same context: the record starts afresh.
        release_record(log);
        log = DltContextData{};
    }
    data_to_context.try_emplace(record_handle, context_handle);
    dlt_user_log_write_start_tmsp(&context->second, &log, static_cast<DltLogLevelType>(record.level), record.timestamp);
}

void handle_log_write_finish(const std::vector<std::uint8_t>& message, std::size_t length) {
    Log_write_finish_record record{};
    if (!decode_checked(message, length, Message_type::log_write_finish, decode_log_write_finish, record)) {
        warn_malformed();
        return;
    }
    const std::uint32_t record_handle = record.record_handle;
    DltContextData* data = open_record(record_handle);
    if (data == nullptr) {
        warn_malformed();
        return;
    }
    if (data->size > 0 && record_started(*data)) {
        std::lock_guard<std::mutex> lock(finish_mutex);
        if (!is_time_base_type_logged()) {
            log_time_base_type(*data);
        }
        send_record(*data);
        log_time_base_sync_state(*data);
    }
    close_record(record_handle);
}

void handle_log_write_bool(const std::vector<std::uint8_t>& message, std::size_t length) {
    handle_write(message, length, Message_type::log_write_bool, decode_log_write_bool,
                 [](DltContextData& data, const Log_write_bool_record& record) {
                     dlt_user_log_write_bool(&data, record.value != 0 ? 1 : 0);
                 });
}

void handle_log_write_int8(const std::vector<std::uint8_t>& message, std::size_t length) {
    handle_value_write(message, length, Message_type::log_write_int8, decode_log_write_int8, dlt_user_log_write_int8);
}

void handle_log_write_int16(const std::vector<std::uint8_t>& message, std::size_t length) {
    handle_value_write(message, length, Message_type::log_write_int16, decode_log_write_int16,
                       dlt_user_log_write_int16);
}

void handle_log_write_int32(const std::vector<std::uint8_t>& message, std::size_t length) {
    handle_value_write(message, length, Message_type::log_write_int32, decode_log_write_int32,
                       dlt_user_log_write_int32);
}

void handle_log_write_int64(const std::vector<std::uint8_t>& message, std::size_t length) {
    handle_value_write(message, length, Message_type::log_write_int64, decode_log_write_int64,
                       dlt_user_log_write_int64);
}

void handle_log_write_uint8_formatted(const std::vector<std::uint8_t>& message, std::size_t length) {
    handle_formatted_write(message, length, Message_type::log_write_uint8_formatted, decode_log_write_uint8_formatted,
                           dlt_user_log_write_uint8_formatted);
}

void handle_log_write_uint16_formatted(const std::vector<std::uint8_t>& message, std::size_t length) {
    handle_formatted_write(message, length, Message_type::log_write_uint16_formatted, decode_log_write_uint16_formatted,
                           dlt_user_log_write_uint16_formatted);
}

void handle_log_write_uint32_formatted(const std::vector<std::uint8_t>& message, std::size_t length) {
    handle_formatted_write(message, length, Message_type::log_write_uint32_formatted, decode_log_write_uint32_formatted,
                           dlt_user_log_write_uint32_formatted);
}

void handle_log_write_uint64_formatted(const std::vector<std::uint8_t>& message, std::size_t length) {
    handle_formatted_write(message, length, Message_type::log_write_uint64_formatted, decode_log_write_uint64_formatted,
                           dlt_user_log_write_uint64_formatted);
}

void handle_log_write_float32(const std::vector<std::uint8_t>& message, std::size_t length) {
    handle_value_write(message, length, Message_type::log_write_float32, decode_log_write_float32,
                       dlt_user_log_write_float32);
}

void handle_log_write_float64(const std::vector<std::uint8_t>& message, std::size_t length) {
    handle_value_write(message, length, Message_type::log_write_float64, decode_log_write_float64,
                       dlt_user_log_write_float64);
}

void handle_log_write_utf8_string(const std::vector<std::uint8_t>& message, std::size_t length) {
    handle_write(message, length, Message_type::log_write_utf8_string, decode_log_write_utf8_string,
                 [](DltContextData& data, const Log_write_utf8_string_record& record) {
                     dlt_user_log_write_utf8_string(&data, record.text);
                 });
}

void handle_log_write_raw_formatted(const std::vector<std::uint8_t>& message, std::size_t length) {
    handle_write(message, length, Message_type::log_write_raw_formatted, decode_log_write_raw_formatted,
                 [](DltContextData& data, Log_write_raw_formatted_record& record) {
                     dlt_user_log_write_raw_formatted(&data, record.data, record.data_length,
                                                      static_cast<DltFormatType>(record.format));
                 });
}

DltReturnValue enable_write_to_flash(int flag) { return dlt_enable_write_to_flash_file_system(flag); }

}  // namespace vantrel
