// The log proxy daemon object and the serving of one client in a daemon
// child: the receive loop on the main thread and the log-level propagation
// thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <unordered_map>

namespace vantrel {

class Vantrel_daemon {
public:
    Vantrel_daemon() = default;
    virtual ~Vantrel_daemon();
    Vantrel_daemon(const Vantrel_daemon&) = delete;
    Vantrel_daemon& operator=(const Vantrel_daemon&) = delete;

    // Reads the configuration file given with "-c" (empty: none), or
    // "/etc/vantrel.json" when that cannot be used, into the three settings.
    void read_config(const std::string& config_path);

    // Serves `client_socket` until the client closes the connection (true) or
    // a receive fails (false).  Runs the propagation thread meanwhile.
    bool serve_client();

    int listen_socket = -1;
    int client_socket = -1;
    std::string time_base_resource;
    bool enable_write_to_flash_file_system = false;
    std::uint8_t daemon_log_level = 2;
};

// Closes a descriptor; returns what close returns.
int close_daemon(int descriptor);

// Context handle -> level last sent for it (255: not sent yet).
using Level_cache = std::unordered_map<std::uint32_t, std::uint8_t>;

// The propagation thread of this process and its stop flag (set when serving
// ends or the thread fails; never reset).
extern std::thread propagate_thread;
extern std::atomic<bool> stop_propagation;

// Body of the propagation thread: every 100 ms, sends the client one
// log_level_changed message for each context whose level changed since it
// was last sent.
void propagate_filters(const int& client_socket);

// Drops the cache entries of contexts that are no longer registered; called
// holding contexts_mutex.
void prune_level_cache(Level_cache& level_cache);

}  // namespace vantrel
