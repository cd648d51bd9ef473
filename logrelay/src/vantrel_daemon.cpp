#include "logrelay/vantrel_daemon.h"

#include <dlt_ext/dlt_ext.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <mutex>
#include <vector>

#include "logrelay/config_file.h"
#include "logrelay/handlers.h"
#include "logrelay/protocol.h"

namespace vantrel {

namespace {

constexpr std::size_t receive_buffer_size = 1398;
constexpr auto propagation_period = std::chrono::milliseconds(100);
constexpr auto poll_failure_pause = std::chrono::milliseconds(50);
constexpr std::uint8_t level_not_sent = 255;

}  // namespace

std::thread propagate_thread;
std::atomic<bool> stop_propagation{false};

int close_daemon(int descriptor) { return close(descriptor); }

Vantrel_daemon::~Vantrel_daemon() {
    if (listen_socket != -1) {
        close_daemon(listen_socket);
        listen_socket = -1;
    }
    if (client_socket != -1) {
        close_daemon(client_socket);
        client_socket = -1;
    }
}

void Vantrel_daemon::read_config(const std::string& config_path) {
    Config_file config;
    bool loaded = false;
    if (!config_path.empty()) {
        config.path = config_path;
        loaded = config.load();
    }
    if (!loaded) {
        config.path = fallback_config_path;
        if (!config.load()) {
            return;
        }
    }
    time_base_resource = get_time_base_resource(config);
    enable_write_to_flash_file_system = get_enable_write_to_flash_file_system(config);
    daemon_log_level = get_daemon_log_level(config);
}

bool Vantrel_daemon::serve_client() {
    propagate_thread = std::thread(propagate_filters, client_socket);

    auto end_serving = [] {
        stop_propagation.store(true);
        if (propagate_thread.joinable()) {
            propagate_thread.join();
        }
    };

    bool result = false;
    try {
        std::vector<std::uint8_t> buffer(receive_buffer_size, 0);
        pollfd entry{};
        entry.fd = client_socket;
        entry.events = POLLIN | POLLRDNORM | POLLHUP;
        for (;;) {
            entry.revents = 0;
            if (poll(&entry, 1, -1) <= 0) {
                std::this_thread::sleep_for(poll_failure_pause);
                continue;
            }
            const ssize_t peeked = recv(client_socket, buffer.data(), buffer.size(), MSG_PEEK | MSG_DONTWAIT);
            if (peeked == 0) {
                result = true;
                break;
            }
            // Without POLLIN there is nothing to read yet.  An error or an
            // invalid descriptor would be reported again at once, forever:
            // let the receive below report it instead.
            if ((entry.revents & POLLIN) == 0 && (entry.revents & (POLLERR | POLLNVAL)) == 0) {
                continue;
            }
            const ssize_t received = recv(client_socket, buffer.data(), buffer.size(), 0);
            if (received > 0) {
                dispatch_message(client_socket, buffer, static_cast<std::size_t>(received));
                continue;
            }
            if (received == 0 || errno == EINTR) {
                continue;
            }
            std::cerr << "recv() failed: " << std::strerror(errno) << std::endl;
            result = false;
            break;
        }
    } catch (...) {
        end_serving();
        throw;
    }
    end_serving();
    return result;
}

void prune_level_cache(Level_cache& level_cache) {
    if (level_cache.size() <= contexts.size()) {
        return;
    }
    for (auto entry = level_cache.begin(); entry != level_cache.end();) {
        if (contexts.find(entry->first) == contexts.end()) {
            entry = level_cache.erase(entry);
        } else {
            ++entry;
        }
    }
}

void propagate_filters(const int& client_socket) {
    const int socket = client_socket;
    Level_cache level_cache;
    // The level compared and sent: the last level read from any context.  A
    // context reading -1 (the library's default) is compared with it.
    std::uint8_t level = 0;
    std::vector<std::uint8_t> packet;
    packet.reserve(sizeof(Log_level_changed_record));

    while (!stop_propagation.load()) {
        std::this_thread::sleep_for(propagation_period);
        bool dlt_mutex_held = false;
        try {
            std::lock_guard<std::mutex> lock(contexts_mutex);
            for (auto& [handle, context] : contexts) {
                dlt_ext_mutex_lock();
                dlt_mutex_held = true;
                if (context.log_level_ptr == nullptr) {
                    dlt_mutex_held = false;
                    dlt_ext_mutex_unlock();
                    continue;
                }
                const std::int8_t reading = *context.log_level_ptr;
                if (reading != -1) {
                    level = static_cast<std::uint8_t>(reading);
                }
                auto cached = level_cache.try_emplace(handle, level_not_sent).first;
                dlt_mutex_held = false;
                dlt_ext_mutex_unlock();

                if (cached->second != level) {
                    cached->second = level;
                    const Log_level_changed_record record{static_cast<std::uint8_t>(Message_type::log_level_changed),
                                                          level, handle};
                    packet.clear();
                    encode_log_level_changed(record, packet);
                    // Not looked at, not retried; never raises SIGPIPE.
                    send(socket, packet.data(), packet.size(), MSG_NOSIGNAL);
                }
            }
            prune_level_cache(level_cache);
        } catch (...) {
            if (dlt_mutex_held) {
                dlt_ext_mutex_unlock();
            }
            stop_propagation.store(true);
            std::cerr << "Unexpected failure in propagate filters thread of vantrel daemon." << std::endl;
            return;
        }
    }
}

}  // namespace vantrel
