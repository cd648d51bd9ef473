// A monitor in remote mode whose log daemon is hostile: it sends without
// pause (valid level changes, levels no client knows, random packets).  The
// monitor's checks and evaluation go on at their pace, its logging does not
// take a core, and a removed file is still reported within the bound of the
// evaluation rule.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "posix/unique_fd.h"
#include "test_support/proc_stats.h"
#include "test_support/process.h"
#include "test_support/temp_dir.h"
#include "test_support/unix_socket.h"
#include "test_support/wait.h"
#include "vantrel/wire.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Packet = std::vector<std::uint8_t>;

// A time of day in the form of the monitor's log lines (local time, to the
// microsecond).
std::string LocalTimeText(std::chrono::system_clock::time_point when) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count() % 1000000;
    std::tm local{};
    ::localtime_r(&seconds, &local);
    char text[64];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    std::snprintf(text + length, sizeof text - length, ".%06lld", static_cast<long long>(micros));
    return text;
}

enum class Flood { kValidLevels, kUnknownLevels, kRandomPackets };

// The daemon's report of a level for ara::log's default context.
Packet LevelChange(std::uint8_t level) {
    return {static_cast<std::uint8_t>(vantrel::Message_type::log_level_changed), level, 0xFF, 0xFF, 0xFF, 0xFF};
}

// A log daemon at `path` that floods the connection it accepts with packets
// of one kind, from a thread of its own that sends as fast as the connection
// takes them, and reads and drops what the client sends.
class HostileDaemon {
public:
    HostileDaemon(std::string path, Flood flood) : m_path(std::move(path)), m_flood(flood) {
        m_listener = test_support::ListenSeqpacket(m_path, 5);
        if (!m_listener) {
            throw std::runtime_error("cannot listen at " + m_path);
        }
        m_acceptor = std::thread([this] {
            posix::UniqueFd peer(::accept4(m_listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!peer) {
                return;
            }
            m_peer.store(peer.get());
            m_connected.store(true);
            std::thread reader([fd = peer.get()] {
                char drop[2048];
                while (::recv(fd, drop, sizeof drop, 0) > 0) {
                }
            });
            while (!m_stop.load()) {
                const Packet packet = Next();
                if (::send(peer.get(), packet.data(), packet.size(), MSG_NOSIGNAL) < 0) {
                    break;
                }
                m_sent.fetch_add(1);
            }
            m_connected.store(false);
            ::shutdown(peer.get(), SHUT_RDWR);
            reader.join();
        });
    }
    ~HostileDaemon() {
        // Ends the accept, the sending and the reading.
        m_stop.store(true);
        ::shutdown(m_listener.get(), SHUT_RDWR);
        const int peer = m_peer.load();
        if (peer >= 0) {
            ::shutdown(peer, SHUT_RDWR);
        }
        m_acceptor.join();
        ::unlink(m_path.c_str());
    }
    HostileDaemon(const HostileDaemon&) = delete;
    HostileDaemon& operator=(const HostileDaemon&) = delete;

    bool connected() const { return m_connected.load(); }
    std::uint64_t sent() const { return m_sent.load(); }

private:
    Packet Next() {
        switch (m_flood) {
            case Flood::kValidLevels:
                return LevelChange(4);  // info, the monitor's own level
            case Flood::kUnknownLevels:
                return LevelChange(static_cast<std::uint8_t>(7 + m_random() % 249));
            case Flood::kRandomPackets:
                break;
        }
        for (;;) {
            Packet packet(1 + m_random() % vantrel::max_message_length);
            for (auto& byte : packet) {
                byte = static_cast<std::uint8_t>(m_random());
            }
            // Not by chance a level change, which would set the level.
            if (packet.size() != 6 ||
                packet[0] != static_cast<std::uint8_t>(vantrel::Message_type::log_level_changed)) {
                return packet;
            }
        }
    }

    std::string m_path;
    Flood m_flood;
    std::minstd_rand m_random{12345};
    posix::UniqueFd m_listener;
    std::atomic<int> m_peer{-1};  // owned by the accepting thread
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_connected{false};
    std::atomic<std::uint64_t> m_sent{0};
    std::thread m_acceptor;
};

struct PeerCase {
    const char* name;
    Flood flood;
    bool invalid;  // what it sends is dropped as invalid
};

void PrintTo(const PeerCase& c, std::ostream* os) { *os << c.name; }

class HostileLogDaemon : public ::testing::TestWithParam<PeerCase> {};

TEST_P(HostileLogDaemon, NeitherSlowsTheChecksNorHoldsUpTheDetection) {
    constexpr int kRetry = 2;
    constexpr auto kInterval = 500ms;
    // The evaluation rule's bound, (R+2.5)·T, and room for a loaded machine.
    constexpr auto kBound = (2 * kRetry + 5) * kInterval / 2;
    constexpr auto kRoom = 1500ms;
    constexpr auto kWindow = 5s;

    test_support::TempDir dir("ara-log-hostile");
    HostileDaemon daemon(dir.File("vantrel.sock"), GetParam().flood);
    const std::string aliveFile = dir.File("alive");
    test_support::WriteFile(aliveFile, "");
    test_support::ProcessOptions options;
    options.args = {std::to_string(kRetry), std::to_string(kInterval.count())};
    options.env = {{"VANTREL_SOCKET", dir.File("vantrel.sock")},
                   {"TESTMONITOR_ALIVE_FILE", aliveFile},
                   test_support::TsanOptionsWithoutExitPause()};
    test_support::Process monitor(TESTMONITOR_PATH, options);
    ASSERT_TRUE(monitor.WaitForLine("Started monitoring.", 10s)) << monitor.Output();
    ASSERT_TRUE(test_support::WaitUntil([&] { return daemon.connected(); }, 10s)) << "the monitor did not connect";

    // A window of ten intervals under the flood: the evaluations go on at
    // their pace, and the monitor does not spend a core on the daemon.
    const std::size_t before = monitor.CountLines("API Check succeeded for test-container");
    const double cpuBefore = test_support::CpuSeconds(monitor.pid());
    std::this_thread::sleep_for(kWindow);
    const double cpu = test_support::CpuSeconds(monitor.pid()) - cpuBefore;
    const std::size_t checks = monitor.CountLines("API Check succeeded for test-container") - before;
    EXPECT_GE(checks, 6U) << "evaluations in " << kWindow.count() << " s; " << daemon.sent() << " packets sent";
    EXPECT_LT(cpu, 0.2 * std::chrono::duration<double>(kWindow).count())
        << "CPU seconds spent in " << kWindow.count() << " s";
    EXPECT_TRUE(daemon.connected()) << "the connection was given up";

    // The file goes: reported within the bound, status 0.
    ASSERT_EQ(std::remove(aliveFile.c_str()), 0);
    const auto removed = Clock::now();
    const auto removedAt = LocalTimeText(std::chrono::system_clock::now());
    const auto status = monitor.WaitForExit(std::chrono::duration_cast<std::chrono::milliseconds>(kBound + 10s));
    const auto latency = Clock::now() - removed;
    ASSERT_TRUE(status.has_value()) << "still running; " << daemon.sent() << " packets sent\n" << monitor.Output();
    EXPECT_TRUE(status->exited && status->code == 0) << test_support::Describe(*status);
    // On a miss, the monitor's own time-stamped lines tell whether it was late
    // to evaluate and exit, or the exit was late to be seen.
    EXPECT_LT(latency, kBound + kRoom) << std::chrono::duration_cast<std::chrono::milliseconds>(latency).count()
                                       << " ms after the removal at " << removedAt << "; " << daemon.sent()
                                       << " packets sent; the monitor wrote:\n"
                                       << monitor.Output();
    EXPECT_TRUE(monitor.FindLine("Process test-container: exit.").has_value()) << monitor.Output();
    EXPECT_EQ(monitor.CountLines("Invalid message from the log daemon dropped"), GetParam().invalid ? 1U : 0U);
}

INSTANTIATE_TEST_SUITE_P(Floods, HostileLogDaemon,
                         ::testing::Values(PeerCase{"ValidLevelChanges", Flood::kValidLevels, false},
                                           PeerCase{"UnknownLevels", Flood::kUnknownLevels, true},
                                           PeerCase{"RandomPackets", Flood::kRandomPackets, true}),
                         [](const ::testing::TestParamInfo<PeerCase>& test) { return test.param.name; });

}  // namespace
