// A private dlt-daemon for one test, and what it received.
//
// Every DltDaemon starts its own dlt-daemon with a configuration file, FIFO
// directory, control socket and TCP port of its own (UDP off, bound to ::1
// or 127.0.0.1), so any number of them run in parallel.  A dlt-receive
// process stores everything the daemon forwards into a file that Records()
// parses.
//
// libdlt's user side is unusable in a child forked after its parent touched
// it, so the test process itself must never call the user API: DLT users are
// run with ForkClient() or StartClient(), which fork a fresh child pointed
// at this daemon (DLT_PIPE_DIR).  The reading side needs no libdlt at all.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "posix/unique_fd.h"
#include "test_support/forked_child.h"

namespace test_support {

// One argument of a verbose record.
struct Argument {
    enum class Kind { boolean, sint, uint, floating, string, raw, other };
    Kind kind = Kind::other;
    std::uint32_t type_info = 0;  // as sent
    int width = 0;                // bytes of a number (1, 2, 4, 8)
    std::int64_t sint = 0;
    std::uint64_t uint = 0;  // also the value of a boolean
    double floating = 0.0;
    std::string text;  // string without its terminating NUL
    std::vector<std::uint8_t> raw;
    std::uint32_t coding() const { return type_info & 0x00038000u; }
};

// One record as the daemon forwarded it.
struct Record {
    // When the reader stored the record (its storage header), realtime clock.
    std::uint32_t stored_seconds = 0;
    std::int32_t stored_microseconds = 0;
    std::string ecu;
    std::string app_id;
    std::string context_id;
    bool has_timestamp = false;
    std::uint32_t timestamp = 0;  // 0.1 ms units
    bool verbose = false;
    int message_type = -1;  // MSTP: 0 log, 1 app trace, 2 network trace, 3 control
    int message_info = -1;  // MTIN: log level for logs, trace type for app traces
    std::vector<Argument> arguments;
    bool arguments_complete = false;  // payload parsed to its end without error

    // Text of the first string argument, or empty.
    std::string FirstString() const;
};

// Parses a DLT file (storage header + message, repeated) as written by
// dlt-receive -o; a message cut short at the end of the file is ignored.
std::vector<Record> ParseDltFile(const std::string& path);

class DltDaemon {
public:
    // Starts dlt-daemon and dlt-receive; throws std::runtime_error when the
    // daemon cannot be started.
    DltDaemon();
    ~DltDaemon();
    DltDaemon(const DltDaemon&) = delete;
    DltDaemon& operator=(const DltDaemon&) = delete;

    // Private directory of this daemon: FIFO directory and scratch space.
    const std::string& dir() const { return m_dir; }
    int port() const { return m_port; }
    // The dlt-daemon process.
    pid_t daemon_pid() const { return m_daemon.pid(); }

    // Records received so far, without the daemon's own (applications "DA1"
    // and "DLTD").
    std::vector<Record> Records() const;

    // Polls Records() until `done` holds or the timeout passes; returns the
    // last records read either way (check `done` again, or use the bool).
    bool WaitFor(const std::function<bool(const std::vector<Record>&)>& done, std::chrono::milliseconds timeout,
                 std::vector<Record>* last = nullptr) const;

    // Forks a child that talks to this daemon: DLT_PIPE_DIR is set, then
    // `body` runs and its result becomes the exit status (_exit, so no
    // handlers of the test process run in the child; 125 when it throws).
    //
    // Caution: dlt-daemon 2.18 answers every context registration through the
    // application's own FIFO; when the application has already gone, the
    // daemon stops reading that batch and holds back whatever the application
    // wrote after the registration until some other application writes.  A
    // child that registers, logs and exits at once may therefore seem to lose
    // its records: use StartClient for such children.
    ForkedChild ForkClient(const std::function<int()>& body) const;

    // A child like ForkClient's that stays alive after `body` until
    // Finish() releases it, so that the daemon can answer its registrations.
    class Client {
    public:
        Client(ForkedChild child, posix::UniqueFd release) : m_child(std::move(child)), m_release(std::move(release)) {}
        Client(Client&& other) noexcept = default;
        Client(const Client&) = delete;
        Client& operator=(const Client&) = delete;
        Client& operator=(Client&&) = delete;
        ~Client();
        // Releases the child and waits for it: exit status the result of
        // `body`; nothing when it did not end in time (it is then killed).
        std::optional<ExitStatus> Finish(std::chrono::milliseconds timeout = std::chrono::seconds(10));
        pid_t pid() const { return m_child.pid(); }

    private:
        ForkedChild m_child;
        posix::UniqueFd m_release;
    };
    Client StartClient(const std::function<int()>& body) const;

    // Runs dlt-control against this daemon with the given options; its exit
    // status, nothing when it hung (it is then killed).
    std::optional<ExitStatus> RunControl(const std::vector<std::string>& options) const;

    // The daemon's own log, for failure messages.
    std::string DaemonOutput() const;

private:
    bool StartDaemon();

    std::string m_dir;
    std::string m_host;
    int m_port = 0;
    ForkedChild m_daemon;
    ForkedChild m_receiver;
};

}  // namespace test_support
