/*
 * Runs a private dlt-daemon with a dlt-receive client that writes everything it gets to a file,
 * and parses that file into records for tests to inspect. The constructor makes a temporary
 * directory, picks a loopback host and calls StartDaemon up to five times; StartDaemon writes the
 * config, spawns the daemon, waits for its control socket, then spawns the receiver and waits for
 * the first record. Records and WaitFor re-parse received.dlt on every call. ForkClient and
 * StartClient run test bodies in children pointed at the daemon's directory, and RunControl runs
 * dlt-control against the same port.
 */
#include "test_support/dlt_daemon.h"

#include "test_support/temp_dir.h"

// Generated from tests/support/dlt-daemon.conf.
#include "dlt_daemon_settings.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace test_support {

namespace {

using Clock = std::chrono::steady_clock;

// Bits of the standard header's first byte (htyp) that ParseDltFile tests to learn which optional
// fields follow and whether payload numbers are big-endian.
constexpr std::uint8_t htyp_ueh = 0x01;
constexpr std::uint8_t htyp_msbf = 0x02;
constexpr std::uint8_t htyp_weid = 0x04;
constexpr std::uint8_t htyp_wsid = 0x08;
constexpr std::uint8_t htyp_wtms = 0x10;

// Bits of a verbose argument's type info word: tyle_mask selects the size code and the info_ bits
// the kind; ParseArguments rejects any argument with info_vari.
constexpr std::uint32_t tyle_mask = 0x0000000f;
constexpr std::uint32_t info_bool = 0x00000010;
constexpr std::uint32_t info_sint = 0x00000020;
constexpr std::uint32_t info_uint = 0x00000040;
constexpr std::uint32_t info_floa = 0x00000080;
constexpr std::uint32_t info_strg = 0x00000200;
constexpr std::uint32_t info_rawd = 0x00000400;
constexpr std::uint32_t info_vari = 0x00000800;

// The text of a four-byte id, cut at the first NUL; an id with no NUL keeps all four bytes.
std::string IdText(const std::uint8_t* bytes) {
    std::string id(reinterpret_cast<const char*>(bytes), 4);
    const auto end = id.find('\0');
    return end == std::string::npos ? id : id.substr(0, end);
}

// Assembles `width` bytes into a number, in order when big_endian and from the last byte back
// otherwise; e.g. bytes 01 02 give 0x0102 big-endian and 0x0201 otherwise.
std::uint64_t read_number(const std::uint8_t* bytes, int width, bool big_endian) {
    std::uint64_t value = 0;
    for (int i = 0; i < width; ++i) {
        const int index = big_endian ? i : width - 1 - i;
        value = (value << 8) | bytes[index];
    }
    return value;
}

// Parses the verbose payload; false when it is malformed or uses features
// this reader does not know.
bool ParseArguments(const std::uint8_t* data, std::size_t size, int count, bool big_endian,
                    std::vector<Argument>& arguments) {
    // Each read is checked against the bytes left before `pos` moves, so `pos` never passes `size`
    // and `size - pos` cannot wrap.
    std::size_t pos = 0;
    for (int n = 0; n < count; ++n) {
        if (size - pos < 4) {
            return false;
        }
        Argument argument;
        argument.type_info = static_cast<std::uint32_t>(read_number(data + pos, 4, big_endian));
        pos += 4;
        if ((argument.type_info & info_vari) != 0) {
            return false;
        }
        const std::uint32_t tyle = argument.type_info & tyle_mask;
        // The size code maps 1..4 to 1, 2, 4 or 8 bytes (e.g. tyle 3 gives 1 << 2 = 4); any other
        // code gives 0, which only strings and raw data accept.
        const int width = tyle >= 1 && tyle <= 4 ? 1 << (tyle - 1) : 0;
        if ((argument.type_info & (info_strg | info_rawd)) != 0) {
            if (size - pos < 2) {
                return false;
            }
            // Strings and raw data carry a two-byte length before their bytes.
            const std::size_t length = read_number(data + pos, 2, big_endian);
            pos += 2;
            if (size - pos < length) {
                return false;
            }
            if ((argument.type_info & info_strg) != 0) {
                argument.kind = Argument::Kind::string;
                std::string text(reinterpret_cast<const char*>(data + pos), length);
                // A trailing NUL sent with the string is dropped from the text.
                if (!text.empty() && text.back() == '\0') {
                    text.pop_back();
                }
                argument.text = text;
            } else {
                argument.kind = Argument::Kind::raw;
                argument.raw.assign(data + pos, data + pos + length);
            }
            pos += length;
        } else if ((argument.type_info & (info_bool | info_sint | info_uint | info_floa)) != 0 && width != 0) {
            if (size - pos < static_cast<std::size_t>(width)) {
                return false;
            }
            const std::uint64_t bits = read_number(data + pos, width, big_endian);
            pos += static_cast<std::size_t>(width);
            argument.width = width;
            argument.uint = bits;
            if ((argument.type_info & info_bool) != 0) {
                argument.kind = Argument::Kind::boolean;
            } else if ((argument.type_info & info_sint) != 0) {
                argument.kind = Argument::Kind::sint;
                // Sign extension: for width 2 the shift is 48, so bits 0xFFFE move to the top and
                // shift back arithmetically as -2.
                const int shift = 64 - 8 * width;
                argument.sint = static_cast<std::int64_t>(bits << shift) >> shift;
            } else if ((argument.type_info & info_uint) != 0) {
                argument.kind = Argument::Kind::uint;
            } else {
                argument.kind = Argument::Kind::floating;
                // Only 4- and 8-byte floats are read; a 1- or 2-byte float makes the whole payload
                // count as malformed.
                if (width == 4) {
                    const auto narrow = static_cast<std::uint32_t>(bits);
                    float value;
                    std::memcpy(&value, &narrow, sizeof value);
                    argument.floating = value;
                } else if (width == 8) {
                    double value;
                    std::memcpy(&value, &bits, sizeof value);
                    argument.floating = value;
                } else {
                    return false;
                }
            }
        } else {
            return false;
        }
        // Arguments parsed before a failure stay in `arguments`, so a false result can come with a
        // partial list.
        arguments.push_back(std::move(argument));
    }
    // Bytes left over after the last argument also make the result false.
    return pos == size;
}

// A port that is free right now on the host (the kernel picks it), or -1
// when the host's address cannot be bound.
int FreePort(const std::string& host) {
    // The zeroed address leaves port 0, so bind lets the kernel choose and getsockname reads the
    // chosen port back.
    sockaddr_storage address{};
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    // A colon marks an IPv6 literal; anything else is parsed as IPv4.
    const bool is_v6 = host.find(':') != std::string::npos;
    address.ss_family = is_v6 ? AF_INET6 : AF_INET;
    if (inet_pton(address.ss_family, host.c_str(),
                  is_v6 ? static_cast<void*>(&v6->sin6_addr) : static_cast<void*>(&v4->sin_addr)) != 1) {
        return -1;
    }
    const posix::UniqueFd socket(::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket) {
        return -1;
    }
    socklen_t length = is_v6 ? sizeof *v6 : sizeof *v4;
    if (bind(socket.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return -1;
    }
    // The socket closes on return, so the port is free only at this moment and another process may
    // take it before the daemon binds.
    return ntohs(is_v6 ? v6->sin6_port : v4->sin_port);
}

// A host counts as usable when FreePort can bind an address on it.
bool HostUsable(const std::string& host) { return FreePort(host) >= 0; }

// Starts a program (found on PATH) with stdout and stderr appended to
// `output` and stdin from /dev/null.
ForkedChild Spawn(const std::vector<std::string>& argv, const std::string& output) {
    // The pointers refer into `argv`, which is still alive while the ForkedChild constructor runs
    // the lambda below.
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    return ForkedChild([&] {
        // When the output file cannot be opened, the child keeps the stdout and stderr it
        // inherited.
        const posix::UniqueFd out(open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
        if (out) {
            dup2(out.get(), STDOUT_FILENO);
            dup2(out.get(), STDERR_FILENO);
        }
        const posix::UniqueFd null(open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (null) {
            dup2(null.get(), STDIN_FILENO);
        }
        // execvp returns only on failure, and the child then exits with 127.
        execvp(args[0], args.data());
        return 127;
    });
}

// Asks a child to end (SIGTERM), then kills it when it has not ended within
// 3 s; reaped either way.
void Stop(ForkedChild& child) {
    child.Signal(SIGTERM);
    if (!child.WaitForExit(std::chrono::seconds(3))) {
        // Kill also waits for the child to be reaped.
        child.Kill();
    }
}

}  // namespace

// The text of the first string argument, or empty when there is none, as in any non-verbose
// record.
std::string Record::FirstString() const {
    for (const auto& argument : arguments) {
        if (argument.kind == Argument::Kind::string) {
            return argument.text;
        }
    }
    return {};
}

std::vector<Record> ParseDltFile(const std::string& path) {
    std::vector<Record> records;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return records;
    }
    // The whole file is read at once; a file that ends in the middle of a record yields only the
    // records before it.
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t pos = 0;
    // Each record is a 16-byte storage header followed by a message whose standard header is at
    // least 4 bytes; fewer bytes left ends the parse.
    while (bytes.size() - pos >= 16 + 4) {
        // A missing storage marker stops parsing, and everything after it is ignored.
        if (std::memcmp(bytes.data() + pos, "DLT\x01", 4) != 0) {
            break;
        }
        const std::uint8_t* message = bytes.data() + pos + 16;
        const std::size_t available = bytes.size() - pos - 16;
        const std::uint8_t htyp = message[0];
        // The message length, big-endian at byte 2, counts the standard header and everything
        // after it; it must cover that header and fit in the bytes left.
        const std::size_t length = read_number(message + 2, 2, true);
        if (length < 4 || length > available) {
            break;
        }
        Record record;
        // Storage header fields are little-endian: seconds at +4, microseconds at +8, ECU id at
        // +12.
        record.stored_seconds = static_cast<std::uint32_t>(read_number(bytes.data() + pos + 4, 4, false));
        record.stored_microseconds = static_cast<std::int32_t>(read_number(bytes.data() + pos + 8, 4, false));
        record.ecu = IdText(bytes.data() + pos + 12);
        // `offset` starts past the 4-byte standard header and moves through the optional fields in
        // the order the htyp bits are tested below.
        std::size_t offset = 4;
        bool ok = true;
        // Hands out the next n bytes of the message, or null with `ok` cleared when fewer than n
        // remain within `length`; fields after that point stay unset.
        auto take = [&](std::size_t n) {
            if (length - offset < n) {
                ok = false;
                return static_cast<const std::uint8_t*>(nullptr);
            }
            const std::uint8_t* at = message + offset;
            offset += n;
            return at;
        };
        // An ECU id in the message header replaces the one from the storage header.
        if ((htyp & htyp_weid) != 0) {
            if (const auto* ecu = take(4)) {
                record.ecu = IdText(ecu);
            }
        }
        // The session id is skipped.
        if ((htyp & htyp_wsid) != 0) {
            take(4);
        }
        if ((htyp & htyp_wtms) != 0) {
            if (const auto* stamp = take(4)) {
                record.has_timestamp = true;
                // The timestamp is read big-endian whatever htyp_msbf says.
                record.timestamp = static_cast<std::uint32_t>(read_number(stamp, 4, true));
            }
        }
        int argument_count = 0;
        if ((htyp & htyp_ueh) != 0) {
            // Extended header: byte 0 packs verbose (bit 0), message type (bits 1-3) and message
            // info (bits 4-7), byte 1 is the argument count, then come the app and context ids.
            if (const auto* extended = take(10)) {
                record.verbose = (extended[0] & 0x01) != 0;
                record.message_type = (extended[0] & 0x0e) >> 1;
                record.message_info = (extended[0] & 0xf0) >> 4;
                argument_count = extended[1];
                record.app_id = IdText(extended + 2);
                record.context_id = IdText(extended + 6);
            }
        }
        // Non-verbose records and ones cut short in their headers are kept without arguments;
        // arguments_complete is set only here.
        if (ok && record.verbose) {
            record.arguments_complete = ParseArguments(message + offset, length - offset, argument_count,
                                                       (htyp & htyp_msbf) != 0, record.arguments);
        }
        records.push_back(std::move(record));
        pos += 16 + length;
    }
    return records;
}

DltDaemon::DltDaemon() {
    // mkdtemp fills in the X's in place, so `pattern` then holds the new directory's path.
    char pattern[] = "/tmp/dlt_test_XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        throw std::runtime_error(std::string("mkdtemp failed: ") + std::strerror(errno));
    }
    m_dir = pattern;
    chmod(m_dir.c_str(), 0755);
    m_host = HostUsable("::1") ? "::1" : "127.0.0.1";

    bool started = false;
    // Each attempt asks FreePort for a new port, so a port taken between the probe and the
    // daemon's bind costs only a retry.
    for (int attempt = 0; attempt < 5 && !started; ++attempt) {
        started = StartDaemon();
    }
    if (!started) {
        // The daemon's output is read before the directory holding it is removed.
        const std::string output = DaemonOutput();
        std::filesystem::remove_all(m_dir);
        throw std::runtime_error("dlt-daemon did not start: " + output);
    }
}

// Starts the daemon on a fresh port and connects the receiver.  No other TCP
// client may touch the daemon: it drops into buffering mode, holding back
// everything, when a send to a client that has gone fails.
bool DltDaemon::StartDaemon() {
    m_port = FreePort(m_host);
    if (m_port <= 0) {
        return false;
    }
    const std::string config = m_dir + "/dlt.conf";
    {
        // The inner scope closes the stream, so the config is complete on disk before the daemon
        // starts.
        std::ofstream out(config, std::ios::trunc);
        out << kDltDaemonSettings << "ControlSocketPath = " << m_dir << "/dlt-ctrl.sock\n"
            << "PersistanceStoragePath = " << m_dir << "\n"
            << "BindAddress = " << m_host << "\n";
    }
    const std::string control_socket = m_dir + "/dlt-ctrl.sock";
    const std::string received = m_dir + "/received.dlt";
    // Leftovers from a failed attempt are removed so the waits below see only this daemon's socket
    // and records.
    unlink(control_socket.c_str());
    unlink(received.c_str());
    m_daemon = Spawn({"dlt-daemon", "-c", config, "-t", m_dir, "-p", std::to_string(m_port)}, m_dir + "/daemon.out");
    // The control socket is opened after the FIFO and the TCP port.
    auto deadline = Clock::now() + std::chrono::seconds(10);
    struct stat info {};
    // Gives up, stopping the daemon first, when it exits or 10 s pass before the control socket
    // appears.
    while (stat(control_socket.c_str(), &info) != 0) {
        if (!m_daemon.Running() || Clock::now() >= deadline) {
            Stop(m_daemon);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    m_receiver = Spawn({"dlt-receive", "-o", received, "-p", std::to_string(m_port), m_host}, m_dir + "/receive.out");
    // The daemon greets every new client with messages of its own: once the
    // first of them is in the file, the receiver is connected.
    deadline = Clock::now() + std::chrono::seconds(5);
    // ParseDltFile returns nothing while the file is missing or holds no complete record, so this
    // loop ends with the first one.
    while (ParseDltFile(received).empty()) {
        if (Clock::now() >= deadline || !m_receiver.Running() || !m_daemon.Running()) {
            Stop(m_receiver);
            Stop(m_daemon);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

DltDaemon::~DltDaemon() {
    // The receiver is stopped before the daemon.
    Stop(m_receiver);
    Stop(m_daemon);
    // Setting DLT_TEST_KEEP keeps the directory, with its logs and received.dlt, for inspection.
    if (std::getenv("DLT_TEST_KEEP") == nullptr) {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }
}

std::vector<Record> DltDaemon::Records() const {
    std::vector<Record> all = ParseDltFile(m_dir + "/received.dlt");
    std::vector<Record> result;
    for (auto& record : all) {
        // Records with app id DA1 or DLTD are left out, so tests see only the other applications'
        // records.
        if (record.app_id != "DA1" && record.app_id != "DLTD") {
            result.push_back(std::move(record));
        }
    }
    return result;
}

bool DltDaemon::WaitFor(const std::function<bool(const std::vector<Record>&)>& done, std::chrono::milliseconds timeout,
                        std::vector<Record>* last) const {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // The condition is tested before the deadline, so it runs at least once even with a zero
        // timeout; polling is every 10 ms.
        std::vector<Record> now = Records();
        const bool satisfied = done(now);
        if (satisfied || Clock::now() >= deadline) {
            if (!satisfied) {
                std::cerr << "DltDaemon::WaitFor: timed out; daemon directory " << m_dir << std::endl;
            }
            // `last` gets the final snapshot whether or not the condition held.
            if (last != nullptr) {
                *last = std::move(now);
            }
            return satisfied;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

ForkedChild DltDaemon::ForkClient(const std::function<int()>& body) const {
    ForkOptions options;
    // DLT_PIPE_DIR is set to the same directory the daemon was given with -t.
    options.env = {{"DLT_PIPE_DIR", m_dir}};
    return ForkedChild(body, options);
}

DltDaemon::Client DltDaemon::StartClient(const std::function<int()>& body) const {
    // A socket rather than a pipe: the release is sent with MSG_NOSIGNAL, so a
    // child that died early cannot kill the test process with SIGPIPE.
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        throw std::runtime_error(std::string("socketpair failed: ") + std::strerror(errno));
    }
    posix::UniqueFd held(ends[0]);
    posix::UniqueFd release(ends[1]);
    // The lambda runs in the child during this constructor, so its references to locals stay
    // valid.
    ForkedChild child = ForkClient([&body, &held, &release] {
        // The child closes its copy of the release end, keeping only `held`.
        release.reset();
        const int result = body();
        char byte;
        // After the body the child blocks until a byte arrives or the other end is closed; only
        // EINTR repeats the read.
        while (read(held.get(), &byte, 1) < 0 && errno == EINTR) {
        }
        return result;
    });
    // `held` closes when this function returns, leaving the parent with only the release end.
    return Client(std::move(child), std::move(release));
}

std::optional<ExitStatus> DltDaemon::Client::Finish(std::chrono::milliseconds timeout) {
    if (m_release) {
        // A byte, not end-of-file: other children may hold copies of this end.
        const char release = 1;
        while (send(m_release.get(), &release, 1, MSG_NOSIGNAL) < 0 && errno == EINTR) {
        }
        m_release.reset();
    }
    // A child without a pid, as after a move, is not waited for.
    if (m_child.pid() <= 0) {
        return std::nullopt;
    }
    // WaitForExit gives nothing on timeout; the Kill that follows then ends the child, and does
    // nothing when it has already been reaped.
    const auto status = m_child.WaitForExit(timeout);
    m_child.Kill();
    return status;
}

// A Client that was never finished is released and given 2 s before it is killed.
DltDaemon::Client::~Client() { Finish(std::chrono::seconds(2)); }

std::optional<ExitStatus> DltDaemon::RunControl(const std::vector<std::string>& options) const {
    // dlt-control gets the daemon's port, then the given options, and the host last.
    std::vector<std::string> argv{"dlt-control", "-p", std::to_string(m_port), "-t", "100"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(m_host);
    ForkedChild control = Spawn(argv, m_dir + "/control.out");
    // Nothing comes back when dlt-control has not ended in 5 s; the ForkedChild destructor then
    // kills it.
    return control.WaitForExit(std::chrono::seconds(5));
}

std::string DltDaemon::DaemonOutput() const { return ReadFile(m_dir + "/daemon.out"); }

}  // namespace test_support
