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

#include <chrono>
#include <cstdio>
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
#include "test_support/notify_socket.h"
#include "test_support/proc_stats.h"
#include "test_support/process.h"
#include "test_support/raw_com_client.h"
#include "test_support/temp_dir.h"
#include "test_support/unix_socket.h"
#include "test_support/wait.h"

namespace {

using namespace std::chrono_literals;
namespace protocol = zn::com::protocol;
using Environment = std::vector<std::pair<std::string, std::string>>;

constexpr auto kBound = 10s;

std::unique_ptr<test_support::Process> start_daemon(const std::string& socket_path, const Environment& env = {},
                                                    const std::vector<std::string>& args = {}) {
    test_support::ProcessOptions options;
    options.args = {"-s", socket_path};
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.env = env;
    auto daemon = std::make_unique<test_support::Process>(COMROUTERD_PATH, options);
    EXPECT_TRUE(daemon->WaitForLine("comrouterd ready", kBound)) << daemon->Output();
    return daemon;
}

using test_support::Raw_client;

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
        // Told why, and nothing else.
        const auto refusal = stranger.receive();
        if (!refusal || protocol::message_type(refusal->data(), refusal->size()) != protocol::Message::refused) {
            return refusal ? 1 : 12;
        }
        const std::string reason = protocol::decode<protocol::Refused>(refusal->data(), refusal->size()).reason;
        if (reason != "user 65534 (group 65534) is not allowed to connect") {
            return 13;
        }
        return stranger.receive().has_value() ? 1 : 0;
    });
    const auto ended = other_user.Wait(2 * kBound);
    ASSERT_TRUE(ended.has_value());
    ASSERT_TRUE(ended->exited) << *ended;
    EXPECT_EQ(ended->code, 0) << "1: served, 10: no other user, 11: no connection, 12: no refusal, 13: no reason";
    EXPECT_TRUE(daemon->WaitForLine("not allowed", kBound)) << daemon->Output();

    Raw_client own(path);
    ASSERT_TRUE(own.send_record(protocol::Hello{91, 1}));
    EXPECT_TRUE(own.round_trip());
}

// In a forked child: runs as another user that keeps the primary group 0,
// the daemon's group in the tests.
bool become_other_user(uid_t user = 65534) { return ::setgroups(0, nullptr) == 0 && ::setuid(user) == 0; }

std::uint64_t provider_of_other_user(std::uint32_t n, uid_t user = 65534) { return (std::uint64_t{user} << 32) | n; }

TEST(ComrouterdPolicy, AUserOffersWhatThePolicyFileGrantsItAndNothingElse) {
    test_support::TempDir directory("comrouterd_peers");
    ASSERT_EQ(::chmod(directory.path().c_str(), 0711), 0);
    const std::string path = directory.file("router.sock");
    const std::string policy = directory.file("policy.json");
    test_support::WriteFile(policy, R"({"offer": {"calc": ["nobody"], "shared": ["bin"]}})");
    auto daemon = start_daemon(path, {}, {"-p", policy});
    EXPECT_TRUE(daemon->FindLine("comrouterd: policy " + policy)) << daemon->Output();

    test_support::ForkOptions capture;
    capture.capture_output = true;
    test_support::ForkedChild other_user(
        [&] {
            if (!become_other_user()) {
                return 10;
            }
            Raw_client provider(path);
            provider.send_record(protocol::Hello{provider_of_other_user(1), 1});
            for (int i = 0; i < 3; ++i) {
                provider.send_record(protocol::Offer{"calc", "a"});
                provider.send_record(protocol::Offer{"shared", "a"});
                provider.send_record(protocol::Offer{"unnamed", "a"});
            }
            if (!provider.round_trip()) {
                return 11;
            }
            std::printf("offered\n");
            std::fflush(stdout);
            provider.closed_by_daemon(6 * kBound);  // holds its offers until the test ends
            return 0;
        },
        capture);
    ASSERT_TRUE(
        test_support::WaitUntil([&] { return other_user.Output().find("offered") != std::string::npos; }, kBound))
        << other_user.Output() << daemon->Output();

    Raw_client finder(path);
    ASSERT_TRUE(finder.send_record(protocol::Hello{5, 1}));
    const std::pair<const char*, std::size_t> kOffered[] = {{"calc", 1}, {"shared", 0}, {"unnamed", 0}};
    for (const auto& offered : kOffered) {
        ASSERT_TRUE(finder.send_record(protocol::Find{9, offered.first, "*"}));
        const auto found = finder.receive_record<protocol::Find_result>();
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(found->offers.size(), offered.second) << offered.first;
    }
    // Each refusal once, however often the offer came.
    EXPECT_EQ(daemon->CountLines("may not offer"), 2u) << daemon->Output();
    EXPECT_EQ(daemon->CountLines("offer of shared a refused: user 65534 may not offer it"), 1u) << daemon->Output();
}

TEST(ComrouterdPolicy, APolicyFileThatCannotBeTakenEndsTheDaemon) {
    test_support::TempDir directory("comrouterd_peers");
    const std::string path = directory.file("router.sock");
    const std::string policy = directory.file("policy.json");
    const std::pair<const char*, const char*> kFiles[] = {
        {nullptr, "cannot be read"},
        {"{\"offer\": ", "not JSON"},
        {"{\"offers\": {}}", "expected"},
    };
    for (const auto& file : kFiles) {
        if (file.first != nullptr) {
            test_support::WriteFile(policy, file.first);
        }
        test_support::ProcessOptions options;
        options.args = {"-s", path, "-p", policy};
        test_support::Process daemon(COMROUTERD_PATH, options);
        const auto status = daemon.WaitForExit(kBound);
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(status->exited && status->code == 1) << test_support::Describe(*status);
        EXPECT_TRUE(daemon.FindLine("comrouterd: policy " + policy + ": " + file.second)) << daemon.Output();
        EXPECT_NE(::access(path.c_str(), F_OK), 0);
    }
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

// Connections that never read, of one user or of several: together they hold
// no more than the bound of a user, or of all.
struct Hogs {
    const char* name;
    std::vector<uid_t> users;
    int connections;    // per user
    const char* bound;  // the line of the daemon when one of them is closed for it
};

void PrintTo(const Hogs& hogs, std::ostream* out) { *out << hogs.name; }

class ComrouterdBounds : public ::testing::TestWithParam<Hogs> {};

TEST_P(ComrouterdBounds, ConnectionsThatNeverReadHoldNoMoreThanTheBoundOfTheirUserAndOfAll) {
    const Hogs& hogs = GetParam();
    test_support::TempDir directory("comrouterd_peers");
    ASSERT_EQ(::chmod(directory.path().c_str(), 0711), 0);
    const std::string path = directory.file("router.sock");
    auto daemon = start_daemon(path, {test_support::AsanOptionsForMemoryFigures()});
    const long before = test_support::StatusValue(daemon->pid(), "VmRSS");
    Raw_client provider(path);
    ASSERT_TRUE(provider.send_record(protocol::Hello{7, 1}));
    const std::string big(60000, 'x');
    ASSERT_TRUE(provider.send_record(protocol::Offer{"calc", big}));
    ASSERT_TRUE(provider.round_trip());

    // Each asks for the big instance until the daemon has closed every one
    // of its connections.
    std::vector<test_support::ForkedChild> users;
    for (const uid_t user : hogs.users) {
        users.emplace_back([&, user] {
            if (!become_other_user(user)) {
                return 10;
            }
            std::vector<std::unique_ptr<Raw_client>> hogs_of_user;
            for (int i = 0; i < hogs.connections; ++i) {
                hogs_of_user.push_back(std::make_unique<Raw_client>(path));
                hogs_of_user.back()->send_record(
                    protocol::Hello{provider_of_other_user(static_cast<std::uint32_t>(i + 1), user), 1});
            }
            const protocol::Packet find = protocol::encode(protocol::Find{1, "calc", big});
            for (bool open = true; open;) {
                open = false;
                for (auto& hog : hogs_of_user) {
                    if (hog && ::send(hog->fd(), find.data(), find.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0 &&
                        errno != EAGAIN) {
                        hog.reset();
                    }
                    open = open || hog != nullptr;
                }
                ::usleep(200);
            }
            return 0;
        });
    }
    for (auto& user : users) {
        const auto ended = user.Wait(6 * kBound);
        ASSERT_TRUE(ended.has_value()) << daemon->Output();
        EXPECT_TRUE(ended->exited && ended->code == 0) << *ended;
    }
    EXPECT_TRUE(provider.round_trip());
    EXPECT_TRUE(daemon->FindLine(hogs.bound)) << daemon->Output();
    // What they held is given back (but for the chunks kept for reuse, and
    // what a sanitizer keeps for itself).
    EXPECT_TRUE(test_support::WaitUntil(
        [&] { return test_support::StatusValue(daemon->pid(), "VmRSS") - before < 24 * 1024; }, kBound))
        << test_support::StatusValue(daemon->pid(), "VmRSS") - before << " kB";
}

const Hogs kHogs[] = {
    {"OneUser", {65534}, 8, "the most of user 65534, whose connections may hold 16777216"},
    {"SixUsers", {65534, 65533, 65532, 65531, 65530, 65529}, 5, "the most of all, which may hold 67108864"},
};

INSTANTIATE_TEST_SUITE_P(Peers, ComrouterdBounds, ::testing::ValuesIn(kHogs),
                         [](const ::testing::TestParamInfo<Hogs>& test) { return std::string(test.param.name); });

TEST(ComrouterdPeers, OneUserHasAtMostItsShareOfConnectionsAndOthersStillConnect) {
    test_support::TempDir directory("comrouterd_peers");
    ASSERT_EQ(::chmod(directory.path().c_str(), 0711), 0);
    const std::string path = directory.file("router.sock");
    auto daemon = start_daemon(path);
    test_support::ForkOptions capture;
    capture.capture_output = true;
    test_support::ForkedChild other_user(
        [&] {
            if (!become_other_user()) {
                return 10;
            }
            std::vector<std::unique_ptr<Raw_client>> clients;
            int served = 0;
            int refused = 0;
            for (std::uint32_t i = 1; i <= 70; ++i) {
                clients.push_back(std::make_unique<Raw_client>(path));
                clients.back()->send_record(protocol::Hello{provider_of_other_user(i), 1});
                if (clients.back()->round_trip()) {
                    ++served;
                    continue;
                }
                Raw_client again(path);  // told why
                again.send_record(protocol::Hello{provider_of_other_user(1000 + i), 1});
                const auto packet = again.receive();
                if (packet && protocol::message_type(packet->data(), packet->size()) == protocol::Message::refused &&
                    protocol::decode<protocol::Refused>(packet->data(), packet->size()).reason ==
                        "user 65534 has 64 connections, the most one user may have") {
                    ++refused;
                }
            }
            std::printf("served %d refused %d\n", served, refused);
            std::fflush(stdout);
            clients.back()->closed_by_daemon(6 * kBound);  // holds its connections until the test ends
            return 0;
        },
        capture);
    ASSERT_TRUE(
        test_support::WaitUntil([&] { return other_user.Output().find("served") != std::string::npos; }, 3 * kBound))
        << other_user.Output();
    EXPECT_NE(other_user.Output().find("served 64 refused 6"), std::string::npos) << other_user.Output();
    Raw_client root(path);
    ASSERT_TRUE(root.send_record(protocol::Hello{1, 1}));
    EXPECT_TRUE(root.round_trip());
    EXPECT_TRUE(daemon->FindLine("refused: its user has 64 connections")) << daemon->Output();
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
    for (int i = 0; i < 60000; ++i) {
        ASSERT_TRUE(flood.send_record(protocol::Offer{"calc", "instance" + std::to_string(i)}));
    }
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(other.send_record(protocol::Find{1, "calc", "mine"}));
    const auto found = other.receive_record<protocol::Find_result>();
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->offers.size(), 1u);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);
    EXPECT_TRUE(flood.round_trip());
    EXPECT_LT(test_support::CpuSeconds(daemon->pid()) - before, 3.0);
    EXPECT_TRUE(daemon->WaitForLine("refused: 256 per connection", kBound)) << daemon->Output();
}

// ---------------------------------------------------------------- log lines

TEST(ComrouterdPeers, RepeatedWarningsAboutAProcessAreCountedAndLongNamesAreCut) {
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
    // The count comes when the user's interval has ended.
    EXPECT_TRUE(daemon->WaitForLine("warnings not shown", 3 * kBound)) << daemon->Output();
    EXPECT_LE(daemon->CountLines("unknown packet type"), 2u);
    EXPECT_TRUE(daemon->FindLine(std::string(128, 'y') + "... (60000 bytes)")) << daemon->Output();
    for (const auto& line : daemon->Lines()) {
        EXPECT_LT(line.size(), 400u) << line.substr(0, 200);
    }
}

// ---------------------------------------------------------------- readiness

// The service manager (NOTIFY_SOCKET) hears READY=1 only from a daemon that
// serves: when it comes, a process connects and gets answers.  A daemon that
// cannot take its socket path ends with status 1 and never reports ready.
TEST(ComrouterdReadiness, ReportsReadyToTheServiceManagerOnlyOnceItServes) {
    enum class Path { free, regular_file, served_by_another_daemon };
    const struct {
        const char* name;
        Path path;
    } cases[] = {
        {"a free path", Path::free},
        {"a regular file at the path", Path::regular_file},
        {"another daemon serving the path", Path::served_by_another_daemon},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempDir directory("comrouterd_ready");
        const std::string path = directory.file("router.sock");
        std::unique_ptr<test_support::Process> other;
        if (c.path == Path::regular_file) {
            test_support::WriteFile(path, "not a socket");
        } else if (c.path == Path::served_by_another_daemon) {
            other = start_daemon(path);
        }
        test_support::NotifySocket manager(directory.file("notify"));
        test_support::ProcessOptions options;
        options.args = {"-s", path};
        options.env = {{"NOTIFY_SOCKET", manager.path()}};
        test_support::Process daemon(COMROUTERD_PATH, options);

        if (c.path == Path::free) {
            ASSERT_EQ(manager.Receive(kBound), "READY=1") << daemon.Output();
            Raw_client client(path);
            ASSERT_TRUE(client.connected());
            ASSERT_TRUE(client.send_record(protocol::Hello{1, 1}));
            EXPECT_TRUE(client.round_trip());
            EXPECT_FALSE(daemon.FindLine("could not report readiness")) << daemon.Output();
        } else {
            const auto status = daemon.WaitForExit(kBound);
            ASSERT_TRUE(status.has_value());
            EXPECT_TRUE(status->exited);
            EXPECT_EQ(status->code, 1);
            // It has ended: whatever it sent is already queued.
            EXPECT_EQ(manager.Receive(std::chrono::milliseconds(0)), "");
        }
    }
}

// A new connection for every malformed packet, from one process or from a
// new process each time: the daemon's warnings are limited per process and
// per user, not per connection.
struct Noise {
    const char* name;
    bool process_per_connection;
    int connections;
};

void PrintTo(const Noise& noise, std::ostream* out) { *out << noise.name; }

class ComrouterdWarnings : public ::testing::TestWithParam<Noise> {};

TEST_P(ComrouterdWarnings, ANewConnectionPerMalformedPacketDoesNotFloodTheLog) {
    const Noise& noise = GetParam();
    test_support::TempDir directory("comrouterd_peers");
    const std::string path = directory.file("router.sock");
    auto daemon = start_daemon(path);
    const protocol::Packet junk{0x63};
    const auto connect_once = [&](std::uint64_t provider) {
        Raw_client noisy(path);
        return noisy.send_record(protocol::Hello{provider, 1}) && noisy.send(junk);
    };
    for (int i = 0; i < noise.connections; ++i) {
        const std::uint64_t provider = 1000 + static_cast<std::uint64_t>(i);
        if (noise.process_per_connection) {
            test_support::ForkedChild child([&] { return connect_once(provider) ? 0 : 1; });
            const auto status = child.Wait(kBound);
            ASSERT_TRUE(status.has_value() && status->exited && status->code == 0);
        } else {
            ASSERT_TRUE(connect_once(provider));
        }
    }
    Raw_client last(path);
    ASSERT_TRUE(last.send_record(protocol::Hello{1, 1}));
    ASSERT_TRUE(last.round_trip());

    // What was not shown is counted and told once the interval has passed.
    EXPECT_TRUE(daemon->WaitForLine("warnings not shown", 3 * kBound)) << daemon->Output();
    EXPECT_GE(daemon->CountLines("unknown packet type"), 1u);
    EXPECT_LE(daemon->CountLines("unknown packet type"), 15u);
    EXPECT_LE(daemon->Lines().size(), 40u) << daemon->Output();
}

const Noise kNoises[] = {
    {"OneProcess", false, 3000},
    {"AProcessPerConnection", true, 300},
};

INSTANTIATE_TEST_SUITE_P(Peers, ComrouterdWarnings, ::testing::ValuesIn(kNoises),
                         [](const ::testing::TestParamInfo<Noise>& test) { return std::string(test.param.name); });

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
