#include "logrelay/vantrel_daemon.h"

#include <ara/log/logging.h>
#include <dlt_ext/dlt_ext.h>
#include <posix/file_trust.h>
#include <vantrel/vantrel.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "logrelay/config_file.h"
#include "logrelay/dlt_output.h"
#include "logrelay/handlers.h"
#include "logrelay/protocol.h"
#include "logrelay/rate_limit.h"
#include "logrelay/time_base.h"

namespace vantrel {

namespace {

constexpr auto propagation_period = std::chrono::milliseconds(100);
constexpr auto poll_failure_pause = std::chrono::milliseconds(50);
constexpr std::uint8_t level_not_sent = 255;

constexpr mode_t file_creation_mask = 002;
constexpr mode_t directory_mode = 0755;
constexpr mode_t lock_file_mode = 0640;
constexpr int listen_backlog = 5;
// Ignored in this order; the children inherit the dispositions.
constexpr int ignored_signals[] = {SIGCHLD, SIGPIPE, SIGTSTP, SIGTTOU, SIGTTIN};

// What a child writes into its pipe when it ends its connection because the
// client registered no application in time.
constexpr char registration_deadline_note = 'd';
// How often a child that fell behind at the registration deadline looks
// whether it has caught up with its client.
constexpr auto catch_up_step = std::chrono::milliseconds(10);

// Writes the fixed text of a failed system call, the system's text for errno
// and a line end to standard error.
void report_failure(const char* text) {
    const int error = errno;
    std::cerr << text << std::strerror(error) << std::endl;
}

// Ends the connection of a client that has registered no application by the
// deadline: shuts the socket down, so that the child sees the end of the
// connection and ends as for a client that has gone, and tells the parent
// through the child's pipe.  Only the client's own register_app counts, so
// the decision is made while the child serves: a client that has sent
// nothing at all is closed at the deadline; a child that is still setting
// itself up then, or has its client's messages still waiting, is given the
// time to handle them (the latter up to another deadline), so that a slow
// start never costs a client that registered at once.  The thread ends
// with the decision, or earlier when the owner is destroyed.
class Registration_deadline {
public:
    Registration_deadline(int client_socket, int parent_pipe, std::chrono::steady_clock::duration deadline) {
        const auto until = std::chrono::steady_clock::now() + deadline;
        m_thread = std::thread([this, client_socket, parent_pipe, until, deadline] {
            watch(client_socket, parent_pipe, until, deadline);
        });
    }
    ~Registration_deadline() {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }
    Registration_deadline(const Registration_deadline&) = delete;
    Registration_deadline& operator=(const Registration_deadline&) = delete;

    // The client's first message has come (or its connection has ended);
    // the child sets itself up.
    void setting_up() { enter(Phase::setting_up); }
    // The child serves its client: a register_app from here on is the
    // client's.
    void serving() { enter(Phase::serving); }

private:
    enum class Phase { waiting, setting_up, serving };

    void enter(Phase phase) {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_phase = phase;
            if (phase == Phase::serving) {
                m_registrations_before = app_registrations.load();
            }
        }
        m_wake.notify_all();
    }

    void watch(int client_socket, int parent_pipe, std::chrono::steady_clock::time_point until,
               std::chrono::steady_clock::duration grace) {
        const auto client_sent = [client_socket] {
            std::uint8_t byte = 0;
            return recv(client_socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
        };
        const auto registered = [this] { return app_registrations.load() > m_registrations_before; };
        // Read in this order: a packet no longer queued is in hand until it
        // has been handled, and a register_app counts before it leaves the hand.
        const auto client_waits = [&] {
            const bool queued = client_sent();
            const bool in_hand = message_in_hand.load();
            return !registered() && (queued || in_hand);
        };
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (m_wake.wait_until(lock, until, [this] { return m_stop; })) {
                return;
            }
            if (m_phase != Phase::waiting || client_sent()) {
                m_wake.wait(lock, [this] { return m_stop || m_phase == Phase::serving; });
                // A child that fell behind (a loaded machine, a stopped
                // process) first handles what its client sent, for up to
                // another deadline.
                const auto grace_end = std::chrono::steady_clock::now() + grace;
                while (!m_stop && client_waits() && std::chrono::steady_clock::now() < grace_end) {
                    m_wake.wait_for(lock, catch_up_step);
                }
                if (m_stop || registered()) {
                    return;
                }
            }
        }
        (void)!write(parent_pipe, &registration_deadline_note, 1);
        shutdown(client_socket, SHUT_RDWR);
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;
    Phase m_phase = Phase::waiting;
    std::size_t m_registrations_before = 0;
    std::thread m_thread;
};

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

bool Vantrel_daemon::init(bool background, const std::string& directory, const std::string& config_path) {
    if (directory.empty()) {
        return false;
    }
    m_socket_directory = directory;
    read_config(config_path);
    // Set in the parent, before any fork, so that every child inherits it.
    if (enable_write_to_flash_file_system) {
        enable_write_to_flash(1);
    }
    if (background && !daemonize()) {
        return false;
    }
    umask(file_creation_mask);
    if (chdir(working_directory) != 0) {
        report_failure("chdir() failed: ");
        return false;
    }
    if (!create_path(m_socket_directory, directory_mode)) {
        std::cerr << "could not create path to unix domain socket" << std::endl;
        return false;
    }
    if (!take_lock()) {
        return false;
    }
    for (const int signal_number : ignored_signals) {
        signal(signal_number, SIG_IGN);
    }
    return create_socket();
}

bool Vantrel_daemon::take_lock() {
    const std::string path = m_socket_directory + lock_file_name;
    auto refuse = [&path](const std::string& reason) {
        std::cerr << "cannot take the single-instance lock " << path << ": " << reason << std::endl;
        return false;
    };
    // Only this user (or root) may be able to make, replace or lock the
    // file: otherwise another user could keep the daemon from starting.
    const posix::UniqueFd directory(open(m_socket_directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat info {};
    if (!directory || fstat(directory.get(), &info) != 0) {
        return refuse(std::strerror(errno));
    }
    if (const std::string problem = posix::OwnershipProblem(info); !problem.empty()) {
        return refuse("its directory " + problem);
    }
    m_lock_file.reset(openat(directory.get(), lock_file_name, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                             lock_file_mode));
    if (!m_lock_file) {
        return refuse(errno == ELOOP ? "it is a symbolic link" : std::strerror(errno));
    }
    if (fstat(m_lock_file.get(), &info) != 0) {
        return refuse(std::strerror(errno));
    }
    if (const std::string problem = posix::TrustProblem(info); !problem.empty()) {
        return refuse("it " + problem);
    }
    if (lockf(m_lock_file.get(), F_TLOCK, 0) != 0) {
        report_failure("another instance of the Vantrel server seems to be already running: ");
        std::exit(0);
    }
    return true;
}

bool daemonize() {
    const pid_t pid = fork();
    if (pid < 0) {
        report_failure("fork () failed: ");
        return false;
    }
    if (pid > 0) {
        std::cout.flush();
        std::fflush(stdout);
        _exit(0);
    }
    if (setsid() < 0) {
        report_failure("setsid() failed: ");
        return false;
    }
    close_daemon(STDERR_FILENO);
    // Descriptor 2 stays taken, by the null device, so that no file opened
    // later (the lock file above all) becomes the standard error of this
    // process and its children.
    posix::UniqueFd null_device(open("/dev/null", O_WRONLY));
    if (null_device.get() == STDERR_FILENO) {
        null_device.release();
    } else if (null_device) {
        dup2(null_device.get(), STDERR_FILENO);
    }
    return true;
}

bool create_path(const std::string& path, mode_t mode) {
    std::size_t position = path.find('/');
    while (position != std::string::npos && position + 1 != path.size()) {
        position = path.find('/', position + 1);
        const std::string level = path.substr(0, position);
        struct stat info {};
        if (stat(level.c_str(), &info) != 0 && mkdir(level.c_str(), mode) != 0) {
            report_failure("mkdir() failed: ");
            return false;
        }
    }
    return true;
}

bool Vantrel_daemon::create_socket() {
    listen_socket = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    if (listen_socket < 0) {
        report_failure("socket() failed: ");
        listen_socket = -1;
        return false;
    }
    const std::string path = m_socket_directory + socket_file_name;
    // A socket file left by an earlier run is replaced.
    unlink(path.c_str());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), std::min(path.size(), sizeof(address.sun_path)));
    auto fail = [this](const char* text) {
        report_failure(text);
        close_daemon(listen_socket);
        listen_socket = -1;
        return false;
    };
    if (bind(listen_socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        return fail("bind() failed: ");
    }
    if (listen(listen_socket, listen_backlog) != 0) {
        return fail("listen() failed: ");
    }
    return true;
}

bool Vantrel_daemon::accept_clients() {
    Rate_limit bound_reports{warning_interval};
    Rate_limit user_bound_reports{warning_interval};
    Rate_limit identity_reports{warning_interval};
    Rate_limit pipe_reports{warning_interval};
    Rate_limit fork_reports{warning_interval};
    std::size_t held_back = 0;
    while (listen_socket != -1) {
        wait_for_connection();
        client_socket = accept(listen_socket, nullptr, nullptr);
        if (client_socket < 0) {
            client_socket = -1;
            report_failure("accept() failed: ");
            return false;
        }
        // Who connected, as the kernel recorded it at connect time.
        ucred peer{};
        socklen_t peer_size = sizeof peer;
        if (getsockopt(client_socket, SOL_SOCKET, SO_PEERCRED, &peer, &peer_size) != 0) {
            const int error = errno;
            refuse_client();
            if (identity_reports.allow(held_back)) {
                std::cerr << "getsockopt(SO_PEERCRED) failed: " << std::strerror(error) << "; client refused"
                          << held_back_note(held_back) << std::endl;
            }
            continue;
        }
        if (clients_of(peer.uid) >= max_clients_per_user) {
            refuse_client();
            if (user_bound_reports.allow(held_back)) {
                std::cerr << "client refused: user " << peer.uid << " has " << max_clients_per_user
                          << " clients served already (maxClientsPerUser)" << held_back_note(held_back) << std::endl;
            }
            continue;
        }
        if (m_children.size() >= max_clients) {
            refuse_client();
            if (bound_reports.allow(held_back)) {
                std::cerr << "client refused: " << max_clients << " clients are served already (maxClients)"
                          << held_back_note(held_back) << std::endl;
            }
            continue;
        }
        posix::Pipe running;
        if (!posix::MakePipe(running, O_CLOEXEC)) {
            const int error = errno;
            refuse_client();
            if (pipe_reports.allow(held_back)) {
                std::cerr << "pipe() failed: " << std::strerror(error) << "; client refused"
                          << held_back_note(held_back) << std::endl;
            }
            continue;
        }
        const pid_t pid = fork();
        if (pid < 0) {
            // One refused client, as when the bound is reached: a process
            // limit reached by other clients must not end the daemon.
            const int error = errno;
            refuse_client();
            if (fork_reports.allow(held_back)) {
                std::cerr << "fork() failed: " << std::strerror(error) << "; client refused"
                          << held_back_note(held_back) << std::endl;
            }
            continue;
        }
        if (pid == 0) {
            m_children.clear();
            m_running = std::move(running.write);
            return run_child();
        }
        m_children.push_back(Child{std::move(running.read), peer.uid});
        close_daemon(client_socket);
        client_socket = -1;
    }
    return true;
}

void Vantrel_daemon::wait_for_connection() {
    std::vector<pollfd> entries;
    for (;;) {
        entries.clear();
        entries.push_back(pollfd{listen_socket, POLLIN, 0});
        for (const Child& child : m_children) {
            entries.push_back(pollfd{child.running.get(), POLLIN, 0});
        }
        if (poll(entries.data(), entries.size(), -1) < 0) {
            const int error = errno;
            std::size_t held_back = 0;
            if (error != EINTR && m_poll_reports.allow(held_back)) {
                std::cerr << "poll() failed: " << std::strerror(error) << held_back_note(held_back) << std::endl;
            }
            if (error != EINTR) {
                std::this_thread::sleep_for(poll_failure_pause);
            }
            continue;
        }
        // entries[i + 1] is the pipe of m_children[i].
        std::size_t kept = 0;
        for (std::size_t i = 0; i < m_children.size(); ++i) {
            if (entries[i + 1].revents != 0 && child_ended(m_children[i])) {
                continue;
            }
            if (kept != i) {
                m_children[kept] = std::move(m_children[i]);
            }
            ++kept;
        }
        m_children.resize(kept);
        if (entries[0].revents != 0) {
            return;
        }
    }
}

bool Vantrel_daemon::child_ended(const Child& child) {
    char notes[16];
    const ssize_t count = read(child.running.get(), notes, sizeof notes);
    if (count < 0) {
        return errno != EINTR && errno != EAGAIN;
    }
    if (count == 0) {
        return true;
    }
    for (ssize_t i = 0; i < count; ++i) {
        std::size_t held_back = 0;
        if (notes[i] == registration_deadline_note && m_deadline_reports.allow(held_back)) {
            std::cerr << "client of user " << child.user << " closed: no application registered within "
                      << registration_deadline.count() << " s (registrationDeadlineSeconds)"
                      << held_back_note(held_back) << std::endl;
        }
    }
    return false;
}

std::size_t Vantrel_daemon::clients_of(uid_t user) const {
    return static_cast<std::size_t>(
        std::count_if(m_children.begin(), m_children.end(), [user](const Child& child) { return child.user == user; }));
}

void Vantrel_daemon::refuse_client() {
    close_daemon(client_socket);
    client_socket = -1;
}

bool Vantrel_daemon::run_child() {
    close_daemon(listen_socket);
    listen_socket = -1;
    Registration_deadline deadline(client_socket, m_running.get(), registration_deadline);
    is_daemon_instance(true);
    ara::log::InitLogging("LOG", "Vantrel daemon", static_cast<ara::log::LogLevel>(daemon_log_level),
                          ara::log::LogMode::kRemote, "");
    // Before the time base's set-up and the drain (the registration of
    // "LOG"), which initialise libdlt: after that it ignores init_file.
    carry_out_leading_init_file(client_socket);
    deadline.setting_up();
    setup_time_base(time_base_resource);
    drain_request_queue(client_socket);
    deadline.serving();
    const bool result = serve_client();
    flush_library_buffer();
    return result;
}

void carry_out_leading_init_file(int client_socket) {
    pollfd entry{};
    entry.fd = client_socket;
    entry.events = POLLIN;
    int ready = 0;
    do {
        ready = poll(&entry, 1, -1);
    } while (ready < 0 && errno == EINTR);
    std::uint8_t type = 0;
    if (ready <= 0 || recv(client_socket, &type, 1, MSG_PEEK | MSG_DONTWAIT) != 1 ||
        type != static_cast<std::uint8_t>(Message_type::init_file)) {
        return;
    }
    std::vector<std::uint8_t> buffer(max_message_length, 0);
    const ssize_t received = recv(client_socket, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (received > 0) {
        dispatch_message(client_socket, buffer, static_cast<std::size_t>(received));
    }
}

void drain_request_queue(int client_socket) {
    while (!requests_buffer_instance().is_empty()) {
        Bytes message;
        {
            Requests_buffer& queue = requests_buffer_instance();
            std::lock_guard<std::mutex> lock(queue.get_mutex());
            message = queue.front();
        }
        if (!message.empty()) {
            dispatch_message(client_socket, message, message.size());
        }
        requests_buffer_instance().pop(false);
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
    max_clients = get_max_clients(config, default_max_clients);
    max_clients_per_user = get_max_clients_per_user(config, default_max_clients_per_user);
    registration_deadline = std::chrono::seconds(
        get_registration_deadline_seconds(config, static_cast<std::size_t>(default_registration_deadline.count())));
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
        std::vector<std::uint8_t> buffer(max_message_length, 0);
        pollfd entry{};
        entry.fd = client_socket;
        entry.events = POLLIN | POLLRDNORM | POLLHUP;
        for (;;) {
            entry.revents = 0;
            if (poll(&entry, 1, -1) <= 0) {
                std::this_thread::sleep_for(poll_failure_pause);
                continue;
            }
            // One receive per packet, read until the end of the connection:
            // 0 is its end (an empty packet cannot be told from it).
            // From before the receive to the end of its handling the packet is
            // in hand, no longer queued: the registration deadline waits for it.
            message_in_hand.store(true);
            const ssize_t received = recv(client_socket, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (received > 0) {
                dispatch_message(client_socket, buffer, static_cast<std::size_t>(received));
            }
            message_in_hand.store(false);
            if (received > 0) {
                continue;
            }
            if (received == 0) {
                result = true;
                break;
            }
            // A client that closes with packets of ours unread makes its end
            // report a reset once, ahead of its own packets still queued
            // here: those are read on, up to the end.
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNRESET) {
                continue;
            }
            report_failure("recv() failed: ");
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
        try {
            std::lock_guard<std::mutex> lock(contexts_mutex);
            for (auto& [handle, context] : contexts) {
                Level_cache::iterator cached;
                {
                    const dlt_ext::Dlt_mutex_hold hold;
                    if (context.log_level_ptr == nullptr) {
                        continue;
                    }
                    const std::int8_t reading = *context.log_level_ptr;
                    if (reading != -1) {
                        level = static_cast<std::uint8_t>(reading);
                    }
                    cached = level_cache.try_emplace(handle, level_not_sent).first;
                }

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
            stop_propagation.store(true);
            std::cerr << "Unexpected failure in propagate filters thread of vantrel daemon." << std::endl;
            return;
        }
    }
}

}  // namespace vantrel
