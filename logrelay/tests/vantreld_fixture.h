// The fixture of the tests that run vantreld as a process: each case runs in
// a mount namespace of its own (fresh /tmp, /var/run and /dev/shm), so the
// daemon's fixed socket, lock file and semaphores are the test's alone,
// against a private dlt-daemon; the clients use the vantrel client library.
// The test process is a child subreaper: daemon children whose parent has
// gone become its children, so that their exit statuses can be read and
// nothing outlives the test.
//
// Every suite that includes it names the program and the start-signal tool
// with VANTRELD_PATH and DLT_START_SIGNAL_PATH.
#pragma once

#include <poll.h>
#include <posix/named_semaphore.h>
#include <posix/unique_fd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vantrel/vantrel.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "logrelay/vantrel_daemon.h"
#include "test_support/dlt_daemon.h"
#include "test_support/notify_socket.h"
#include "test_support/private_mounts.h"
#include "test_support/proc_stats.h"
#include "test_support/process.h"
#include "test_support/unix_socket.h"
#include "test_support/wait.h"

namespace vantreld_test {

using namespace std::chrono_literals;
using test_support::ChildrenOf;
using test_support::CommandOf;
using test_support::Process;
using test_support::WaitUntil;

inline const std::string socket_path = std::string(vantrel::socket_directory) + vantrel::socket_file_name;
inline const std::string lock_path = std::string(vantrel::socket_directory) + vantrel::lock_file_name;
constexpr const char* dlt_daemon_started = "/dltdaemonstarted";
constexpr const char* dlt_system_daemon_started = "/dltsystemdaemonstarted";
constexpr const char* vantrel_daemon_started = "/vantreldaemonstarted";

inline int semaphore_value(const char* name) { return posix::NamedSemaphore::OpenExisting(name).value(); }
inline bool semaphore_exists(const char* name) { return posix::NamedSemaphore::OpenExisting(name).valid(); }
inline void post(const char* name) { ASSERT_TRUE(posix::NamedSemaphore::Create(name, 0600, 0).post()) << name; }

// What each thread of a process is doing, for a failure message.
inline std::string thread_states(pid_t pid) {
    std::string text;
    std::error_code ignored;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ignored)) {
        std::ifstream comm(task.path() / "comm");
        std::ifstream wchan(task.path() / "wchan");
        std::ifstream syscall(task.path() / "syscall");
        std::string name, waiting, call;
        std::getline(comm, name);
        std::getline(wchan, waiting);
        std::getline(syscall, call);
        text += "\n  " + task.path().filename().string() + " " + name + ": waits in " + waiting + ", system call " +
                call.substr(0, call.find(' '));
    }
    return text;
}

// In the ThreadSanitizer build a daemon child that ends in order can hang
// for good at exit, inside the sanitizer's runtime: while libdlt's exit
// handler joins its threads, the joining and the ending threads all wait for
// the sanitizer's thread registry lock, which no thread holds (seen rarely,
// on a loaded machine).  There the cases that wait for a child to end skip
// that wait; the plain and AddressSanitizer builds check it.
#if defined(__SANITIZE_THREAD__)
constexpr bool child_ends_are_reliable = false;
#else
constexpr bool child_ends_are_reliable = true;
#endif

// One client of the daemon: registers an application and one context and
// sends records whose one argument is the text "<application id> <n>".
class Log_client {
public:
    explicit Log_client(std::string app_id) : m_app_id(std::move(app_id)), m_client(socket_path) {}

    // Connects, waiting up to 10 s for the socket to accept.
    bool connect() {
        return WaitUntil([this] { return m_client.connect(); }, 10s, 20ms);
    }
    bool register_app() {
        return m_client.register_app(m_app_id, "test client") &&
               m_client.register_context_ll_ts(context, "TCTX", "test context", 4);
    }
    bool connect_and_register() { return connect() && register_app(); }
    bool send_records(int first, int count) {
        for (int n = first; n < first + count; ++n) {
            const auto record = static_cast<std::uint32_t>(n + 1);
            if (!m_client.log_write_start_tmsp(context, record, 4, static_cast<std::uint32_t>(n)) ||
                !m_client.log_write_utf8_string(record, m_app_id + " " + std::to_string(n)) ||
                !m_client.log_write_finish(record)) {
                return false;
            }
        }
        return true;
    }
    void close() { m_client.close(); }
    vantrel::Client& client() { return m_client; }
    const std::string& app_id() const { return m_app_id; }

    static constexpr std::uint32_t context = 1;

private:
    std::string m_app_id;
    vantrel::Client m_client;
};

// Opens `count` connections to the daemon into `connections`; returns how
// many it could open and, once the daemon has closed `refused` of them (each
// then reads as hung up) or 20 s have passed, how many the daemon closed.
struct Connections_held {
    int opened = 0;
    int refused = 0;
};
inline Connections_held hold_connections(int count, int refused, std::vector<posix::UniqueFd>& connections) {
    const sockaddr_un address = test_support::UnixAddress(socket_path);
    for (int i = 0; i < count; ++i) {
        posix::UniqueFd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
        if (!fd || connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            break;
        }
        connections.push_back(std::move(fd));
    }
    Connections_held held{static_cast<int>(connections.size()), 0};
    WaitUntil(
        [&] {
            std::vector<pollfd> entries;
            entries.reserve(connections.size());
            for (const posix::UniqueFd& fd : connections) {
                entries.push_back({fd.get(), 0, 0});
            }
            poll(entries.data(), entries.size(), 0);
            held.refused = static_cast<int>(std::count_if(
                entries.begin(), entries.end(), [](const pollfd& entry) { return (entry.revents & POLLHUP) != 0; }));
            return held.refused >= refused;
        },
        20s, 5ms);
    return held;
}

class Vantreld : public ::testing::Test {
protected:
    void SetUp() override {
        test_support::EnterPrivateMounts();
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        m_dlt = std::make_unique<test_support::DltDaemon>();
        m_notify = std::make_unique<test_support::NotifySocket>(m_dlt->dir() + "/notify");
    }

    void TearDown() override {
        // Sanitizer builds: the daemon and its children report on the
        // standard error that they share.
        for (const auto& program : m_programs) {
            for (const char* report : {"Sanitizer", "runtime error:"}) {
                EXPECT_FALSE(program->FindLine(report)) << program->Output();
            }
        }
        m_programs.clear();
        end_daemon_processes();
    }

    // Starts the program with the private DLT daemon's FIFO directory, the
    // test's service-manager socket and `env` in its environment.
    Process& start(const std::vector<std::string>& args, const char* path = VANTRELD_PATH,
                   std::vector<std::pair<std::string, std::string>> env = {}) {
        env.emplace_back("DLT_PIPE_DIR", m_dlt->dir());
        env.emplace_back("NOTIFY_SOCKET", m_notify->path());
        return launch(path, test_support::ProcessOptions{args, std::move(env), "", ""});
    }

    // Starts the program as another user (and that user's group), as its
    // service would run it.  Without a service manager to report to, its
    // readiness is the line "vantreld: ready".
    Process& start_as(uid_t user, const std::vector<std::string>& args) {
        test_support::ProcessOptions options{args, {{"DLT_PIPE_DIR", m_dlt->dir()}, {"NOTIFY_SOCKET", ""}}, "", ""};
        options.credentials = test_support::ProcessOptions::Credentials{user, user, {}};
        return launch(VANTRELD_PATH, std::move(options));
    }

    Process& launch(const char* path, test_support::ProcessOptions options) {
        m_programs.push_back(std::make_unique<Process>(path, std::move(options)));
        return *m_programs.back();
    }

    // Posts what the two DLT daemons post when they have started.
    static void signal_dlt_daemons() {
        post(dlt_system_daemon_started);
        post(dlt_daemon_started);
    }

    // Runs the start-signal tool (DLT_START_SIGNAL_PATH), which posts both
    // semaphores once the private dlt-daemon reads its FIFO; true when it
    // ended with status 0.
    bool run_start_signal() {
        Process& tool = start({dlt_system_daemon_started, dlt_daemon_started}, DLT_START_SIGNAL_PATH);
        const auto status = tool.WaitForExit(10s);
        const bool done = status && status->exited && status->code == 0;
        EXPECT_TRUE(done) << tool.Output();
        return done;
    }

    // The daemon has passed its handshake and accepts clients.
    static bool ready() {
        return WaitUntil([] { return semaphore_value(vantrel_daemon_started) == 1; }, 10s);
    }

    // Starts a daemon whose handshake passes at once.
    Process& start_ready(const std::vector<std::string>& args = {}) {
        signal_dlt_daemons();
        Process& daemon = start(args);
        EXPECT_TRUE(ready()) << daemon.Output();
        return daemon;
    }

    // Starts a daemon as the platform does: the start-signal tool first, so
    // that the handshake passes at once.  A "/vantreldaemonstarted" left by an
    // earlier daemon of the test is removed first.
    Process& start_after_start_signal(const std::vector<std::string>& args = {}) {
        posix::NamedSemaphore::unlink(vantrel_daemon_started);
        run_start_signal();
        Process& daemon = start(args);
        EXPECT_TRUE(ready()) << daemon.Output();
        return daemon;
    }

    // Kills (SIGKILL) the daemon and all its children at once, and reaps
    // them.
    static void kill_daemon(Process& daemon) {
        const std::vector<pid_t> children = ChildrenOf(daemon.pid());
        daemon.Signal(SIGKILL);
        for (const pid_t child : children) {
            kill(child, SIGKILL);
        }
        EXPECT_TRUE(daemon.WaitForExit(10s));
        end_daemon_processes();
    }

    // The numbers n of the records "<app id> <n>" that the DLT daemon
    // received under the application id, in the order received.
    std::vector<int> received(const std::string& app_id) const {
        std::vector<int> numbers;
        const std::string prefix = app_id + " ";
        for (const auto& record : m_dlt->Records()) {
            const std::string text = record.FirstString();
            if (record.app_id == app_id && text.rfind(prefix, 0) == 0) {
                numbers.push_back(std::stoi(text.substr(prefix.size())));
            }
        }
        return numbers;
    }

    // Waits until the DLT daemon holds `count` records of the application.
    bool arrived(const std::string& app_id, std::size_t count, std::chrono::milliseconds timeout = 10s) const {
        return WaitUntil([&] { return received(app_id).size() >= count; }, timeout, 20ms);
    }

    // Expects records 0 .. count-1 of the application, each exactly once.
    // When they are not, says which are missing, whether they still come
    // within another 10 s, and what the DLT daemon wrote.
    void expect_all(const std::string& app_id, int count) const {
        const auto wanted = static_cast<std::size_t>(count);
        EXPECT_TRUE(arrived(app_id, wanted)) << app_id;
        std::vector<int> numbers = received(app_id);
        std::sort(numbers.begin(), numbers.end());
        std::vector<int> expected(wanted);
        std::iota(expected.begin(), expected.end(), 0);
        if (numbers == expected) {
            return;
        }
        std::vector<int> missing;
        std::set_difference(expected.begin(), expected.end(), numbers.begin(), numbers.end(),
                            std::back_inserter(missing));
        const std::string which =
            missing.empty() ? ""
                            : " (" + std::to_string(missing.front()) + " to " + std::to_string(missing.back()) + ")";
        const bool late = arrived(app_id, wanted);
        ADD_FAILURE() << app_id << ": " << numbers.size() << " of " << count << " received, " << missing.size()
                      << " missing" << which
                      << (late ? "; they came within another 10 s" : "; still missing 10 s later") << "\nDLT daemon:\n"
                      << m_dlt->DaemonOutput();
    }

    // A new client connects, registers and logs a few records, and they all
    // arrive.
    void expect_served(const std::string& app_id) {
        Log_client client(app_id);
        ASSERT_TRUE(client.connect());
        ASSERT_TRUE(client.register_app());
        ASSERT_TRUE(client.send_records(0, 5));
        expect_all(app_id, 5);
    }

    // Ends every daemon process left (parents whose starter went, children
    // whose parent went) and reaps them.
    static void end_daemon_processes() {
        for (int round = 0; round < 100; ++round) {
            std::vector<pid_t> left;
            for (const pid_t child : ChildrenOf(getpid())) {
                if (CommandOf(child).rfind("vantreld", 0) == 0) {
                    left.push_back(child);
                }
            }
            if (left.empty()) {
                return;
            }
            for (const pid_t pid : left) {
                kill(pid, SIGKILL);
                int status = 0;
                waitpid(pid, &status, 0);
            }
        }
    }

    std::unique_ptr<test_support::DltDaemon> m_dlt;
    std::unique_ptr<test_support::NotifySocket> m_notify;
    std::vector<std::unique_ptr<Process>> m_programs;
};

}  // namespace vantreld_test
