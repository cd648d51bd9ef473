// Message handlers of a daemon child: each carries out one DLT user-library
// call that the client sent, on the child's tables of contexts and records.
//
// All handlers run on the child's main thread, one message at a time.  The
// log-level propagation thread reads `contexts` holding `contexts_mutex`;
// handlers that touch `contexts` hold it too, and take the DLT library's lock
// only inside it.
#pragma once

#include <dlt/dlt.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "logrelay/protocol.h"

namespace vantrel {

// The one warning for a message that is malformed, names nothing, or is not
// allowed in the current state.
constexpr const char* malformed_message_warning = "Malformed or unexpected message received";

using Message_handler_function = void (*)(const std::vector<std::uint8_t>& message, std::size_t length);

struct Message_handler {
    Message_type type;
    Message_handler_function handler;
};

// Indexed by message type 0 to 21; entry i serves type i.
extern const std::array<Message_handler, last_client_message_type + 1> message_handlers;

// Hands one message to the handler of its type.  For enable_local_print the
// child's standard output is first made unbuffered and redirected to
// `client_socket`.  A message of an unknown type is dropped with the warning.
void dispatch_message(int client_socket, const std::vector<std::uint8_t>& message, std::size_t length);

void handle_disable_remote(const std::vector<std::uint8_t>& message, std::size_t length);
void handle_enable_local_print(const std::vector<std::uint8_t>& message, std::size_t length);
void handle_init_file(const std::vector<std::uint8_t>& message, std::size_t length);
void handle_register_app(const std::vector<std::uint8_t>& message, std::size_t length);
void handle_unregister_app(const std::vector<std::uint8_t>& message, std::size_t length);
void handle_register_context_ll_ts(const std::vector<std::uint8_t>& message, std::size_t length);
void handle_unregister_context(const std::vector<std::uint8_t>& message, std::size_t length);
void handle_log_write_start_tmsp(const std::vector<std::uint8_t>& message, std::size_t length);
void handle_log_write_finish(const std::vector<std::uint8_t>& message, std::size_t length);
void handle_log_write_bool(const std::vector<std::uint8_t>& message, std::size_t length);
void handle_log_write_int8(const std::vector<std::uint8_t>& message, std::size_t length);
void handle_log_write_int16(const std::vector<std::uint8_t>& message, std::size_t length);
void handle_log_write_int32(const std::vector<std::uint8_t>& message, std::size_t length);
void handle_log_write_int64(const std::vector<std::uint8_t>& message, std::size_t length);
void handle_log_write_uint8_formatted(const std::vector<std::uint8_t>& message, std::size_t length);
void handle_log_write_uint16_formatted(const std::vector<std::uint8_t>& message, std::size_t length);
void handle_log_write_uint32_formatted(const std::vector<std::uint8_t>& message, std::size_t length);
void handle_log_write_uint64_formatted(const std::vector<std::uint8_t>& message, std::size_t length);
void handle_log_write_float32(const std::vector<std::uint8_t>& message, std::size_t length);
void handle_log_write_float64(const std::vector<std::uint8_t>& message, std::size_t length);
void handle_log_write_utf8_string(const std::vector<std::uint8_t>& message, std::size_t length);
void handle_log_write_raw_formatted(const std::vector<std::uint8_t>& message, std::size_t length);

// Client context handle -> the DLT context registered for it.  Entries keep
// their address while they exist (the library and open records point at them).
extern std::unordered_map<std::uint32_t, DltContext> contexts;
// Client record handle -> the record under construction.  A record handle is
// open while it is a key here.
extern std::unordered_map<std::uint32_t, DltContextData> context_data;
// Record handle -> the context handle the record was started on.
extern std::unordered_map<std::uint32_t, std::uint32_t> data_to_context;
// True between a handled register_app and the next handled unregister_app.
extern bool app_registered;
// How many register_app were handled (the child's own, from its request
// queue, included); read by the child's registration deadline on a thread
// of its own.
extern std::atomic<std::size_t> app_registrations;
// True while the serve loop has a packet of its client in hand (taken from
// the connection, not yet handled); read by the registration deadline.
extern std::atomic<bool> message_in_hand;
// Guards `contexts` against the propagation thread.
extern std::mutex contexts_mutex;
// Held while a record is sent.
extern std::mutex finish_mutex;

// Switches the library's write-to-flash mode; returns the library's result.
DltReturnValue enable_write_to_flash(int flag);

}  // namespace vantrel
