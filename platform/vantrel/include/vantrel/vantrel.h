// vantrel client library: a process's DLT user-library calls carried out by
// the log relay daemon.
//
// Each call becomes one message, sent as one packet over the daemon's Unix
// sequenced-packet socket.  The daemon reports its contexts' log-level changes
// back on the same connection.  In a daemon child (after
// is_daemon_instance(true)) messages are queued in the process's
// Requests_buffer instead, which the child drains before it serves.
//
// Message layout: byte 0 the type, then the fields of the type, integers and
// floating-point values little-endian, strings NUL-padded in fixed fields;
// the types, sizes and widths are those of vantrel/wire.h.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "posix/unique_fd.h"
#include "vantrel/wire.h"

namespace vantrel {

using Bytes = std::vector<std::uint8_t>;

// Encoders of the client's messages.  Every message they make is well formed;
// a call that has no well-formed message gets an empty one (refused), which
// Client::send does not send:
// - ids and descriptions longer than their fields (id_width - 1 and
//   description_width - 1 bytes) are cut; an empty id is refused, and so is
//   an id that starts with NUL (the daemon reads a field up to its first NUL);
// - a file name must fit its field whole (1 to file_name_width - 1 bytes, no
//   NUL), otherwise it is refused: a cut name would name another file;
// - a level above max_level, or a raw format above max_format, is refused;
// - a text is cut to max_payload_length bytes; an empty text is sent as one
//   NUL byte, so the record gets an empty string;
// - raw data is cut to max_payload_length bytes; no data (null) with a
//   length other than 0 is refused.
namespace encode {
Bytes disable_remote();
Bytes enable_local_print();
Bytes init_file(const std::string& file_name);
Bytes register_app(const std::string& app_id, const std::string& description);
Bytes unregister_app();
Bytes register_context_ll_ts(std::uint32_t context_handle, const std::string& context_id,
                             const std::string& description, std::uint8_t level);
Bytes unregister_context(std::uint32_t context_handle);
Bytes log_write_start_tmsp(std::uint32_t context_handle, std::uint32_t record_handle, std::uint8_t level,
                           std::uint32_t timestamp);
Bytes log_write_finish(std::uint32_t record_handle);
Bytes log_write_bool(std::uint32_t record_handle, bool value);
Bytes log_write_int8(std::uint32_t record_handle, std::int8_t value);
Bytes log_write_int16(std::uint32_t record_handle, std::int16_t value);
Bytes log_write_int32(std::uint32_t record_handle, std::int32_t value);
Bytes log_write_int64(std::uint32_t record_handle, std::int64_t value);
Bytes log_write_uint8_formatted(std::uint32_t record_handle, std::uint8_t value, std::uint8_t format);
Bytes log_write_uint16_formatted(std::uint32_t record_handle, std::uint16_t value, std::uint8_t format);
Bytes log_write_uint32_formatted(std::uint32_t record_handle, std::uint32_t value, std::uint8_t format);
Bytes log_write_uint64_formatted(std::uint32_t record_handle, std::uint64_t value, std::uint8_t format);
Bytes log_write_float32(std::uint32_t record_handle, float value);
Bytes log_write_float64(std::uint32_t record_handle, double value);
Bytes log_write_utf8_string(std::uint32_t record_handle, const std::string& text);
Bytes log_write_raw_formatted(std::uint32_t record_handle, const void* data, std::size_t length, std::uint8_t format);

// Reads a log_level_changed message; false when the packet is not one.
bool decode_log_level_changed(const std::uint8_t* packet, std::size_t length, std::uint32_t& context_handle,
                              std::uint8_t& level);
}  // namespace encode

// Queue of whole messages, oldest first, shared by the threads of a process.
class Requests_buffer {
public:
    // True when no message is queued.  Needs no lock.
    bool is_empty() const;
    // The queue's lock; hold it while reading front().
    std::mutex& get_mutex();
    // The oldest message, or an empty one when the queue is empty.  The
    // caller holds get_mutex() and copies the message before releasing it.
    const Bytes& front() const;
    // Removes the oldest message (nothing when empty).  `lock_held`: the
    // caller already holds get_mutex(); with false the queue takes it itself.
    void pop(bool lock_held);
    // Appends a message; takes the lock itself.
    void push(Bytes message);
    std::size_t size() const;

private:
    mutable std::mutex m_mutex;
    std::deque<Bytes> m_messages;
    std::atomic<std::size_t> m_size{0};
};

// The process's request queue.
Requests_buffer& requests_buffer_instance();

// Marks the process as a daemon child (true) or an ordinary client (false):
// a daemon child queues its messages in requests_buffer_instance() instead of
// sending them.  Returns the setting.
bool is_daemon_instance(bool daemon);
// The current setting.
bool is_daemon_instance();

// The daemon's socket for this process: the environment variable
// VANTREL_SOCKET when it is set and not empty (to point a program at a private
// daemon), otherwise default_socket_path.
std::string socket_path_from_environment();

// The connection of one client process to the daemon.
class Client {
public:
    using Level_callback = std::function<void(std::uint32_t context_handle, std::uint8_t level)>;
    using Output_callback = std::function<void(const Bytes& packet)>;

    // blocking: connect waits while the daemon's listen backlog is full, and a
    // send waits while the connection is full.  nonblocking: neither waits;
    // they fail with EAGAIN instead.
    enum class Mode { blocking, nonblocking };

    explicit Client(std::string socket_path = socket_path_from_environment(), Mode mode = Mode::blocking);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Connects to the daemon's socket; false (with errno set) on failure.
    // Not to be called concurrently with other calls of this client.
    bool connect();
    // Stops the receiver and closes the connection.
    void close();
    bool is_connected() const { return m_socket.valid(); }
    const std::string& socket_path() const { return m_socket_path; }
    // The connection's descriptor (-1 without one), e.g. to wait for it with
    // poll; it stays owned by the client.
    int descriptor() const { return m_socket.get(); }

    // Called for every log_level_changed the daemon sends.  Set before
    // start_receiver() or use poll_incoming().
    void set_level_callback(Level_callback callback);
    // Called for every other packet (after enable_local_print the daemon's
    // standard output arrives on the connection).
    void set_output_callback(Output_callback callback);

    // Receives packets from the daemon for up to `timeout_ms` (0: only what is
    // there, -1: until one arrives) and hands them to the callbacks, at most
    // `max_packets` of them (a daemon that sends without pause never keeps
    // the caller); returns how many packets it handled, -1 when the
    // connection failed or closed.
    int poll_incoming(int timeout_ms, int max_packets = default_batch);
    // Runs poll_incoming on a thread of its own until close().
    bool start_receiver();

    // Sends one message made by encode:: (or queues it in a daemon child).
    // False (errno set) when it could not be sent, and for an empty (refused)
    // message, which is never sent (EINVAL).
    bool send(const Bytes& message);
    // Sends up to `count` messages in order, one packet each, with one
    // system call (or queues them in a daemon child), at most max_batch of
    // them.  Returns how many were sent (fewer than asked for when the
    // connection took no more: the rest is to be sent again), -1 (errno set)
    // when not even the first could be sent.  An empty (refused) message is
    // never sent: sending stops before it (EINVAL when it is the first).
    int send_batch(const Bytes* messages, std::size_t count);

    // What poll_incoming handles at most per call by default.
    static constexpr int default_batch = 64;
    // What send_batch sends at most per call.
    static constexpr std::size_t max_batch = 16;

    bool disable_remote() { return send(encode::disable_remote()); }
    bool enable_local_print() { return send(encode::enable_local_print()); }
    bool init_file(const std::string& name) { return send(encode::init_file(name)); }
    bool register_app(const std::string& id, const std::string& description) {
        return send(encode::register_app(id, description));
    }
    bool unregister_app() { return send(encode::unregister_app()); }
    bool register_context_ll_ts(std::uint32_t context, const std::string& id, const std::string& description,
                                std::uint8_t level) {
        return send(encode::register_context_ll_ts(context, id, description, level));
    }
    bool unregister_context(std::uint32_t context) { return send(encode::unregister_context(context)); }
    bool log_write_start_tmsp(std::uint32_t context, std::uint32_t record, std::uint8_t level,
                              std::uint32_t timestamp) {
        return send(encode::log_write_start_tmsp(context, record, level, timestamp));
    }
    bool log_write_finish(std::uint32_t record) { return send(encode::log_write_finish(record)); }
    bool log_write_bool(std::uint32_t record, bool value) { return send(encode::log_write_bool(record, value)); }
    bool log_write_int8(std::uint32_t record, std::int8_t value) { return send(encode::log_write_int8(record, value)); }
    bool log_write_int16(std::uint32_t record, std::int16_t value) {
        return send(encode::log_write_int16(record, value));
    }
    bool log_write_int32(std::uint32_t record, std::int32_t value) {
        return send(encode::log_write_int32(record, value));
    }
    bool log_write_int64(std::uint32_t record, std::int64_t value) {
        return send(encode::log_write_int64(record, value));
    }
    bool log_write_uint8_formatted(std::uint32_t record, std::uint8_t value, std::uint8_t format) {
        return send(encode::log_write_uint8_formatted(record, value, format));
    }
    bool log_write_uint16_formatted(std::uint32_t record, std::uint16_t value, std::uint8_t format) {
        return send(encode::log_write_uint16_formatted(record, value, format));
    }
    bool log_write_uint32_formatted(std::uint32_t record, std::uint32_t value, std::uint8_t format) {
        return send(encode::log_write_uint32_formatted(record, value, format));
    }
    bool log_write_uint64_formatted(std::uint32_t record, std::uint64_t value, std::uint8_t format) {
        return send(encode::log_write_uint64_formatted(record, value, format));
    }
    bool log_write_float32(std::uint32_t record, float value) { return send(encode::log_write_float32(record, value)); }
    bool log_write_float64(std::uint32_t record, double value) {
        return send(encode::log_write_float64(record, value));
    }
    bool log_write_utf8_string(std::uint32_t record, const std::string& text) {
        return send(encode::log_write_utf8_string(record, text));
    }
    bool log_write_raw_formatted(std::uint32_t record, const void* data, std::size_t length, std::uint8_t format) {
        return send(encode::log_write_raw_formatted(record, data, length, format));
    }

private:
    void stop_receiver();

    std::string m_socket_path;
    Mode m_mode;
    posix::UniqueFd m_socket;
    posix::Pipe m_wake;  // wakes the receiver thread on close()
    std::mutex m_callback_mutex;
    Level_callback m_level_callback;
    Output_callback m_output_callback;
    std::thread m_receiver;
};

}  // namespace vantrel
