// comrouterd as its peers and its operator see it: a real daemon in a
// temporary directory, raw sockets that behave as no runtime would, and the
// daemon's process seen through /proc.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "posix/unique_fd.h"
#include "protocol.h"
#include "test_support/forked_child.h"
#include "test_support/proc_stats.h"
#include "test_support/process.h"
#include "test_support/temp_dir.h"
#include "test_support/unix_socket.h"
#include "test_support/wait.h"

namespace {

using namespace std::chrono_literals;
namespace protocol = zn::com::protocol;
using Environment = std::vector<std::pair<std::string, std::string>>;

constexpr auto kBound = 10s;

std::unique_ptr<test_support::Process> start_daemon(const std::string& socket_path, const Environment& env = {}) {
    test_support::ProcessOptions options;
    options.args = {"-s", socket_path};
    options.env = env;
    auto daemon = std::make_unique<test_support::Process>(COMROUTERD_PATH, options);
    EXPECT_TRUE(daemon->WaitForLine("comrouterd ready", kBound)) << daemon->Output();
    return daemon;
}

// A connection to the daemon that sends and reads packets as the test says.
class Raw_client {
public:
    explicit Raw_client(const std::string& path) : m_fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0)) {
        const sockaddr_un address = test_support::UnixAddress(path);
        m_connected = ::connect(m_fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
        timeval timeout{5, 0};
        ::setsockopt(m_fd.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
    }

    bool connected() const { return m_connected; }
    int fd() const { return m_fd.get(); }

    // False once the daemon has closed the connection (or after 5 s).
    bool send(const protocol::Packet& packet) {
        return ::send(m_fd.get(), packet.data(), packet.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(packet.size());
    }
    template <typename Record>
    bool send_record(const Record& record) {
        return send(protocol::encode(record));
    }

    // The next packet; nothing when none comes in time or the connection
    // is closed.
    std::optional<protocol::Packet> receive(std::chrono::milliseconds timeout = kBound) {
        pollfd fds{m_fd.get(), POLLIN, 0};
        if (::poll(&fds, 1, static_cast<int>(timeout.count())) <= 0) {
            return std::nullopt;
        }
        protocol::Packet packet(protocol::kMaxPacket);
        const ssize_t n = ::recv(m_fd.get(), packet.data(), packet.size(), MSG_DONTWAIT);
        if (n <= 0) {
            return std::nullopt;
        }
        packet.resize(static_cast<std::size_t>(n));
        return packet;
    }

    // The next packet of the record's type; others are skipped.
    template <typename Record>
    std::optional<Record> receive_record(std::chrono::milliseconds timeout = kBound) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            auto packet = receive(std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now() + 1ms));
            if (!packet) {
                return std::nullopt;
            }
            if (protocol::message_type(packet->data(), packet->size()) == Record::type) {
                return protocol::decode<Record>(packet->data(), packet->size());
            }
        }
        return std::nullopt;
    }

    // True once the daemon has closed the connection; packets before that
    // are skipped.
    bool closed_by_daemon(std::chrono::milliseconds timeout = kBound) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::vector<std::uint8_t> buffer(protocol::kMaxPacket);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd fds{m_fd.get(), POLLIN, 0};
            if (::poll(&fds, 1, 50) <= 0) {
                continue;
            }
            const ssize_t n = ::recv(m_fd.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                return true;
            }
        }
        return false;
    }

    // Says hello and waits until the daemon has taken everything sent
    // before: true when the daemon answers.
    bool round_trip() {
        static std::uint64_t next = 1000;
        const std::uint64_t request = ++next;
        if (!send_record(protocol::Find{request, "none", "*"})) {
            return false;
        }
        auto result = receive_record<protocol::Find_result>();
        return result && result->request == request;
    }

private:
    posix::UniqueFd m_fd;
    bool m_connected = false;
};

// ----------------------------------------------------------------- identity

TEST(ComrouterdPeers, AProviderIdHeldByALiveConnectionCannotBeClaimedByAnother) {
    test_support::TempDir directory("comrouterd_peers");
    const std::string path = directory.file("router.sock");
    auto daemon = start_daemon(path);
    const std::uint64_t provider = 77;
    const protocol::Subscription_key key{provider, "calc", "a", 0};
    Raw_client owner(path);
    ASSERT_TRUE(owner.send_record(protocol::Hello{provider, 1}));
    ASSERT_TRUE(owner.send_record(protocol::Offer{"calc", "a"}));
    Raw_client subscriber(path);
    ASSERT_TRUE(subscriber.send_record(protocol::Hello{78, 1}));
    ASSERT_TRUE(subscriber.send_record(protocol::Subscribe{key}));
    ASSERT_TRUE(subscriber.round_trip());

    {
        Raw_client impostor(path);
        ASSERT_TRUE(impostor.send_record(protocol::Hello{provider, 1}));
        impostor.send_record(protocol::Offer{"calc", "a"});
        impostor.send_record(protocol::Notify{"calc", "a", 0, {0, 0, 0, 99}});
        EXPECT_TRUE(impostor.closed_by_daemon());
    }
    ASSERT_TRUE(owner.send_record(protocol::Notify{"calc", "a", 0, {0, 0, 0, 1}}));
    const auto event = subscriber.receive_record<protocol::Event>();
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->payload, (protocol::Bytes{0, 0, 0, 1}));

    // The impostor's end took nothing of the owner's: no notice that the
    // provider is gone, and calls still reach it.
    ASSERT_TRUE(subscriber.send_record(protocol::Call{5, provider, "calc", "a", 1, {}}));
    const auto request = owner.receive_record<protocol::Request>();
    ASSERT_TRUE(request.has_value());
    ASSERT_TRUE(owner.send_record(protocol::Reply{request->tag, zn::com::detail::Status::ok, {}}));
    const auto packet = subscriber.receive();
    ASSERT_TRUE(packet.has_value());
    EXPECT_EQ(protocol::message_type(packet->data(), packet->size()), protocol::Message::result);
    EXPECT_TRUE(daemon->WaitForLine("is held by", kBound)) << daemon->Output();
}

TEST(ComrouterdPeers, TheSocketIsForOwnerAndGroupAndOtherUsersAreTurnedAway) {
    test_support::TempDir directory("comrouterd_peers");
    const std::string path = directory.file("router.sock");
    const mode_t umask = ::umask(0);  // the daemon's mode must not depend on it
    auto daemon = start_daemon(path);
    ::umask(umask);
    struct stat status {};
    ASSERT_EQ(::lstat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0660u);

    // Even where the file system lets another user in, its credentials are
    // checked.
    ASSERT_EQ(::chmod(directory.path().c_str(), 0711), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    test_support::ForkedChild other_user([&] {
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
            return 10;
        }
        Raw_client stranger(path);
        if (!stranger.connected()) {
            return 11;
        }
        stranger.send_record(protocol::Hello{90, 1});
        stranger.send_record(protocol::Find{1, "calc", "*"});
        return stranger.receive().has_value() ? 1 : 0;
    });
    const auto ended = other_user.Wait(2 * kBound);
    ASSERT_TRUE(ended.has_value());
    ASSERT_TRUE(ended->exited) << *ended;
    EXPECT_EQ(ended->code, 0) << "1: served, 10: no other user, 11: no connection";
    EXPECT_TRUE(daemon->WaitForLine("not allowed", kBound)) << daemon->Output();

    Raw_client own(path);
    ASSERT_TRUE(own.send_record(protocol::Hello{91, 1}));
    EXPECT_TRUE(own.round_trip());
}

// ----------------------------------------------------------- bounded memory

TEST(ComrouterdPeers, AProcessThatReadsNothingIsDroppedAtItsByteBound) {
    test_support::TempDir directory("comrouterd_peers");
    const std::string path = directory.file("router.sock");
    auto daemon = start_daemon(path);
    const long before = test_support::StatusValue(daemon->pid(), "VmRSS");
    ASSERT_GT(before, 0);

    // Every find of the big instance is answered with 60 kB that the
    // process never reads.
    Raw_client hog(path);
    ASSERT_TRUE(hog.send_record(protocol::Hello{7, 1}));
    const std::string big(60000, 'x');
    ASSERT_TRUE(hog.send_record(protocol::Offer{"calc", big}));
    int sent = 0;
    while (sent < 20000 && hog.send_record(protocol::Find{static_cast<std::uint64_t>(sent), "calc", big})) {
        ++sent;
    }
    EXPECT_LT(sent, 1000);
    EXPECT_TRUE(hog.closed_by_daemon());

    Raw_client other(path);
    ASSERT_TRUE(other.send_record(protocol::Hello{8, 1}));
    EXPECT_TRUE(other.round_trip());
    EXPECT_LT(test_support::StatusValue(daemon->pid(), "VmHWM") - before, 64 * 1024) << "kB";
    EXPECT_LT(test_support::StatusValue(daemon->pid(), "VmRSS") - before, 32 * 1024) << "kB";
    EXPECT_TRUE(daemon->WaitForLine("does not read", kBound));
    EXPECT_EQ(daemon->CountLines("does not read"), 1u) << daemon->Output();
}

// ---------------------------------------------------------- descriptor limit

TEST(ComrouterdPeers, AtTheDescriptorLimitConnectionsWaitWithoutBusyPollingUntilDescriptorsAreFree) {
    test_support::TempDir directory("comrouterd_peers");
    const std::string path = directory.file("router.sock");
    auto daemon = start_daemon(path);
    const auto descriptors = static_cast<rlim_t>(test_support::OpenDescriptors(daemon->pid()));
    // One answer before the limit: in the sanitizer builds the first check
    // of a call through the daemon's outbox needs a pipe of the sanitizer's
    // own, which it cannot get at the limit (and then reports a bad object).
    {
        Raw_client early(path);
        ASSERT_TRUE(early.send_record(protocol::Hello{99, 1}));
        ASSERT_TRUE(early.round_trip());
    }
    ASSERT_TRUE(test_support::WaitUntil(
        [&] { return static_cast<rlim_t>(test_support::OpenDescriptors(daemon->pid())) == descriptors; }, kBound));
    const rlimit limit{descriptors + 2, descriptors + 2};
    ASSERT_EQ(::prlimit(daemon->pid(), RLIMIT_NOFILE, &limit, nullptr), 0);

    std::vector<std::unique_ptr<Raw_client>> clients;
    for (std::uint64_t i = 1; i <= 6; ++i) {
        clients.push_back(std::make_unique<Raw_client>(path));
        ASSERT_TRUE(clients.back()->connected());
        ASSERT_TRUE(clients.back()->send_record(protocol::Hello{i, 1}));
    }
    EXPECT_TRUE(clients.front()->round_trip()) << daemon->Output();
    ASSERT_TRUE(daemon->WaitForLine("Too many open files", kBound)) << daemon->Output();
    const double before = test_support::CpuSeconds(daemon->pid());
    std::this_thread::sleep_for(1s);
    EXPECT_LT(test_support::CpuSeconds(daemon->pid()) - before, 0.3);
    EXPECT_EQ(daemon->CountLines("Too many open files"), 1u) << daemon->Output();

    clients.erase(clients.begin(), clients.end() - 1);
    EXPECT_TRUE(clients.back()->round_trip()) << daemon->Output();
}

// ------------------------------------------------------------------- offers

TEST(ComrouterdPeers, ManyOffersOfOneConnectionStayCheapAndOthersAreServedMeanwhile) {
    test_support::TempDir directory("comrouterd_peers");
    const std::string path = directory.file("router.sock");
    auto daemon = start_daemon(path);
    Raw_client other(path);
    ASSERT_TRUE(other.send_record(protocol::Hello{12, 1}));
    ASSERT_TRUE(other.send_record(protocol::Offer{"calc", "mine"}));
    ASSERT_TRUE(other.round_trip());

    const double before = test_support::CpuSeconds(daemon->pid());
    Raw_client flood(path);
    ASSERT_TRUE(flood.send_record(protocol::Hello{11, 1}));
    // Each refused offer is answered: the flood reads as it goes.
    std::atomic<bool> flooding{true};
    std::atomic<std::size_t> refusals{0};
    std::thread reader([&] {
        protocol::Packet packet(protocol::kMaxPacket);
        while (flooding) {
            pollfd fds{flood.fd(), POLLIN, 0};
            if (::poll(&fds, 1, 50) <= 0) {
                continue;
            }
            ssize_t n;
            while ((n = ::recv(flood.fd(), packet.data(), packet.size(), MSG_DONTWAIT)) > 0) {
                if (protocol::message_type(packet.data(), static_cast<std::size_t>(n)) ==
                    protocol::Message::offer_refused) {
                    ++refusals;
                }
            }
        }
    });
    for (int i = 0; i < 60000; ++i) {
        if (!flood.send_record(protocol::Offer{"calc", "instance" + std::to_string(i)})) {
            ADD_FAILURE() << "offer " << i << ": " << std::strerror(errno) << "\n" << daemon->Output();
            break;
        }
    }
    const auto asked = std::chrono::steady_clock::now();
    const bool sent = other.send_record(protocol::Find{1, "calc", "mine"});
    const auto found = other.receive_record<protocol::Find_result>();
    const auto answered = std::chrono::steady_clock::now();
    // Every offer beyond the limit has been answered.
    EXPECT_TRUE(test_support::WaitUntil([&] { return refusals.load() == 60000 - 256; }, kBound)) << refusals.load();
    flooding = false;
    reader.join();
    ASSERT_TRUE(sent);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->offers.size(), 1u);
    EXPECT_LT(answered - asked, 3s);
    EXPECT_TRUE(flood.round_trip());
    // Some 0.5 s in the plain build: a packet in and an answer out per
    // refused offer; the bound leaves room for the sanitizer builds on a
    // loaded machine.
    EXPECT_LT(test_support::CpuSeconds(daemon->pid()) - before, 5.0);
    EXPECT_TRUE(daemon->WaitForLine("refused: 256 per connection", kBound)) << daemon->Output();
    EXPECT_FALSE(daemon->FindLine("does not read")) << daemon->Output();
}

// ---------------------------------------------------------------- log lines

TEST(ComrouterdPeers, RepeatedWarningsAboutAConnectionAreCountedAndLongNamesAreCut) {
    test_support::TempDir directory("comrouterd_peers");
    const std::string path = directory.file("router.sock");
    auto daemon = start_daemon(path, {{"ARA_LOG_LEVEL", "debug"}});
    {
        Raw_client noisy(path);
        ASSERT_TRUE(noisy.send_record(protocol::Hello{9, 1}));
        const protocol::Packet junk{0x63};
        for (int i = 0; i < 20000; ++i) {
            ASSERT_TRUE(noisy.send(junk));
        }
        ASSERT_TRUE(noisy.send_record(protocol::Offer{"calc", std::string(60000, 'y')}));
        ASSERT_TRUE(noisy.round_trip());
    }
    ASSERT_TRUE(daemon->WaitForLine("disconnected", kBound)) << daemon->Output();
    EXPECT_LE(daemon->CountLines("unknown packet type"), 2u);
    EXPECT_TRUE(daemon->FindLine("warnings not shown")) << daemon->Output();
    EXPECT_TRUE(daemon->FindLine(std::string(128, 'y') + "... (60000 bytes)")) << daemon->Output();
    for (const auto& line : daemon->Lines()) {
        EXPECT_LT(line.size(), 400u) << line.substr(0, 200);
    }
}

// ------------------------------------------------------------------ the path

TEST(ComrouterdSocketPath, ReplacesNothingButASocketAndRemovesOnlyTheSocketItMade) {
    test_support::TempDir directory("comrouterd_path");
    const std::string path = directory.file("router.sock");
    test_support::WriteFile(path, "not a socket");
    {
        test_support::Process refused(COMROUTERD_PATH, test_support::ProcessOptions{{"-s", path}, {}, "", ""});
        const auto status = refused.WaitForExit(kBound);
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(status->exited);
        EXPECT_EQ(status->code, 1);
        EXPECT_TRUE(refused.FindLine("is not a socket")) << refused.Output();
    }
    EXPECT_EQ(test_support::ReadFile(path), "not a socket");
    ASSERT_EQ(::unlink(path.c_str()), 0);

    // A second daemon takes the path over after the first one's socket was
    // removed; the first one ending leaves the second one's socket alone.
    auto first = start_daemon(path);
    ASSERT_EQ(::unlink(path.c_str()), 0);
    auto second = start_daemon(path);
    ASSERT_TRUE(first->Signal(SIGTERM));
    const auto status = first->WaitForExit(kBound);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 0);
    Raw_client client(path);
    EXPECT_TRUE(client.connected());
    EXPECT_TRUE(client.send_record(protocol::Hello{1, 1}));
    EXPECT_TRUE(client.round_trip());

    ASSERT_TRUE(second->Signal(SIGTERM));
    ASSERT_TRUE(second->WaitForExit(kBound).has_value());
    EXPECT_NE(::access(path.c_str(), F_OK), 0);
}

}  // namespace
