// The log proxy daemon object: configuration, background mode, the lock
// that keeps it a single instance, the listening socket, the accept-and-fork
// loop, and the serving of one client in a daemon child (the receive loop on
// the main thread and the log-level propagation thread).
#pragma once

#include <posix/unique_fd.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "logrelay/rate_limit.h"
#include "vantrel/wire.h"

namespace vantrel {

// The most clients served at once when the configuration says nothing.
constexpr std::size_t default_max_clients = 128;
// The most clients of one user (the peer's user id of the connection)
// served at once when the configuration says nothing: far more than the one
// or two connections that each program of the platform opens, and few
// enough that a single user cannot take the slots of all the others.
constexpr std::size_t default_max_clients_per_user = 16;
// How long a connection may go without registering an application, from
// its child's start, when the configuration says nothing.  A client
// registers with its first messages; the rest is room for a loaded machine.
constexpr std::chrono::seconds default_registration_deadline{10};

// The daemon's working directory.
constexpr const char* working_directory = "/tmp/";
// The single-instance lock, a file in the socket directory.
constexpr const char* lock_file_name = "vantreld.lock";

class Vantrel_daemon {
public:
    Vantrel_daemon() = default;
    virtual ~Vantrel_daemon();
    Vantrel_daemon(const Vantrel_daemon&) = delete;
    Vantrel_daemon& operator=(const Vantrel_daemon&) = delete;

    // Start-up of the parent process: configuration, background mode, file
    // mask, working directory, socket directory, lock, ignored signals and
    // listening socket.  True when the socket listens.  A lock held by
    // another instance ends the process with status 0.
    bool init(bool background, const std::string& directory, const std::string& config_path);

    // Reads the configuration file given with "-c" (empty: none), or
    // "/etc/vantrel.json" when that cannot be used, into the three settings.
    void read_config(const std::string& config_path);

    // Creates the listening socket "vantrel.sock" in the socket directory,
    // replacing whatever file is there.
    bool create_socket();

    // Parent: accepts connections and forks one child for each, up to
    // `max_clients` children at once and `max_clients_per_user` for the
    // user of any one peer; a connection beyond that, or one whose child
    // cannot be made, is closed at once (refused) and the loop goes on.
    // While it waits it forgets the children that have ended.  Returns
    // false only when accepting fails.  Child: prepares itself, drains its
    // request queue and returns the result of serve_client; its connection
    // ends when the client has not registered an application within
    // `registration_deadline`.
    bool accept_clients();

    // Serves `client_socket` until the client closes the connection (true) or
    // a receive fails (false): every packet is read up to the end of the
    // connection, those queued behind a connection reset (a client that
    // closed with packets of the daemon unread) included.  Runs the
    // propagation thread meanwhile.
    bool serve_client();

    int listen_socket = -1;
    int client_socket = -1;
    std::string time_base_resource;
    bool enable_write_to_flash_file_system = false;
    std::uint8_t daemon_log_level = 2;
    // The most clients served at once (configuration key "maxClients").
    std::size_t max_clients = default_max_clients;
    // The most clients of one user served at once ("maxClientsPerUser").
    std::size_t max_clients_per_user = default_max_clients_per_user;
    // How long a client may take to register its application
    // ("registrationDeadlineSeconds").
    std::chrono::seconds registration_deadline = default_registration_deadline;

private:
    // Takes the lock "vantreld.lock" in the socket directory for the life of
    // the process.  False, with one line on standard error, when the
    // directory or the file belongs to another user or another user may
    // write it; a lock held by another instance ends the process with
    // status 0.
    bool take_lock();

    // A child that may still run, as the parent knows it.
    struct Child {
        // The read end of a pipe whose write end only that child holds: it
        // reads as ended (hang-up) once the child has gone, however it
        // ended.  The child also writes its notes to the parent into it.
        posix::UniqueFd running;
        // The user of its client.
        uid_t user;
    };

    // The child part of accept_clients.
    bool run_child();
    // Parent: waits until a connection waits to be accepted, forgetting
    // meanwhile every child that ends, at once.
    void wait_for_connection();
    // Reads what the child wrote into its pipe and reports it; true when the
    // child has ended.
    bool child_ended(const Child& child);
    // How many of the children serve clients of `user`.
    std::size_t clients_of(uid_t user) const;
    // Closes the accepted connection without serving it.
    void refuse_client();

    std::string m_socket_directory;
    // Open, and locked, for the life of the process.
    posix::UniqueFd m_lock_file;
    // Parent: the children that may still run.
    std::vector<Child> m_children;
    // Parent: the limits of its repeated lines.
    Rate_limit m_poll_reports{warning_interval};
    Rate_limit m_deadline_reports{warning_interval};
    // Child: the write end of its own pipe, held until it exits.
    posix::UniqueFd m_running;
};

// Detaches the process: forks (the starting process exits with status 0),
// starts a new session, and points standard error at the null device.
bool daemonize();

// Creates every missing directory level of `path` with `mode`.
bool create_path(const std::string& path, mode_t mode);

// Waits for the client's first message and carries it out when it is an
// init_file: libdlt takes init_file only as its first initialising call.
// Any other first message stays in the socket for the serve loop; so does
// nothing when the client has closed the connection.
void carry_out_leading_init_file(int client_socket);

// Carries out, oldest first, the messages queued in the process's request
// queue, through the same dispatch as the serve loop.  Empty messages are
// skipped.
void drain_request_queue(int client_socket);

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
