// Arbitrary packet sequences through the daemon child's message dispatch.
//
// Input: packets one after another, each a 2-byte little-endian length
// (taken modulo 1399, the daemon reads at most 1398 bytes) followed by that
// many bytes (fewer at the end of the input).
//
// One input is one client session of a daemon child, and every input starts
// from the state of a fresh child: what an input registered is released after
// it (see README.md).  The application is unregistered, which unregisters its
// contexts in libdlt, releases the open records and empties every table; the
// time base logs its type again with the next session's first record; libdlt's
// local printing goes off again.  libdlt's own process state is released as a
// whole (dlt_free) at intervals: its context table keeps one entry per
// registration ever made, unregistered or not, and only dlt_free empties it,
// together with the ring buffer that fills up without a daemon.
#include <dlt/dlt.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include <ara/log/logging.h>

#include "logrelay/handlers.h"
#include "logrelay/time_base.h"

namespace {

constexpr std::uint8_t type_byte(vantrel::Message_type type) { return static_cast<std::uint8_t>(type); }

// libdlt waits up to 10 s at exit to hand over what its buffer holds unless
// told otherwise; the setting is part of the state that dlt_free drops.
void set_up_library() { dlt_set_resend_timeout_atexit(0); }

// libdlt's context table grows by one entry per registration, in steps of 500
// entries, and is copied whole at each step.  Releasing it after at most this
// many registrations keeps it small (about 600 KB) and the copies cheap,
// while the release itself, which stops and starts libdlt's threads (a few
// milliseconds), stays rare.
constexpr int library_registrations_per_release = 10000;

// Packets are cut to what the daemon reads; the receive buffer is reused.
std::vector<std::uint8_t> buffer(vantrel::max_message_length);

// Local printing switched on by the current input.
bool local_print_enabled = false;
// Context registrations that reached libdlt since it was last released
// (counted by packet type, so malformed ones too).
int library_registrations = 0;

void dispatch(const std::uint8_t* data, std::size_t length) {
    std::copy(data, data + length, buffer.begin());
    const std::uint8_t type = buffer[0];
    // init_file would create and truncate a file at a path taken from the
    // input; the fuzzer sends it as an unknown type instead.
    if (type == type_byte(vantrel::Message_type::init_file)) {
        buffer[0] = 0xff;
    } else if (type == type_byte(vantrel::Message_type::enable_local_print)) {
        local_print_enabled = local_print_enabled || length == 1;
    } else if (type == type_byte(vantrel::Message_type::register_context_ll_ts)) {
        ++library_registrations;
    }
    vantrel::dispatch_message(-1, buffer, length);
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "dispatch_fuzz: %s\n", what);
    std::abort();
}

// Brings the child back to the state it started in.
void end_session() {
    // Contexts, and so records, exist only while the application is registered.
    if (!vantrel::app_registered && !vantrel::contexts.empty()) {
        fail("contexts without a registered application");
    }
    if (vantrel::app_registered) {
        const std::vector<std::uint8_t> unregister_app{type_byte(vantrel::Message_type::unregister_app)};
        vantrel::dispatch_message(-1, unregister_app, unregister_app.size());
    }
    if (vantrel::app_registered || !vantrel::contexts.empty() || !vantrel::context_data.empty() ||
        !vantrel::data_to_context.empty()) {
        fail("unregister_app left the application, a context or a record behind");
    }
    vantrel::time_base.type_logged = false;
    if (local_print_enabled) {
        dlt_disable_local_print();
        local_print_enabled = false;
    }
    if (library_registrations >= library_registrations_per_release) {
        dlt_free();
        set_up_library();
        library_registrations = 0;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (getenv("DLT_PIPE_DIR") == nullptr) {
        static char dir[] = "/tmp/logrelay-fuzz-pipes-XXXXXX";
        if (mkdtemp(dir) != nullptr) {
            setenv("DLT_PIPE_DIR", dir, 1);
        }
    }
    // libdlt's own diagnostics (no daemon FIFO, full buffer) only slow the run.
    dlt_log_set_level(0);
    set_up_library();
    ara::log::InitLogging("FUZZ", "dispatch fuzzer", ara::log::LogLevel::kOff, ara::log::LogMode::kRemote, "");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::size_t at = 0;
    while (size - at >= 2) {
        std::size_t length =
            (data[at] | static_cast<std::size_t>(data[at + 1]) << 8) % (vantrel::max_message_length + 1);
        at += 2;
        if (length > size - at) {
            length = size - at;
        }
        if (length > 0) {
            dispatch(data + at, length);
        }
        at += length;
    }
    end_session();
    return 0;
}
