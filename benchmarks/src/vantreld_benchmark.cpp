// vantreld_benchmark: how many log records per second reach one DLT daemon
// directly through libdlt and through vantreld, and how many are lost.
//
//   vantreld_benchmark [-n <nice value of the dlt-daemon>] [-b] [records per sender, default 20000]
//
// -b runs only the scenario on two busy CPUs (V128b below).
//
// In one run, against one private dlt-daemon, every sender sends the same
// records (one text argument each) as fast as it can:
//   T   the transport alone: the client library's packets through a Unix
//       sequenced-packet socket, received with poll and one receive per
//       packet as the daemon child does, no DLT;
//   D   one process logging directly through libdlt;
//   D8  eight such processes at once;
//   V1  one vantrel client through vantreld;
//   V8  eight vantrel clients at once;
//   V32, V128  32 and 128 vantrel clients at once, sending together as many
//       records as V8 (each its share);
//   D8@V8  eight direct processes again, paced to the load that V8 offered;
//   V128b  128 vantrel clients of a quarter of the records each on two busy
//       CPUs, each closing its connection as soon as it has sent: vantreld,
//       its children, the dlt-daemon and the clients pinned to the first two
//       CPUs that the benchmark may use, beside two busy loops pinned there
//       too, as on a loaded machine of two cores.
// Offered: records sent per second of the senders' sending time. Received:
// records that the DLT daemon forwarded (read back from dlt-receive's file,
// which stamps each on arrival); the rate counts those that came while the
// load lasted, "all/s" every record up to the last. Lost: sent minus
// received, for every scenario. Senders stay alive until the DLT daemon has
// gone quiet; a relay scenario starts once the daemon's children of the one
// before have ended (vantreld serves at most 128 clients at once by
// default; its bound per user is raised to 128 here, as all senders run as
// one user).
//
// Runs in a private mount namespace (needs root): vantreld's socket, lock
// file and semaphores are the benchmark's own.
#include <dlt/dlt.h>
#include <poll.h>
#include <posix/named_semaphore.h>
#include <posix/unique_fd.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vantrel/vantrel.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "test_support/dlt_daemon.h"
#include "test_support/forked_child.h"
#include "test_support/private_mounts.h"
#include "test_support/proc_stats.h"
#include "test_support/process.h"
#include "test_support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint32_t context_handle = 1;
constexpr const char* context_id = "BNCH";

std::string record_text(int n) { return "benchmark record " + std::to_string(n); }

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "vantreld_benchmark: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(2);
}

posix::Pipe make_pipe() {
    posix::Pipe pipe;
    if (!posix::MakePipe(pipe, O_CLOEXEC)) {
        fail("pipe");
    }
    return pipe;
}

void write_all(int fd, const void* data, std::size_t size) {
    if (write(fd, data, size) != static_cast<ssize_t>(size)) {
        fail("write to pipe");
    }
}

bool read_all(int fd, void* data, std::size_t size) {
    auto* bytes = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = read(fd, bytes, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// A group of sender processes that start together: each gets ready, waits
// for the start, sends, reports its sending time in seconds, and stays alive
// until it is released.
class Senders {
public:
    static constexpr std::chrono::seconds kEndTimeout{60};

    using Body = std::function<void(int index, const std::function<void()>& ready_and_wait,
                                    const std::function<void(double)>& report)>;

    Senders(int count, const Body& body)
        : m_ready(make_pipe()), m_go(make_pipe()), m_report(make_pipe()), m_release(make_pipe()) {
        for (int index = 0; index < count; ++index) {
            m_children.emplace_back([this, index, &body] {
                m_ready.read.reset();
                m_go.write.reset();
                m_report.read.reset();
                m_release.write.reset();
                auto ready_and_wait = [this] {
                    const char byte = 1;
                    write_all(m_ready.write.get(), &byte, 1);
                    char go;
                    read_all(m_go.read.get(), &go, 1);
                };
                auto report = [this](double seconds) {
                    write_all(m_report.write.get(), &seconds, sizeof seconds);
                    char released;
                    read_all(m_release.read.get(), &released, 1);
                };
                body(index, ready_and_wait, report);
                return 0;
            });
        }
        m_ready.write.reset();
        m_go.read.reset();
        m_report.write.reset();
        m_release.read.reset();
    }

    struct Timing {
        double started;  // realtime clock, seconds
        double longest;  // the longest sending time, seconds
    };

    // Waits until every sender is ready, starts them all, and returns when
    // they started and the longest sending time.
    Timing run() {
        for (std::size_t i = 0; i < m_children.size(); ++i) {
            char byte;
            if (!read_all(m_ready.read.get(), &byte, 1)) {
                fail("a sender did not get ready");
            }
        }
        const std::string go(m_children.size(), 'g');
        const double started =
            std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        write_all(m_go.write.get(), go.data(), go.size());
        double longest = 0;
        for (std::size_t i = 0; i < m_children.size(); ++i) {
            double seconds = 0;
            if (!read_all(m_report.read.get(), &seconds, sizeof seconds)) {
                fail("a sender did not report");
            }
            longest = std::max(longest, seconds);
        }
        return {started, longest};
    }

    // Lets the senders end and reaps them; one that has not ended after
    // kEndTimeout is killed.
    ~Senders() {
        m_release.write.reset();
        for (auto& child : m_children) {
            child.WaitForExit(kEndTimeout);
        }
    }

private:
    posix::Pipe m_ready;
    posix::Pipe m_go;
    posix::Pipe m_report;
    posix::Pipe m_release;
    std::vector<test_support::ForkedChild> m_children;
};

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Sends `count` records through a vantrel client: start, text, finish.
bool send_records(vantrel::Client& client, int count) {
    for (int n = 0; n < count; ++n) {
        const auto record = static_cast<std::uint32_t>(n + 1);
        if (!client.log_write_start_tmsp(context_handle, record, DLT_LOG_INFO, static_cast<std::uint32_t>(n)) ||
            !client.log_write_utf8_string(record, record_text(n)) || !client.log_write_finish(record)) {
            return false;
        }
    }
    return true;
}

struct Result {
    std::string name;
    long long sent = 0;
    double offered_per_second = 0;
    long long received = 0;
    // Received while the load lasted (up to 0.1 s after the last sender
    // finished), per second of that time.
    double received_per_second = 0;
    // When the last record arrived, in seconds after the load ended: libdlt
    // resends what it had to buffer only slowly.
    double last_after = 0;
    // Received per second from the start to the last record: the rate at
    // which the records went through, buffered ones included.
    double overall_per_second = 0;
    long long lost() const { return sent - received; }
    double lost_share() const { return sent == 0 ? 0 : static_cast<double>(lost()) / static_cast<double>(sent); }
};

// Waits until the DLT daemon's forwarded output stops growing.
void wait_until_quiet(const test_support::DltDaemon& dlt) {
    const std::string file = dlt.dir() + "/received.dlt";
    off_t last = -1;
    int still = 0;
    const auto deadline = Clock::now() + 60s;
    while (still < 5 && Clock::now() < deadline) {
        std::this_thread::sleep_for(200ms);
        struct stat info {};
        const off_t size = stat(file.c_str(), &info) == 0 ? info.st_size : 0;
        still = size == last ? still + 1 : 0;
        last = size;
    }
}

// Counts the benchmark records that the DLT daemon forwarded under the
// given application ids, how fast they came while the load lasted (up to
// 0.1 s after the last sender finished: from the start to the last record
// within that time), and when the last one came.
void count_received(const test_support::DltDaemon& dlt, const std::vector<std::string>& app_ids,
                    const Senders::Timing& timing, Result& result) {
    constexpr double latency = 0.1;
    const double load_end = timing.started + timing.longest;
    long long during = 0;
    double last_during = timing.started;
    double last = load_end;
    for (const auto& record : dlt.Records()) {
        if (std::find(app_ids.begin(), app_ids.end(), record.app_id) == app_ids.end() ||
            record.FirstString().rfind("benchmark record ", 0) != 0) {
            continue;
        }
        const double at = record.stored_seconds + record.stored_microseconds / 1e6;
        ++result.received;
        if (at <= load_end + latency) {
            ++during;
            last_during = std::max(last_during, at);
        }
        last = std::max(last, at);
    }
    const double span = last_during - timing.started;
    result.received_per_second = span > 0 ? static_cast<double>(during) / span : 0;
    result.last_after = last - load_end;
    const double whole = last - timing.started;
    result.overall_per_second = whole > 0 ? static_cast<double>(result.received) / whole : 0;
}

// The application ids of a scenario's senders: its letter and the sender's
// number (DLT ids have at most four characters).
std::vector<std::string> app_ids(char letter, int senders) {
    std::vector<std::string> ids;
    ids.reserve(static_cast<std::size_t>(std::max(senders, 0)));
    for (int i = 0; i < senders; ++i) {
        ids.push_back(std::string(1, letter) + std::to_string(i));
    }
    return ids;
}

// The first two CPUs that this process may run on (one when it has only
// one).
cpu_set_t two_cpus() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
        fail("sched_getaffinity");
    }
    cpu_set_t chosen;
    CPU_ZERO(&chosen);
    int taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) {
            CPU_SET(cpu, &chosen);
            ++taken;
        }
    }
    return chosen;
}

std::string describe(const cpu_set_t& cpus) {
    std::string text;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &cpus)) {
            text += (text.empty() ? "" : ",") + std::to_string(cpu);
        }
    }
    return text;
}

void pin(pid_t pid, const cpu_set_t& cpus) {
    if (sched_setaffinity(pid, sizeof cpus, &cpus) != 0) {
        fail("sched_setaffinity");
    }
}

// Two processes that keep the given CPUs busy at normal priority for as
// long as they live.
std::vector<test_support::ForkedChild> busy_loops(const cpu_set_t& cpus) {
    std::vector<test_support::ForkedChild> loops;
    for (int i = 0; i < 2; ++i) {
        loops.emplace_back([&cpus] {
            pin(0, cpus);
            for (volatile unsigned long spin = 0;; spin = spin + 1) {
            }
            return 0;
        });
    }
    return loops;
}

// T: the client library's packets through a sequenced-packet socket, read
// with poll and one receive per packet.
Result measure_transport(int records) {
    Result result{"T"};
    const std::string path = "/tmp/vantreld_benchmark.sock";
    unlink(path.c_str());
    const posix::UniqueFd listener(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    if (!listener || bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener.get(), 5) != 0) {
        fail("transport socket");
    }
    Senders sender(1, [&](int, const auto& ready_and_wait, const auto& report) {
        vantrel::Client client(path);
        if (!client.connect()) {
            fail("connect");
        }
        ready_and_wait();
        const auto start = Clock::now();
        send_records(client, records);
        const double seconds = seconds_since(start);
        client.close();
        report(seconds);
    });
    const posix::UniqueFd connection(accept(listener.get(), nullptr, nullptr));
    if (!connection) {
        fail("accept");
    }
    std::thread receiver([&] {
        std::vector<std::uint8_t> buffer(vantrel::max_message_length);
        pollfd entry{connection.get(), POLLIN | POLLRDNORM | POLLHUP, 0};
        Clock::time_point first{};
        for (;;) {
            if (poll(&entry, 1, -1) <= 0) {
                continue;
            }
            const ssize_t n = recv(connection.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n == 0) {
                break;
            }
            if (n > 0 && buffer[0] == static_cast<std::uint8_t>(vantrel::Message_type::log_write_finish)) {
                if (result.received == 0) {
                    first = Clock::now();
                }
                ++result.received;
            }
        }
        const double seconds = seconds_since(first);
        result.received_per_second = seconds > 0 ? static_cast<double>(result.received) / seconds : 0;
        result.overall_per_second = result.received_per_second;
    });
    const double seconds = sender.run().longest;
    receiver.join();
    result.sent = records;
    result.offered_per_second = records / seconds;
    unlink(path.c_str());
    return result;
}

// Runs one scenario: `senders` processes, each running `sender` with its
// application id, start together; then counts what the DLT daemon received.
using Sender = std::function<void(const std::string& app_id, const std::function<void()>& ready_and_wait,
                                  const std::function<void(double)>& report)>;
// `settle`, when given, runs once every sender has finished, before the
// wait for the DLT daemon to go quiet.
Result measure(const test_support::DltDaemon& dlt, const std::string& name, char letter, int senders, int records,
               const Sender& sender, const std::function<void()>& settle = {}) {
    Result result{name};
    const std::vector<std::string> ids = app_ids(letter, senders);
    Senders::Timing timing{};
    {
        Senders group(senders, [&](int index, const auto& ready_and_wait, const auto& report) {
            sender(ids[static_cast<std::size_t>(index)], ready_and_wait, report);
        });
        timing = group.run();
        result.sent = static_cast<long long>(senders) * records;
        result.offered_per_second = static_cast<double>(result.sent) / timing.longest;
        if (settle) {
            settle();
        }
        wait_until_quiet(dlt);
    }
    count_received(dlt, ids, timing, result);
    return result;
}

// D and D8: processes logging directly through libdlt.  With a rate, each
// sender keeps to its share of it instead of sending as fast as it can.
Result measure_direct(const test_support::DltDaemon& dlt, const std::string& name, char letter, int senders,
                      int records, double rate = 0) {
    return measure(
        dlt, name, letter, senders, records,
        [&](const std::string& id, const auto& ready_and_wait, const auto& report) {
            setenv("DLT_PIPE_DIR", dlt.dir().c_str(), 1);
            DltContext context{};
            dlt_register_app(id.c_str(), "benchmark sender");
            dlt_register_context(&context, context_id, "benchmark");
            ready_and_wait();
            const auto start = Clock::now();
            const double per_sender = rate / senders;
            for (int n = 0; n < records; ++n) {
                if (per_sender > 0 && n % 64 == 0) {
                    std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(
                                                              std::chrono::duration<double>(n / per_sender)));
                }
                DltContextData data;
                if (dlt_user_log_write_start(&context, &data, DLT_LOG_INFO) > 0) {
                    dlt_user_log_write_string(&data, record_text(n).c_str());
                    dlt_user_log_write_finish(&data);
                }
            }
            report(seconds_since(start));
            dlt_unregister_context(&context);
            dlt_unregister_app();
        });
}

// V1 to V128: vantrel clients through vantreld, once the daemon's children
// of the scenario before have ended.
// With `cpus`, each client runs on those CPUs only.  With
// `close_after_sending`, each client closes its connection as soon as it
// has sent its records (as a client that ends does), and the records are
// counted once the daemon's children have ended too.
Result measure_relay(const test_support::DltDaemon& dlt, const test_support::Process& daemon, const std::string& name,
                     char letter, int senders, int records, const cpu_set_t* cpus = nullptr,
                     bool close_after_sending = false) {
    const auto children_end = [&daemon](std::chrono::seconds limit) {
        const auto ended_by = Clock::now() + limit;
        while (!test_support::ChildrenOf(daemon.pid()).empty()) {
            if (Clock::now() > ended_by) {
                return false;
            }
            std::this_thread::sleep_for(10ms);
        }
        return true;
    };
    if (!children_end(60s)) {
        std::fprintf(stderr, "vantreld_benchmark: the children of the scenario before %s did not end\n", name.c_str());
        std::exit(2);
    }
    const auto settle = [&] {
        if (close_after_sending && !children_end(300s)) {
            std::fprintf(stderr, "vantreld_benchmark: the children of %s did not end within 300 s\n", name.c_str());
        }
    };
    return measure(
        dlt, name, letter, senders, records,
        [&](const std::string& id, const auto& ready_and_wait, const auto& report) {
            if (cpus != nullptr) {
                pin(0, *cpus);
            }
            vantrel::Client client;
            if (!client.connect() || !client.register_app(id, "benchmark sender") ||
                !client.register_context_ll_ts(context_handle, context_id, "benchmark", DLT_LOG_INFO)) {
                fail("vantrel client");
            }
            ready_and_wait();
            const auto start = Clock::now();
            send_records(client, records);
            const double seconds = seconds_since(start);
            if (close_after_sending) {
                client.close();
            }
            report(seconds);
        },
        settle);
}

void print(const Result& r) {
    std::printf("%-6s %8lld %11.0f %9lld %11.0f %8.1f %8.0f %8lld %6.1f%%\n", r.name.c_str(), r.sent,
                r.offered_per_second, r.received, r.received_per_second, r.last_after, r.overall_per_second, r.lost(),
                100.0 * r.lost_share());
}

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

}  // namespace

int main(int argc, char* argv[]) {
    int records = 20000;
    int dlt_nice = 0;
    bool only_busy = false;
    bool usage = false;
    for (int option; (option = getopt(argc, argv, "n:b")) != -1;) {
        if (option == 'n') {
            dlt_nice = std::atoi(optarg);
        } else if (option == 'b') {
            only_busy = true;
        } else {
            usage = true;
        }
    }
    if (optind < argc) {
        records = std::atoi(argv[optind]);
    }
    if (usage || records <= 0) {
        std::fprintf(stderr,
                     "usage: vantreld_benchmark [-n <nice value of the dlt-daemon>] [-b] [records per sender]\n");
        return 2;
    }
    test_support::EnterPrivateMounts();
    test_support::DltDaemon dlt;
    // A platform may run its DLT daemon at a higher priority than its
    // clients; -n shows what that changes.
    if (dlt_nice != 0 && setpriority(PRIO_PROCESS, static_cast<id_t>(dlt.daemon_pid()), dlt_nice) != 0) {
        fail("setpriority of the dlt-daemon");
    }
    std::printf("records per sender: %d, one dlt-daemon (%s), its nice value %d\n\n", records, dlt.dir().c_str(),
                dlt_nice);

    posix::NamedSemaphore::Create("/dltsystemdaemonstarted", 0600, 0).post();
    posix::NamedSemaphore::Create("/dltdaemonstarted", 0600, 0).post();
    // Every sender runs as the benchmark's user: V128 needs all 128 clients
    // of one user served at once.
    const std::string config = dlt.dir() + "/vantrel.json";
    test_support::WriteFile(config, R"({"maxClientsPerUser": 128})");
    test_support::Process daemon(VANTRELD_PATH, {{"-c", config}, {{"DLT_PIPE_DIR", dlt.dir()}}, "", ""});
    const auto ready_by = Clock::now() + 10s;
    while (posix::NamedSemaphore::OpenExisting("/vantreldaemonstarted").value() != 1) {
        if (Clock::now() > ready_by) {
            std::fprintf(stderr, "vantreld did not start:\n%s", daemon.Output().c_str());
            return 2;
        }
        std::this_thread::sleep_for(10ms);
    }
    // 128 clients on two busy CPUs, together with vantreld (whose children
    // inherit its CPUs) and the dlt-daemon, each closing its connection once
    // it has sent; application ids "Z0" ... "Z127".
    const cpu_set_t busy = two_cpus();
    const auto measure_busy = [&] {
        pin(dlt.daemon_pid(), busy);
        pin(daemon.pid(), busy);
        const auto loops = busy_loops(busy);
        return measure_relay(dlt, daemon, "V128b", 'Z', 128, std::max(1, records / 4), &busy, true);
    };
    const char* const header = "%-6s %8s %11s %9s %11s %8s %8s %8s %7s\n";
    if (only_busy) {
        const Result v128_busy = measure_busy();
        std::printf(header, "", "sent", "offered/s", "received", "received/s", "last", "all/s", "lost", "lost");
        print(v128_busy);
        std::printf("(V128b: on CPUs %s beside two busy loops)\n", describe(busy).c_str());
        std::printf("%s loses nothing: lost %lld, %s\n", v128_busy.name.c_str(), v128_busy.lost(),
                    verdict(v128_busy.lost() == 0));
        return 0;
    }

    const Result t = measure_transport(records);
    const Result d = measure_direct(dlt, "D", 'D', 1, records);
    const Result d8 = measure_direct(dlt, "D8", 'E', 8, records);
    const Result v1 = measure_relay(dlt, daemon, "V1", 'V', 1, records);
    const Result v8 = measure_relay(dlt, daemon, "V8", 'W', 8, records);
    // As many records as V8 in all; application ids "X0" ... "X31", "Y0" ... "Y127".
    const Result v32 = measure_relay(dlt, daemon, "V32", 'X', 32, std::max(1, records / 4));
    const Result v128 = measure_relay(dlt, daemon, "V128", 'Y', 128, std::max(1, records / 16));
    // Direct libdlt at the load that the eight relay clients offered.
    const Result d8_paced = measure_direct(dlt, "D8@V8", 'P', 8, records, v8.offered_per_second);
    const Result v128_busy = measure_busy();

    std::printf(header, "", "sent", "offered/s", "received", "received/s", "last", "all/s", "lost", "lost");
    for (const Result& r : {t, d, d8, v1, v8, v32, v128, d8_paced, v128_busy}) {
        print(r);
    }
    std::printf(
        "(received/s: received while the load lasted; last: the last record came this many seconds after it;\n"
        " all/s: received from the start to the last record; V128b: on CPUs %s beside two busy loops)\n",
        describe(busy).c_str());

    // The costs that the design cannot avoid: the socket transport (T) and
    // libdlt's own work per record in the sending process (D as offered).
    const double unavoidable = 1.0 / (1.0 / t.received_per_second + 1.0 / d.offered_per_second);
    // What one DLT daemon takes while eight processes flood it.
    const double accepted = d8.received_per_second;
    const double v1_target = 0.8 * unavoidable;
    const double v8_target = 0.8 * std::min(8.0 * v1.received_per_second, accepted);
    std::printf("\nV1 / T = %.2f, V1 / D = %.2f, V8 / V1 = %.2f, V8 / D8 = %.2f\n",
                v1.received_per_second / t.received_per_second, v1.received_per_second / d.offered_per_second,
                v8.received_per_second / v1.received_per_second, v8.received_per_second / d8.received_per_second);
    std::printf("V1 >= 0.8 x 1/(1/T + 1/D) = %.0f/s: %.0f/s, %s\n", v1_target, v1.received_per_second,
                verdict(v1.received_per_second >= v1_target));
    std::printf("V8 >= 0.8 x min(8 x V1, D8) = %.0f/s: %.0f/s, %s\n", v8_target, v8.received_per_second,
                verdict(v8.received_per_second >= v8_target));
    // A daemon child keeps a record while libdlt's buffer is full, so the
    // relay loses nothing whatever the DLT daemon takes.
    for (const Result& r : {v1, v8, v32, v128, v128_busy}) {
        std::printf("%s loses nothing: lost %lld, %s\n", r.name.c_str(), r.lost(), verdict(r.lost() == 0));
    }
    std::printf("V8 offered %.0f/s (%.0f/s the DLT daemon takes from D8); D8 paced to that load lost %.1f%%\n",
                v8.offered_per_second, accepted, 100.0 * d8_paced.lost_share());
    return 0;
}
