// Serving one client: the receive loop and the log-level propagation thread.
// Serving runs in forked children (the propagation flag is process-wide and
// the handlers use libdlt); the test process plays the client on the other
// end of a sequenced-packet socket pair.
#include "logrelay/vantrel_daemon.h"

#include <dlt_ext/dlt_ext.h>

#include "logrelay/handlers.h"
#include "posix/unique_fd.h"
#include "socket_pair.h"
#include "test_support/dlt_daemon.h"
#include "test_support/forked_child.h"
#include "test_support/memory_file.h"
#include "test_support/temp_dir.h"
#include "vantrel/vantrel.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <fstream>
#include <future>
#include <numeric>
#include <sstream>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using logrelay_test::Socket_pair;

bool send_packet(int socket, const vantrel::Bytes& packet) {
    return send(socket, packet.data(), packet.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(packet.size());
}

struct Level_change {
    std::uint32_t context;
    std::uint8_t level;
    bool operator==(const Level_change& other) const { return context == other.context && level == other.level; }
};

std::ostream& operator<<(std::ostream& out, const Level_change& change) {
    return out << "{" << change.context << "," << int(change.level) << "}";
}

// Collects the log_level_changed messages that arrive within `window`.
std::vector<Level_change> read_changes(int socket, std::chrono::milliseconds window, std::size_t stop_after = 0) {
    std::vector<Level_change> changes;
    const auto deadline = Clock::now() + window;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0 || (stop_after != 0 && changes.size() >= stop_after)) {
            return changes;
        }
        pollfd entry{socket, POLLIN, 0};
        if (poll(&entry, 1, static_cast<int>(left)) <= 0) {
            continue;
        }
        std::uint8_t packet[64];
        const ssize_t length = recv(socket, packet, sizeof packet, MSG_DONTWAIT);
        if (length <= 0) {
            return changes;
        }
        Level_change change{};
        if (vantrel::encode::decode_log_level_changed(packet, static_cast<std::size_t>(length), change.context,
                                                      change.level)) {
            changes.push_back(change);
        }
    }
}

// Runs `scenario` in a forked child; its text ("" for success) comes back.
std::string run_in_child(const std::function<std::string()>& scenario) {
    const test_support::MemoryFile report("report");
    test_support::ForkedChild child([&scenario, &report] {
        std::string text;
        try {
            text = scenario();
        } catch (const std::exception& e) {
            text = std::string("exception: ") + e.what();
        }
        (void)!write(report.fd(), text.data(), text.size());
        return 0;
    });
    const auto status = child.WaitForExit(10s);
    std::string text = report.Text();
    if (status != test_support::ExitedWith(0)) {
        text += " (child " + (status ? test_support::Describe(*status) : "hung") + ")";
    }
    return text;
}

// Holds each receive (not a peek) that the calling thread, and the threads
// it starts later, make on one socket, until `before_receive` (given the
// receive's number, from 0) has returned: a seccomp filter hands every such
// call to a thread of its own.  So a test can act between a serve loop's
// poll and its receive, every time.
class Receive_hold {
public:
    Receive_hold(int socket, std::function<void(int)> before_receive) : m_before_receive(std::move(before_receive)) {
        std::promise<int> listener;
        std::future<int> listening = listener.get_future();
        // Started before the filter, so that its own calls are not held.
        m_thread = std::thread([this, listening = std::move(listening)]() mutable { serve(listening.get()); });
        const int fd = install(socket);
        m_installed = fd >= 0;
        listener.set_value(fd);
    }
    ~Receive_hold() {
        m_stop = true;
        m_thread.join();
    }
    Receive_hold(const Receive_hold&) = delete;
    Receive_hold& operator=(const Receive_hold&) = delete;

    bool installed() const { return m_installed; }

private:
    static int install(int socket) {
#if defined(__x86_64__)
        constexpr std::uint32_t arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
        constexpr std::uint32_t arch = AUDIT_ARCH_AARCH64;
#else
#error "no seccomp architecture for this machine"
#endif
        // The low halves of the arguments (little-endian).
        constexpr std::uint32_t socket_argument = offsetof(seccomp_data, args[0]);
        constexpr std::uint32_t flags_argument = offsetof(seccomp_data, args[3]);
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 0, 7),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_recvfrom, 0, 5),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, socket_argument),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(socket), 0, 3),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, flags_argument),
            BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, MSG_PEEK, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
            return -1;
        }
        return static_cast<int>(
            syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program));
    }

    void serve(int fd) {
        if (fd < 0) {
            return;
        }
        const posix::UniqueFd listener(fd);
        seccomp_notif_sizes sizes{};
        if (syscall(__NR_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0) {
            return;
        }
        std::vector<char> request(std::max<std::size_t>(sizes.seccomp_notif, sizeof(seccomp_notif)));
        std::vector<char> answer(std::max<std::size_t>(sizes.seccomp_notif_resp, sizeof(seccomp_notif_resp)));
        for (int number = 0; !m_stop;) {
            pollfd entry{listener.get(), POLLIN, 0};
            if (poll(&entry, 1, 50) <= 0) {
                continue;
            }
            std::fill(request.begin(), request.end(), 0);
            if (ioctl(listener.get(), SECCOMP_IOCTL_NOTIF_RECV, request.data()) != 0) {
                continue;
            }
            m_before_receive(number++);
            std::fill(answer.begin(), answer.end(), 0);
            auto* response = reinterpret_cast<seccomp_notif_resp*>(answer.data());
            response->id = reinterpret_cast<const seccomp_notif*>(request.data())->id;
            response->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
            ioctl(listener.get(), SECCOMP_IOCTL_NOTIF_SEND, response);
        }
    }

    std::function<void(int)> m_before_receive;
    std::atomic<bool> m_stop{false};
    bool m_installed = false;
    std::thread m_thread;
};

// --- The propagation thread on its own, with levels the test controls -----

// Installs contexts whose log-level pointers point at `levels` (nullptr: the
// library has not set one).
void install_contexts(const std::vector<std::pair<std::uint32_t, std::int8_t*>>& entries) {
    std::lock_guard<std::mutex> lock(vantrel::contexts_mutex);
    for (const auto& [handle, level] : entries) {
        DltContext& context = vantrel::contexts[handle];
        context.log_level_ptr = level;
    }
}

void set_level(std::int8_t& level, std::int8_t value) {
    std::lock_guard<std::mutex> lock(vantrel::contexts_mutex);
    const dlt_ext::Dlt_mutex_hold hold;
    level = value;
}

std::string expect_changes(const std::vector<Level_change>& actual, const std::vector<Level_change>& expected,
                           const char* step) {
    // Within one scan the map's order decides; compare as sets of changes.
    auto sorted = [](std::vector<Level_change> v) {
        std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) {
            return a.context != b.context ? a.context < b.context : a.level < b.level;
        });
        return v;
    };
    if (sorted(actual) == sorted(expected)) {
        return "";
    }
    std::ostringstream text;
    text << step << ": got";
    for (const auto& c : actual) {
        text << " " << c;
    }
    text << ", expected";
    for (const auto& c : expected) {
        text << " " << c;
    }
    return text.str() + "\n";
}

TEST(PropagateFilters, ReportsEachChangeOnceAndSkipsContextsWithoutLevel) {
    const std::string reported = run_in_child([] {
        Socket_pair pair;
        std::int8_t level_a = 4;
        std::int8_t level_b = 3;
        install_contexts({{1, &level_a}, {2, &level_b}, {3, nullptr}});
        std::thread thread(vantrel::propagate_filters, pair.daemon.get());
        std::string failures;
        failures += expect_changes(read_changes(pair.client.get(), 2s, 2), {{1, 4}, {2, 3}}, "first scan");
        failures += expect_changes(read_changes(pair.client.get(), 350ms), {}, "no change");
        set_level(level_a, 6);
        failures += expect_changes(read_changes(pair.client.get(), 2s, 1), {{1, 6}}, "raised");
        failures += expect_changes(read_changes(pair.client.get(), 350ms), {}, "level stays");
        // A context that has gone and comes back with the same level is not
        // reported again before its cache entry is pruned...
        {
            std::lock_guard<std::mutex> lock(vantrel::contexts_mutex);
            vantrel::contexts.erase(2);
            vantrel::contexts[2].log_level_ptr = &level_b;
        }
        failures += expect_changes(read_changes(pair.client.get(), 350ms), {}, "re-registered unchanged");
        // ...and a new handle is reported once.
        std::int8_t level_c = 5;
        install_contexts({{9, &level_c}});
        failures += expect_changes(read_changes(pair.client.get(), 2s, 1), {{9, 5}}, "new context");
        vantrel::stop_propagation = true;
        thread.join();
        return failures;
    });
    EXPECT_EQ(reported, "");
}

// A context reading -1 (the library's default level) is compared with, and
// reported as, the last level read from any context before it.
TEST(PropagateFilters, DefaultLevelTakesTheLastLevelRead) {
    const std::string reported = run_in_child([] {
        Socket_pair pair;
        std::int8_t level = -1;
        install_contexts({{5, &level}});
        std::thread thread(vantrel::propagate_filters, pair.daemon.get());
        std::string failures;
        failures += expect_changes(read_changes(pair.client.get(), 2s, 1), {{5, 0}}, "default before any reading");
        std::int8_t other = 4;
        install_contexts({{6, &other}});
        // Context 6 now sets the level; whether context 5 is scanned before or
        // after it decides when 5 follows, so allow two scans.
        const auto changes = read_changes(pair.client.get(), 2s, 2);
        failures += expect_changes(changes, {{5, 4}, {6, 4}}, "after a reading of 4");
        vantrel::stop_propagation = true;
        thread.join();
        return failures;
    });
    EXPECT_EQ(reported, "");
}

TEST(PropagateFilters, PruneDropsOnlyUnregisteredHandlesWhenTheCacheIsLarger) {
    const std::string reported = run_in_child([] {
        std::string failures;
        install_contexts({{1, nullptr}, {2, nullptr}});
        vantrel::Level_cache cache{{1, 4}, {2, 5}};
        vantrel::prune_level_cache(cache);
        if (cache.size() != 2) {
            failures += "same size: pruned\n";
        }
        cache[7] = 3;
        cache[8] = 3;
        {
            std::lock_guard<std::mutex> lock(vantrel::contexts_mutex);
            vantrel::contexts.erase(2);
            vantrel::prune_level_cache(cache);
        }
        if (cache != vantrel::Level_cache{{1, 4}}) {
            failures += "larger cache: wrong entries kept\n";
        }
        return failures;
    });
    EXPECT_EQ(reported, "");
}

// --- serve_client ----------------------------------------------------------

TEST(ServeClient, EndsWithTrueWhenTheClientClosesOrSendsAnEmptyPacket) {
    for (const bool empty_packet : {false, true}) {
        SCOPED_TRACE(empty_packet ? "empty packet" : "closed");
        Socket_pair pair;
        test_support::ForkedChild child([&pair] {
            pair.client.reset();
            vantrel::Vantrel_daemon daemon;
            daemon.client_socket = pair.daemon.release();
            return daemon.serve_client() ? 0 : 1;
        });
        pair.daemon.reset();
        // A message that has no handler is only warned about; serving goes on.
        ASSERT_TRUE(send_packet(pair.client.get(), vantrel::Bytes{22, 1, 2}));
        std::this_thread::sleep_for(20ms);
        if (empty_packet) {
            ASSERT_EQ(send(pair.client.get(), "", 0, 0), 0);
        } else {
            pair.client.reset();
        }
        // Bounded by one propagation period plus a scan.
        EXPECT_EQ(child.WaitForExit(3s), test_support::ExitedWith(0));
    }
}

TEST(ServeClient, ReceiveFailureEndsWithFalseAndItsErrorText) {
    struct Case {
        const char* title;
        const char* text;
    };
    const Case cases[] = {
        {"not a socket", "recv() failed: Socket operation on non-socket\n"},
        {"closed descriptor", "recv() failed: Bad file descriptor\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        const test_support::MemoryFile err("stderr");
        test_support::ForkOptions options;
        options.stderr_fd = err.fd();
        test_support::ForkedChild child(
            [&c] {
                posix::Pipe pipe;
                if (!posix::MakePipe(pipe, O_CLOEXEC)) {
                    return 3;
                }
                vantrel::Vantrel_daemon daemon;
                daemon.client_socket = pipe.read.get();
                if (std::strcmp(c.title, "not a socket") == 0) {
                    (void)!write(pipe.write.get(), "x", 1);
                } else {
                    pipe.read.reset();
                }
                const bool result = daemon.serve_client();
                daemon.client_socket = -1;
                return result ? 0 : 1;
            },
            options);
        EXPECT_EQ(child.WaitForExit(3s), test_support::ExitedWith(1));
        const std::string text = err.Text();
        EXPECT_EQ(text, c.text);
    }
}

// A client that closes with packets of the daemon unread in its own receive
// queue (log-level reports it never read) makes the daemon's end report a
// connection reset once, ahead of the client's packets still queued there.
// The client closes while the serving child is held right before a receive,
// so the reset comes first every time: serving reads on and every record
// arrives (here in file mode, without a DLT daemon).
TEST(ServeClient, AConnectionResetAheadOfQueuedPacketsDoesNotEndTheReading) {
    constexpr int records = 20;
    constexpr int close_before_receive = 10;
    const test_support::TempDir dir("serve-reset");
    const std::string file = dir.File("records.dlt");
    const std::string reported = run_in_child([&file] {
        Socket_pair pair;
        // A report that the client never reads.
        if (!send_packet(pair.daemon.get(), vantrel::Bytes{22, 4, 1, 0, 0, 0})) {
            return std::string("cannot queue a report");
        }
        std::vector<vantrel::Bytes> messages = {
            vantrel::encode::init_file(file),
            vantrel::encode::register_app("RSET", "reset client"),
            vantrel::encode::register_context_ll_ts(1, "RCTX", "context", DLT_LOG_INFO),
        };
        for (int n = 0; n < records; ++n) {
            const auto record = static_cast<std::uint32_t>(n + 1);
            messages.push_back(vantrel::encode::log_write_start_tmsp(1, record, DLT_LOG_INFO, 0));
            messages.push_back(vantrel::encode::log_write_utf8_string(record, "record " + std::to_string(n)));
            messages.push_back(vantrel::encode::log_write_finish(record));
        }
        for (const auto& message : messages) {
            if (!send_packet(pair.client.get(), message)) {
                return std::string("cannot send");
            }
        }
        vantrel::Vantrel_daemon daemon;
        daemon.client_socket = pair.daemon.get();
        bool served = false;
        {
            Receive_hold hold(pair.daemon.get(), [&pair](int number) {
                if (number == close_before_receive) {
                    pair.client.reset();
                }
            });
            if (!hold.installed()) {
                return std::string("cannot hold the receives: ") + std::strerror(errno);
            }
            served = daemon.serve_client();
        }
        daemon.client_socket = -1;
        std::string failures = served ? "" : "serving ended with false\n";
        if (pair.client.valid()) {
            failures += "the client never closed\n";
        }
        std::vector<int> numbers;
        for (const auto& record : test_support::ParseDltFile(file)) {
            const std::string text = record.FirstString();
            if (record.app_id == "RSET" && text.rfind("record ", 0) == 0) {
                numbers.push_back(std::stoi(text.substr(7)));
            }
        }
        std::vector<int> expected(records);
        std::iota(expected.begin(), expected.end(), 0);
        if (numbers != expected) {
            failures += std::to_string(numbers.size()) + " of " + std::to_string(records) + " records in the file\n";
        }
        return failures;
    });
    EXPECT_EQ(reported, "");
}

// The whole path against a real dlt-daemon: the client's messages become a
// record, and a level set with dlt-control reaches the client once.
TEST(ServeClient, ServesRecordsAndPropagatesLevelChangesFromTheDaemon) {
    test_support::DltDaemon daemon;
    Socket_pair pair;
    auto child = daemon.StartClient([&pair] {
        pair.client.reset();
        vantrel::Vantrel_daemon served;
        served.client_socket = pair.daemon.release();
        return served.serve_client() ? 0 : 1;
    });
    pair.daemon.reset();

    const std::vector<vantrel::Bytes> messages = {
        vantrel::encode::register_app("SRV", "served client"),
        vantrel::encode::register_context_ll_ts(7, "CTX1", "first context", DLT_LOG_INFO),
        vantrel::encode::register_context_ll_ts(8, "CTX2", "second context", DLT_LOG_WARN),
        vantrel::encode::log_write_start_tmsp(7, 100, DLT_LOG_INFO, 4321),
        vantrel::encode::log_write_utf8_string(100, "served"),
        vantrel::encode::log_write_int32(100, -17),
        vantrel::encode::log_write_finish(100),
    };
    for (const auto& message : messages) {
        ASSERT_TRUE(send_packet(pair.client.get(), message));
    }

    std::vector<test_support::Record> records;
    EXPECT_TRUE(daemon.WaitFor(
        [](const auto& all) {
            for (const auto& record : all) {
                if (record.context_id == "CTX1" && record.FirstString() == "served") {
                    return true;
                }
            }
            return false;
        },
        5s, &records));
    for (const auto& record : records) {
        if (record.FirstString() == "served") {
            EXPECT_EQ(record.app_id, "SRV");
            EXPECT_EQ(record.timestamp, 4321u);
            ASSERT_EQ(record.arguments.size(), 2u);
            EXPECT_EQ(record.arguments[1].sint, -17);
        }
    }

    // Each registered context is reported once with its level.
    EXPECT_EQ(
        expect_changes(read_changes(pair.client.get(), 3s, 2), {{7, DLT_LOG_INFO}, {8, DLT_LOG_WARN}}, "registered"),
        "");

    ASSERT_EQ(daemon.RunControl({"-l", "6", "-a", "SRV", "-c", "CTX1"}), test_support::ExitedWith(0));
    const auto start = Clock::now();
    const auto changes = read_changes(pair.client.get(), 3s, 1);
    const auto took = Clock::now() - start;
    EXPECT_EQ(expect_changes(changes, {{7, DLT_LOG_VERBOSE}}, "after dlt-control"), "");
    EXPECT_LT(took, 1500ms);
    EXPECT_EQ(expect_changes(read_changes(pair.client.get(), 400ms), {}, "level stays"), "");

    pair.client.reset();
    EXPECT_EQ(child.Finish(), test_support::ExitedWith(0));
}

}  // namespace
