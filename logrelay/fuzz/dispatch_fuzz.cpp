// Arbitrary packet sequences through the daemon child's message dispatch.
//
// Input: packets one after another, each a 2-byte little-endian length
// (taken modulo 1399, the daemon reads at most 1398 bytes) followed by that
// many bytes (fewer at the end of the input).  After each input the
// application is unregistered, which empties every table.
#include <dlt/dlt.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <ara/log/logging.h>

#include "logrelay/handlers.h"

namespace {

constexpr std::uint8_t init_file_type = static_cast<std::uint8_t>(vantrel::Message_type::init_file);

// Packets are cut to what the daemon reads; the receive buffer is reused.
std::vector<std::uint8_t> buffer(vantrel::max_message_length);

void dispatch(const std::uint8_t* data, std::size_t length) {
    std::copy(data, data + length, buffer.begin());
    // init_file would create and truncate a file at a path taken from the
    // input; the fuzzer sends it as an unknown type instead.
    if (length > 0 && buffer[0] == init_file_type) {
        buffer[0] = 0xff;
    }
    vantrel::dispatch_message(-1, buffer, length);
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
    dlt_set_resend_timeout_atexit(0);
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
    const std::vector<std::uint8_t> unregister_app{static_cast<std::uint8_t>(vantrel::Message_type::unregister_app)};
    if (vantrel::app_registered) {
        vantrel::dispatch_message(-1, unregister_app, unregister_app.size());
    }
    return 0;
}
