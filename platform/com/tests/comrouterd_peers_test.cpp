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

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "posix/unique_fd.h"
#include "protocol.h"
#include "router.h"
#include "test_support/capture.h"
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

// Upper bound for each single wait on the daemon or on a child. Longer waits use multiples of it.
constexpr auto kBound = 10s;

// Starts comrouterd on socket_path with any extra arguments and environment. A missing ready line
// is recorded with EXPECT rather than ASSERT, so the caller still gets the process and can print
// its output.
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

using test_support::RawClient;

// ----------------------------------------------------------------- identity

TEST(ComrouterdPeers, AProviderIdHeldByALiveConnectionCannotBeClaimedByAnother) {
    test_support::TempDir directory("comrouterd_peers");
    const std::string path = directory.File("router.sock");
    auto daemon = start_daemon(path);
    const std::uint64_t provider = 77;
    const protocol::Subscription_key key{provider, "calc", "a", 0};
    RawClient owner(path);
    ASSERT_TRUE(owner.SendRecord(protocol::Hello{provider, 1}));
    ASSERT_TRUE(owner.SendRecord(protocol::Offer{"calc", "a"}));
    RawClient subscriber(path);
    ASSERT_TRUE(subscriber.SendRecord(protocol::Hello{78, 1}));
    ASSERT_TRUE(subscriber.SendRecord(protocol::Subscribe{key}));
    // The subscription is in place before the impostor connects, so an event the impostor could
    // inject would reach this subscriber.
    ASSERT_TRUE(subscriber.RoundTrip());

    {
        // The impostor says Hello with the owner's provider id and is expected to be closed by the
        // daemon. Its scope ends before the owner is checked, so its disconnect is part of what
        // the owner must survive.
        RawClient impostor(path);
        ASSERT_TRUE(impostor.SendRecord(protocol::Hello{provider, 1}));
        impostor.SendRecord(protocol::Offer{"calc", "a"});
        // This payload differs from the owner's below, so the event check at 496 tells which
        // connection an event came from.
        impostor.SendRecord(protocol::Notify{"calc", "a", 0, {0, 0, 0, 99}});
        EXPECT_TRUE(impostor.ClosedByDaemon());
    }
    ASSERT_TRUE(owner.SendRecord(protocol::Notify{"calc", "a", 0, {0, 0, 0, 1}}));
    const auto event = subscriber.ReceiveRecord<protocol::Event>();
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->payload, (protocol::Bytes{0, 0, 0, 1}));

    // The impostor's end took nothing of the owner's: no notice that the
    // provider is gone, and calls still reach it.
    ASSERT_TRUE(subscriber.SendRecord(protocol::Call{5, provider, "calc", "a", 1, {}}));
    // The call addressed to provider must arrive at the owner's connection, showing the id still
    // maps to the owner after the impostor's end.
    const auto request = owner.ReceiveRecord<protocol::Request>();
    ASSERT_TRUE(request.has_value());
    ASSERT_TRUE(owner.SendRecord(protocol::Reply{request->tag, zn::com::detail::Status::ok, {}}));
    const auto packet = subscriber.Receive();
    ASSERT_TRUE(packet.has_value());
    EXPECT_EQ(protocol::message_type(packet->data(), packet->size()), protocol::Message::result);
    // The daemon logs the refused claim of an id that a live connection holds.
    EXPECT_TRUE(daemon->WaitForLine("is held by", kBound)) << daemon->Output();
}

TEST(ComrouterdPeers, TheSocketIsForOwnerAndGroupAndOtherUsersAreTurnedAway) {
    test_support::TempDir directory("comrouterd_peers");
    const std::string path = directory.File("router.sock");
    // umask(0) returns the previous mask, which is restored right after the daemon starts. With a
    // zero mask the socket's mode shows only what the daemon sets itself.
    const mode_t umask = ::umask(0);  // the daemon's mode must not depend on it
    auto daemon = start_daemon(path);
    ::umask(umask);
    struct stat status {};
    ASSERT_EQ(::lstat(path.c_str(), &status), 0);
    // 0660: read and write for owner and group, nothing for others.
    EXPECT_EQ(status.st_mode & 07777, 0660u);

    // Even where the file system lets another user in, its credentials are
    // checked.
    ASSERT_EQ(::chmod(directory.path().c_str(), 0711), 0);
    // Opening the directory to search by others and the socket to 0666 leaves the daemon's check
    // of peer credentials as the only thing that can turn the other user away.
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    test_support::ForkedChild other_user([&] {
        // Supplementary groups are dropped first, and setgid comes before setuid, because after
        // setuid the process can no longer change its groups.
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
            return 10;
        }
        RawClient stranger(path);
        if (!stranger.connected()) {
            return 11;
        }
        stranger.SendRecord(protocol::Hello{90, 1});
        stranger.SendRecord(protocol::Find{1, "calc", "*"});
        // Told why, and nothing else.
        const auto refusal = stranger.Receive();
        if (!refusal || protocol::message_type(refusal->data(), refusal->size()) != protocol::Message::refused) {
            // A packet that is not a refusal counts as being served (1). No packet at all gives
            // 12. The codes are spelled out in the message at 548.
            return refusal ? 1 : 12;
        }
        const std::string reason = protocol::decode<protocol::Refused>(refusal->data(), refusal->size()).reason;
        if (reason != "user 65534 (group 65534) is not allowed to connect") {
            return 13;
        }
        // After the refusal the connection must deliver nothing more. A second packet means the
        // stranger was served.
        return stranger.Receive().has_value() ? 1 : 0;
    });
    const auto ended = other_user.WaitForExit(2 * kBound);
    ASSERT_TRUE(ended.has_value());
    ASSERT_TRUE(ended->exited) << *ended;
    EXPECT_EQ(ended->code, 0) << "1: served, 10: no other user, 11: no connection, 12: no refusal, 13: no reason";
    EXPECT_TRUE(daemon->WaitForLine("not allowed", kBound)) << daemon->Output();

    RawClient own(path);
    ASSERT_TRUE(own.SendRecord(protocol::Hello{91, 1}));
    EXPECT_TRUE(own.RoundTrip());
}

// In a forked child: runs as another user that keeps the primary group 0,
// the daemon's group in the tests.
bool become_other_user(uid_t user = 65534) { return ::setgroups(0, nullptr) == 0 && ::setuid(user) == 0; }

// Puts the user id in the high 32 bits and n in the low 32. For example, user 65534 with n 1 gives
// 65534 × 2^32 + 1.
std::uint64_t provider_of_other_user(std::uint32_t n, uid_t user = 65534) { return (std::uint64_t{user} << 32) | n; }

TEST(ComrouterdPolicy, AUserOffersWhatThePolicyFileGrantsItAndNothingElse) {
    test_support::TempDir directory("comrouterd_peers");
    ASSERT_EQ(::chmod(directory.path().c_str(), 0711), 0);
    const std::string path = directory.File("router.sock");
    const std::string policy = directory.File("policy.json");
    // calc and shared are each granted to one user, and unnamed appears in no entry. The expected
    // counts at 600 show that only the calc offer of user 65534 is accepted.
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
            RawClient provider(path);
            provider.SendRecord(protocol::Hello{provider_of_other_user(1), 1});
            // Each offer is sent three times, so the log counts at 610 and 611 show that one
            // refusal is logged per service, not per attempt.
            for (int i = 0; i < 3; ++i) {
                provider.SendRecord(protocol::Offer{"calc", "a"});
                provider.SendRecord(protocol::Offer{"shared", "a"});
                provider.SendRecord(protocol::Offer{"unnamed", "a"});
            }
            if (!provider.RoundTrip()) {
                return 11;
            }
            std::printf("offered\n");
            std::fflush(stdout);
            // Waiting for a close with a long bound keeps the child, and with it the connection
            // and its offers, alive while the parent searches.
            provider.ClosedByDaemon(6 * kBound);  // holds its offers until the test ends
            return 0;
        },
        capture);
    ASSERT_TRUE(
        test_support::WaitUntil([&] { return other_user.Output().find("offered") != std::string::npos; }, kBound))
        << other_user.Output() << daemon->Output();

    RawClient finder(path);
    ASSERT_TRUE(finder.SendRecord(protocol::Hello{5, 1}));
    // Expected number of offers per service when searching any instance.
    const std::pair<const char*, std::size_t> kOffered[] = {{"calc", 1}, {"shared", 0}, {"unnamed", 0}};
    for (const auto& offered : kOffered) {
        ASSERT_TRUE(finder.SendRecord(protocol::Find{9, offered.first, "*"}));
        const auto found = finder.ReceiveRecord<protocol::Find_result>();
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(found->offers.size(), offered.second) << offered.first;
    }
    // Each refusal once, however often the offer came.  The daemon's lines
    // may reach its standard error after its answers.
    EXPECT_TRUE(test_support::WaitUntil([&] { return daemon->CountLines("may not offer") >= 2; }, kBound));
    EXPECT_EQ(daemon->CountLines("may not offer"), 2u) << daemon->Output();
    EXPECT_EQ(daemon->CountLines("offer of shared a refused: user 65534 may not offer it"), 1u) << daemon->Output();
}

// A user that may offer nothing offers one service after another, each with
// the longest name: the daemon keeps no name of them, and logs no more lines
// than the user's share of warnings.
TEST(ComrouterdPolicy, RefusedOffersOfManyServicesKeepNoNamesAndLogNoMoreThanTheUsersShare) {
    // 1024 services whose names are each close to kMaxNames bytes long.
    constexpr int kServices = 1024;
    test_support::TempDir directory("comrouterd_peers");
    ASSERT_EQ(::chmod(directory.path().c_str(), 0711), 0);
    const std::string path = directory.File("router.sock");
    auto daemon = start_daemon(path, {test_support::AsanOptionsForMemoryFigures()});
    // Baseline resident set of the daemon in kB from /proc, compared at 650 and 659.
    const long before = test_support::StatusValue(daemon->pid(), "VmRSS");
    const auto began = std::chrono::steady_clock::now();
    test_support::ForkOptions capture;
    capture.capture_output = true;
    test_support::ForkedChild other_user(
        [&] {
            if (!become_other_user()) {
                return 10;
            }
            RawClient provider(path);
            provider.SendRecord(protocol::Hello{provider_of_other_user(1), 1});
            for (int i = 0; i < kServices; ++i) {
                // The number prefix makes each name distinct. The length is kMaxNames - 100 plus
                // the digits, so every name is new and long.
                const std::string service = std::to_string(i) + std::string(protocol::kMaxNames - 100, 's');
                // Each offer waits for its refusal, so the daemon has handled one name before the
                // next one is sent.
                if (!provider.SendRecord(protocol::Offer{service, "a"}) ||
                    !provider.ReceiveRecord<protocol::Offer_refused>()) {
                    return 11;
                }
            }
            std::printf("refused\n");
            std::fflush(stdout);
            provider.ClosedByDaemon(6 * kBound);  // holds its connection until the test ends
            return 0;
        },
        capture);
    ASSERT_TRUE(
        test_support::WaitUntil([&] { return other_user.Output().find("refused") != std::string::npos; }, 6 * kBound))
        << other_user.Output() << daemon->Output();
    // Growth is measured while the refused user's connection is still open, and again at 659 after
    // it is killed.
    const long held = test_support::StatusValue(daemon->pid(), "VmRSS") - before;
    other_user.Kill();
    RawClient last(path);
    ASSERT_TRUE(last.SendRecord(protocol::Hello{1, 1}));
    ASSERT_TRUE(last.RoundTrip());
    // One interval per 10 s of test time, plus 2. For example, a 25 s run gives 4 intervals and
    // allows up to 20 refusal lines at 662.
    const auto intervals =
        static_cast<std::size_t>((std::chrono::steady_clock::now() - began) / std::chrono::seconds(10)) + 2;
    // 64 MB of names went through.
    EXPECT_LT(held, 24 * 1024) << "kB";
    EXPECT_LT(test_support::StatusValue(daemon->pid(), "VmRSS") - before, 24 * 1024) << "kB";
    // Warnings that were held back are later reported as a count.
    EXPECT_TRUE(daemon->WaitForLine("warnings not shown", 3 * kBound)) << daemon->Output();
    EXPECT_GE(daemon->CountLines("may not offer"), 1u);
    EXPECT_LE(daemon->CountLines("may not offer"), 5 * intervals) << daemon->Output();
}

TEST(ComrouterdPolicy, APolicyFileThatCannotBeTakenEndsTheDaemon) {
    test_support::TempDir directory("comrouterd_peers");
    const std::string path = directory.File("router.sock");
    const std::string policy = directory.File("policy.json");
    // A truncated JSON text and a file with an unexpected key. The second string of each pair is
    // text the daemon's error line must contain.
    const std::pair<const char*, const char*> kFiles[] = {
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
        // The daemon must end with status 1 within kBound, instead of serving without its policy.
        const auto status = daemon.WaitForExit(kBound);
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(status->exited && status->code == 1) << test_support::Describe(*status);
        EXPECT_TRUE(daemon.FindLine("comrouterd: policy " + policy + ": " + file.second)) << daemon.Output();
        // A daemon ending on its policy leaves no socket at the path.
        EXPECT_NE(::access(path.c_str(), F_OK), 0);
    }
}

// ----------------------------------------------------------- bounded memory

TEST(ComrouterdPeers, AProcessThatReadsNothingIsDroppedAtItsByteBound) {
    test_support::TempDir directory("comrouterd_peers");
    const std::string path = directory.File("router.sock");
    auto daemon = start_daemon(path);
    // Baseline resident set in kB. It must be positive for the growth figures below to mean
    // anything.
    const long before = test_support::StatusValue(daemon->pid(), "VmRSS");
    ASSERT_GT(before, 0);

    // Every find of the big instance is answered with 60 kB that the
    // process never reads.
    RawClient hog(path);
    ASSERT_TRUE(hog.SendRecord(protocol::Hello{7, 1}));
    // A 60000-byte instance name makes each find answer large, filling the unread socket quickly.
    const std::string big(60000, 'x');
    ASSERT_TRUE(hog.SendRecord(protocol::Offer{"calc", big}));
    int sent = 0;
    // Sending stops after 20000 finds or at the first failed send. The daemon is expected to close
    // the hog before 1000.
    while (sent < 20000 && hog.SendRecord(protocol::Find{static_cast<std::uint64_t>(sent), "calc", big})) {
        ++sent;
    }
    EXPECT_LT(sent, 1000);
    EXPECT_TRUE(hog.ClosedByDaemon());

    RawClient other(path);
    ASSERT_TRUE(other.SendRecord(protocol::Hello{8, 1}));
    EXPECT_TRUE(other.RoundTrip());
    // VmHWM is the daemon's peak resident set, so even at its worst it held less than 64 MB more
    // than at the start.
    EXPECT_LT(test_support::StatusValue(daemon->pid(), "VmHWM") - before, 64 * 1024) << "kB";
    EXPECT_LT(test_support::StatusValue(daemon->pid(), "VmRSS") - before, 32 * 1024) << "kB";
    EXPECT_TRUE(daemon->WaitForLine("does not read", kBound));
    // Dropping the hog is logged exactly once.
    EXPECT_EQ(daemon->CountLines("does not read"), 1u) << daemon->Output();
}

// While one connection's lists wait (it never reads), another searches ever
// new long names of a service that nobody offers, one search replacing the
// last: nothing of those names stays in the daemon, and others are served.
TEST(ComrouterdPeers, SearchesOfEverNewNamesLeaveNothingBehind) {
    test_support::TempDir directory("comrouterd_peers");
    const std::string path = directory.File("router.sock");
    auto daemon = start_daemon(path, {test_support::AsanOptionsForMemoryFigures()});
    const long before = test_support::StatusValue(daemon->pid(), "VmRSS");
    ASSERT_GT(before, 0);

    RawClient provider(path);
    ASSERT_TRUE(provider.SendRecord(protocol::Hello{21, 1}));
    RawClient stalled(path);
    ASSERT_TRUE(stalled.SendRecord(protocol::Hello{22, 1}));
    // Fills the stalled connection's search slots up to kMaxSearchesPerConnection, each watching
    // every instance of flood.
    for (std::uint64_t search = 1; search <= zn::com::router::kMaxSearchesPerConnection; ++search) {
        ASSERT_TRUE(stalled.SendRecord(protocol::Watch{search, "flood", "*"}));
    }
    for (int i = 0; i < 16; ++i) {
        // Each offer of a name of about 60 kB gives every watch on the stalled connection a list
        // it never reads.
        ASSERT_TRUE(provider.SendRecord(protocol::Offer{"flood", std::to_string(i) + std::string(60000, 'f')}));
    }
    ASSERT_TRUE(provider.RoundTrip());

    RawClient searcher(path);
    ASSERT_TRUE(searcher.SendRecord(protocol::Hello{23, 1}));
    for (int i = 0; i < 2000; ++i) {
        // Every watch reuses id 1 with a new long instance name, and each reply is read before the
        // next watch is sent.
        ASSERT_TRUE(searcher.SendRecord(protocol::Watch{1, "none", std::to_string(i) + std::string(60000, 'n')}));
        ASSERT_TRUE(searcher.ReceiveRecord<protocol::Watch_list>().has_value()) << i;  // reads as it goes
    }
    RawClient other(path);
    ASSERT_TRUE(other.SendRecord(protocol::Hello{24, 1}));
    EXPECT_TRUE(other.RoundTrip());
    // 120 MB of names went through; a sanitizer build keeps some of its own
    // memory for what passed.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr long kGrowthBoundKiB = 48 * 1024;
#else
    constexpr long kGrowthBoundKiB = 24 * 1024;
#endif
    EXPECT_LT(test_support::StatusValue(daemon->pid(), "VmRSS") - before, kGrowthBoundKiB) << "kB";
    // No "does not read" line: the stalled connection's backlog must stay below the point where
    // the earlier test saw the daemon log and close a hog.
    EXPECT_FALSE(daemon->FindLine("does not read")) << daemon->Output();
}

// Connections that never read, of one user or of several: together they hold
// no more than the bound of a user, or of all.
struct Hogs {
    const char* name;
    // Uids that the forked children switch to, one child per entry.
    std::vector<uid_t> users;
    int connections;    // per user
    // Text of the daemon line naming the bound that was hit, waited for at 822.
    const char* bound;  // the line of the daemon when one of them is closed for it
};

// gtest prints a parameter through PrintTo; only the case name is shown.
void PrintTo(const Hogs& hogs, std::ostream* out) { *out << hogs.name; }

class ComrouterdBounds : public ::testing::TestWithParam<Hogs> {};

TEST_P(ComrouterdBounds, ConnectionsThatNeverReadHoldNoMoreThanTheBoundOfTheirUserAndOfAll) {
    const Hogs& hogs = GetParam();
    test_support::TempDir directory("comrouterd_peers");
    ASSERT_EQ(::chmod(directory.path().c_str(), 0711), 0);
    const std::string path = directory.File("router.sock");
    auto daemon = start_daemon(path, {test_support::AsanOptionsForMemoryFigures()});
    const long before = test_support::StatusValue(daemon->pid(), "VmRSS");
    RawClient provider(path);
    ASSERT_TRUE(provider.SendRecord(protocol::Hello{7, 1}));
    const std::string big(60000, 'x');
    ASSERT_TRUE(provider.SendRecord(protocol::Offer{"calc", big}));
    ASSERT_TRUE(provider.RoundTrip());

    // Each asks for the big instance until the daemon has closed every one
    // of its connections.
    std::vector<test_support::ForkedChild> users;
    for (const uid_t user : hogs.users) {
        // One forked child per user, each opening hogs.connections connections with distinct
        // provider ids built from its own uid.
        users.emplace_back([&, user] {
            if (!become_other_user(user)) {
                return 10;
            }
            std::vector<std::unique_ptr<RawClient>> hogs_of_user;
            for (int i = 0; i < hogs.connections; ++i) {
                hogs_of_user.push_back(std::make_unique<RawClient>(path));
                hogs_of_user.back()->SendRecord(
                    protocol::Hello{provider_of_other_user(static_cast<std::uint32_t>(i + 1), user), 1});
            }
            // The find is encoded once and resent as raw bytes, without waiting for answers.
            const protocol::Packet find = protocol::encode(protocol::Find{1, "calc", big});
            for (bool open = true; open;) {
                open = false;
                for (auto& hog : hogs_of_user) {
                    // A nonblocking send that fails with EAGAIN means a full buffer, and the
                    // connection is kept. Any other error counts as closed by the daemon and drops
                    // that client. MSG_NOSIGNAL turns a closed peer into an error instead of
                    // SIGPIPE.
                    if (hog && ::send(hog->fd(), find.data(), find.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0 &&
                        errno != EAGAIN) {
                        hog.reset();
                    }
                    // The loop ends only when every connection of this user is gone.
                    open = open || hog != nullptr;
                }
                ::usleep(200);
            }
            return 0;
        });
    }
    for (auto& user : users) {
        // Each child returns only after all its connections are closed, so all hogs have been
        // dropped once this loop ends.
        const auto ended = user.WaitForExit(6 * kBound);
        ASSERT_TRUE(ended.has_value()) << daemon->Output();
        EXPECT_TRUE(ended->exited && ended->code == 0) << *ended;
    }
    // The provider, which reads its answers, is still served after the hogs are gone.
    EXPECT_TRUE(provider.RoundTrip());
    EXPECT_TRUE(daemon->WaitForLine(hogs.bound, kBound)) << daemon->Output();
    // What they held is given back (but for the chunks kept for reuse, and
    // what a sanitizer keeps for itself).
    EXPECT_TRUE(test_support::WaitUntil(
        [&] { return test_support::StatusValue(daemon->pid(), "VmRSS") - before < 24 * 1024; }, kBound))
        << test_support::StatusValue(daemon->pid(), "VmRSS") - before << " kB";
}

// OneUser: 8 connections of one user hit the per-user bound of 16 MiB. SixUsers: 5 connections
// each of six users hit the bound of 64 MiB for all users together.
const Hogs kHogs[] = {
    {"OneUser", {65534}, 8, "the most of user 65534, whose connections may hold 16777216"},
    {"SixUsers", {65534, 65533, 65532, 65531, 65530, 65529}, 5, "the most of all, which may hold 67108864"},
};

// Test instances are named after param.name.
INSTANTIATE_TEST_SUITE_P(Peers, ComrouterdBounds, ::testing::ValuesIn(kHogs),
                         [](const ::testing::TestParamInfo<Hogs>& test) { return std::string(test.param.name); });

TEST(ComrouterdPeers, OneUserHasAtMostItsShareOfConnectionsAndOthersStillConnect) {
    test_support::TempDir directory("comrouterd_peers");
    ASSERT_EQ(::chmod(directory.path().c_str(), 0711), 0);
    const std::string path = directory.File("router.sock");
    auto daemon = start_daemon(path);
    test_support::ForkOptions capture;
    capture.capture_output = true;
    test_support::ForkedChild other_user(
        [&] {
            if (!become_other_user()) {
                return 10;
            }
            std::vector<std::unique_ptr<RawClient>> clients;
            int served = 0;
            int refused = 0;
            // 70 connections against a limit of 64 per user, so 6 should be refused.
            for (std::uint32_t i = 1; i <= 70; ++i) {
                clients.push_back(std::make_unique<RawClient>(path));
                clients.back()->SendRecord(protocol::Hello{provider_of_other_user(i), 1});
                // A failed RoundTrip counts as refused. A fresh connection then reads the refusal
                // to check its reason.
                if (clients.back()->RoundTrip()) {
                    ++served;
                    continue;
                }
                RawClient again(path);  // told why
                again.SendRecord(protocol::Hello{provider_of_other_user(1000 + i), 1});
                const auto packet = again.Receive();
                if (packet && protocol::message_type(packet->data(), packet->size()) == protocol::Message::refused &&
                    protocol::decode<protocol::Refused>(packet->data(), packet->size()).reason ==
                        "user 65534 has 64 connections, the most one user may have") {
                    ++refused;
                }
            }
            std::printf("served %d refused %d\n", served, refused);
            std::fflush(stdout);
            // The child waits on its last connection, keeping all 70 objects alive while the
            // parent checks.
            clients.back()->ClosedByDaemon(6 * kBound);  // holds its connections until the test ends
            return 0;
        },
        capture);
    ASSERT_TRUE(
        test_support::WaitUntil([&] { return other_user.Output().find("served") != std::string::npos; }, 3 * kBound))
        << other_user.Output();
    EXPECT_NE(other_user.Output().find("served 64 refused 6"), std::string::npos) << other_user.Output();
    // A connection of the test's own user is still accepted while the other user is at its limit.
    RawClient root(path);
    ASSERT_TRUE(root.SendRecord(protocol::Hello{1, 1}));
    EXPECT_TRUE(root.RoundTrip());
    EXPECT_TRUE(daemon->WaitForLine("refused: its user has 64 connections", kBound)) << daemon->Output();
}

// ---------------------------------------------------------- descriptor limit

TEST(ComrouterdPeers, AtTheDescriptorLimitConnectionsWaitWithoutBusyPollingUntilDescriptorsAreFree) {
    test_support::TempDir directory("comrouterd_peers");
    const std::string path = directory.File("router.sock");
    auto daemon = start_daemon(path);
    // Baseline count of the daemon's open descriptors, read from /proc.
    const auto descriptors = static_cast<rlim_t>(test_support::OpenDescriptors(daemon->pid()));
    // One answer before the limit: in the sanitizer builds the first check
    // of a call through the daemon's outbox needs a pipe of the sanitizer's
    // own, which it cannot get at the limit (and then reports a bad object).
    {
        RawClient early(path);
        ASSERT_TRUE(early.SendRecord(protocol::Hello{99, 1}));
        ASSERT_TRUE(early.RoundTrip());
    }
    // Waits until the early connection's descriptor is closed again, so the count is back at the
    // baseline before the limit is set.
    ASSERT_TRUE(test_support::WaitUntil(
        [&] { return static_cast<rlim_t>(test_support::OpenDescriptors(daemon->pid())) == descriptors; }, kBound));
    // Baseline plus 2 leaves room for only two more descriptors, so most of the six clients below
    // cannot be accepted.
    const rlimit limit{descriptors + 2, descriptors + 2};
    ASSERT_EQ(::prlimit(daemon->pid(), RLIMIT_NOFILE, &limit, nullptr), 0);

    std::vector<std::unique_ptr<RawClient>> clients;
    for (std::uint64_t i = 1; i <= 6; ++i) {
        clients.push_back(std::make_unique<RawClient>(path));
        ASSERT_TRUE(clients.back()->connected());
        ASSERT_TRUE(clients.back()->SendRecord(protocol::Hello{i, 1}));
    }
    // The first client is still served although the daemon is at its limit.
    EXPECT_TRUE(clients.front()->RoundTrip()) << daemon->Output();
    ASSERT_TRUE(daemon->WaitForLine("Too many open files", kBound)) << daemon->Output();
    // Less than 0.3 s of CPU time in one second of waiting shows the daemon does not spin while
    // connections are pending.
    const double before = test_support::CpuSeconds(daemon->pid());
    std::this_thread::sleep_for(1s);
    EXPECT_LT(test_support::CpuSeconds(daemon->pid()) - before, 0.3);
    // The error is logged once, though the daemon stays at the limit.
    EXPECT_EQ(daemon->CountLines("Too many open files"), 1u) << daemon->Output();

    // Closing every client but the last frees descriptors, and the client that waited must then be
    // served.
    clients.erase(clients.begin(), clients.end() - 1);
    EXPECT_TRUE(clients.back()->RoundTrip()) << daemon->Output();
}

// ------------------------------------------------------------------- offers

TEST(ComrouterdPeers, ManyOffersOfOneConnectionStayCheapAndOthersAreServedMeanwhile) {
    test_support::TempDir directory("comrouterd_peers");
    const std::string path = directory.File("router.sock");
    auto daemon = start_daemon(path);
    RawClient other(path);
    ASSERT_TRUE(other.SendRecord(protocol::Hello{12, 1}));
    ASSERT_TRUE(other.SendRecord(protocol::Offer{"calc", "mine"}));
    ASSERT_TRUE(other.RoundTrip());

    const double before = test_support::CpuSeconds(daemon->pid());
    RawClient flood(path);
    ASSERT_TRUE(flood.SendRecord(protocol::Hello{11, 1}));
    // Each refused offer is answered: the flood reads as it goes.
    std::atomic<bool> flooding{true};
    std::atomic<std::size_t> refusals{0};
    std::thread reader([&] {
        // One buffer of kMaxPacket bytes; each wakeup drains all that is ready and counts
        // offer_refused packets.
        protocol::Packet packet(protocol::kMaxPacket);
        while (flooding) {
            pollfd fds{flood.fd(), POLLIN, 0};
            // The 50 ms poll timeout lets the loop check flooding again, so join returns soon
            // after it is cleared.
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
    // 60000 offers on one connection, with no wait for answers; the reader thread consumes the
    // refusals.
    for (int i = 0; i < 60000; ++i) {
        if (!flood.SendRecord(protocol::Offer{"calc", "instance" + std::to_string(i)})) {
            ADD_FAILURE() << "offer " << i << ": " << std::strerror(errno) << "\n" << daemon->Output();
            break;
        }
    }
    const auto asked = std::chrono::steady_clock::now();
    const bool sent = other.SendRecord(protocol::Find{1, "calc", "mine"});
    const auto found = other.ReceiveRecord<protocol::Find_result>();
    const auto answered = std::chrono::steady_clock::now();
    // Every offer beyond the limit has been answered.
    EXPECT_TRUE(test_support::WaitUntil([&] { return refusals.load() == 60000 - 256; }, kBound)) << refusals.load();
    flooding = false;
    reader.join();
    ASSERT_TRUE(sent);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->offers.size(), 1u);
    // A find from another connection is answered within 3 s in the middle of the flood.
    EXPECT_LT(answered - asked, 3s);
    EXPECT_TRUE(flood.RoundTrip());
    // Some 0.5 s in the plain build: a packet in and an answer out per
    // refused offer; the bound leaves room for the sanitizer builds on a
    // loaded machine.
    EXPECT_LT(test_support::CpuSeconds(daemon->pid()) - before, 5.0);
    EXPECT_TRUE(daemon->WaitForLine("refused: 256 per connection", kBound)) << daemon->Output();
    EXPECT_FALSE(daemon->FindLine("does not read")) << daemon->Output();
}

// ---------------------------------------------------------------- log lines

TEST(ComrouterdPeers, RepeatedWarningsAboutAProcessAreCountedAndLongNamesAreCut) {
    test_support::TempDir directory("comrouterd_peers");
    const std::string path = directory.File("router.sock");
    // The daemon runs with ARA_LOG_LEVEL set to debug. The warning limits below must still hold.
    auto daemon = start_daemon(path, {{"ARA_LOG_LEVEL", "debug"}});
    {
        RawClient noisy(path);
        ASSERT_TRUE(noisy.SendRecord(protocol::Hello{9, 1}));
        // A one-byte packet, sent 20000 times. The daemon logs it as an unknown packet type.
        const protocol::Packet junk{0x63};
        for (int i = 0; i < 20000; ++i) {
            ASSERT_TRUE(noisy.Send(junk));
        }
        ASSERT_TRUE(noisy.SendRecord(protocol::Offer{"calc", std::string(60000, 'y')}));
        ASSERT_TRUE(noisy.RoundTrip());
    }
    ASSERT_TRUE(daemon->WaitForLine("disconnected", kBound)) << daemon->Output();
    // The count comes when the user's interval has ended.
    EXPECT_TRUE(daemon->WaitForLine("warnings not shown", 3 * kBound)) << daemon->Output();
    // At most 2 warning lines for the 20000 junk packets.
    EXPECT_LE(daemon->CountLines("unknown packet type"), 2u);
    // A long name in the log is cut to 128 bytes and followed by its full length.
    EXPECT_TRUE(daemon->FindLine(std::string(128, 'y') + "... (60000 bytes)")) << daemon->Output();
    for (const auto& line : daemon->Lines()) {
        // Every log line is under 400 bytes, whatever the peer sent.
        EXPECT_LT(line.size(), 400u) << line.substr(0, 200);
    }
}

// ---------------------------------------------------------------- readiness

// The service manager (NOTIFY_SOCKET) hears READY=1 only from a daemon that
// serves: when it comes, a process connects and gets answers.  A daemon that
// cannot take its socket path ends with status 1 and never reports ready.
TEST(ComrouterdReadiness, ReportsReadyToTheServiceManagerOnlyOnceItServes) {
    // Three cases: a free socket path, a regular file at the path, and a path already served by
    // another daemon.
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
        const std::string path = directory.File("router.sock");
        std::unique_ptr<test_support::Process> other;
        if (c.path == Path::regular_file) {
            test_support::WriteFile(path, "not a socket");
        } else if (c.path == Path::served_by_another_daemon) {
            // A running daemon already serving the path, kept alive until the end of this
            // iteration.
            other = start_daemon(path);
        }
        test_support::NotifySocket manager(directory.File("notify"));
        test_support::ProcessOptions options;
        options.args = {"-s", path};
        options.env = {{"NOTIFY_SOCKET", manager.path()}};
        test_support::Process daemon(COMROUTERD_PATH, options);

        if (c.path == Path::free) {
            // READY=1 comes first; then a client must connect and be served.
            ASSERT_EQ(manager.Receive(kBound), "READY=1") << daemon.Output();
            RawClient client(path);
            ASSERT_TRUE(client.connected());
            ASSERT_TRUE(client.SendRecord(protocol::Hello{1, 1}));
            EXPECT_TRUE(client.RoundTrip());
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
    const std::string path = directory.File("router.sock");
    auto daemon = start_daemon(path);
    const protocol::Packet junk{0x63};
    const auto began = std::chrono::steady_clock::now();
    // Each call connects, sends Hello and one junk packet, then closes when noisy goes out of
    // scope.
    const auto connect_once = [&](std::uint64_t provider) {
        RawClient noisy(path);
        return noisy.SendRecord(protocol::Hello{provider, 1}) && noisy.Send(junk);
    };
    for (int i = 0; i < noise.connections; ++i) {
        const std::uint64_t provider = 1000 + static_cast<std::uint64_t>(i);
        if (noise.process_per_connection) {
            // In the forked child each connection comes from a new process with a new pid.
            test_support::ForkedChild child([&] { return connect_once(provider) ? 0 : 1; });
            const auto status = child.WaitForExit(kBound);
            ASSERT_TRUE(status.has_value() && status->exited && status->code == 0);
        } else {
            ASSERT_TRUE(connect_once(provider));
        }
    }
    RawClient last(path);
    ASSERT_TRUE(last.SendRecord(protocol::Hello{1, 1}));
    ASSERT_TRUE(last.RoundTrip());
    // A user gets 5 warnings per 10 s: a starved run spans more intervals.
    const auto intervals =
        static_cast<std::size_t>((std::chrono::steady_clock::now() - began) / std::chrono::seconds(10)) + 2;

    // What was not shown is counted and told once the interval has passed.
    EXPECT_TRUE(daemon->WaitForLine("warnings not shown", 3 * kBound)) << daemon->Output();
    EXPECT_GE(daemon->CountLines("unknown packet type"), 1u);
    // At least 15 lines, or 5 per interval. For example, 4 intervals allow 20.
    EXPECT_LE(daemon->CountLines("unknown packet type"), std::max<std::size_t>(15, 5 * intervals));
    // The total number of lines is bounded as well, not only the warnings.
    EXPECT_LE(daemon->Lines().size(), std::max<std::size_t>(40, 10 + 6 * intervals)) << daemon->Output();
}

// 3000 connections from one process, or 300 from as many processes.
const Noise kNoises[] = {
    {"OneProcess", false, 3000},
    {"AProcessPerConnection", true, 300},
};

INSTANTIATE_TEST_SUITE_P(Peers, ComrouterdWarnings, ::testing::ValuesIn(kNoises),
                         [](const ::testing::TestParamInfo<Noise>& test) { return std::string(test.param.name); });

// ------------------------------------------------------------- the journal

// Standard error (and output) is a stream socket, as the journal's is, that
// JOURNAL_STREAM names: every line of the daemon starts with its syslog
// priority, those it once printed and those of failed system calls too.
TEST(ComrouterdJournal, EveryLineCarriesItsPriority) {
    enum class Path { free, regular_file, under_a_file, no_directory };
    const struct {
        const char* name;
        Path path;
        const char* line;
        const char* priority;
    } cases[] = {
        {"ready", Path::free, "comrouterd ready on ", "<6>"},
        {"a regular file at the path", Path::regular_file, "is not a socket", "<3>"},
        {"a path under a file", Path::under_a_file, "cannot check", "<3>"},
        // Its directory cannot be made: the socket cannot be bound.
        {"a path in no directory", Path::no_directory, "bind() failed: No such file or directory", "<3>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempDir directory("comrouterd_journal");
        std::string path = directory.File("router.sock");
        if (c.path == Path::regular_file || c.path == Path::under_a_file) {
            test_support::WriteFile(directory.File("file"), "not a socket");
            // under_a_file puts the socket path below a regular file, so its parent is not a
            // directory.
            path = c.path == Path::regular_file ? directory.File("file") : directory.File("file/router.sock");
        } else if (c.path == Path::no_directory) {
            // A path below /proc/self whose directory does not exist, so bind() fails.
            path = "/proc/self/comrouterd_journal/router.sock";
        }
        int ends[2];
        // A connected stream pair. The daemon's standard output and error go to ends[1], and the
        // test reads ends[0].
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        posix::UniqueFd reader(ends[0]);
        posix::UniqueFd journal(ends[1]);
        struct stat stream {};
        // JOURNAL_STREAM is the device and inode of that stream, joined by ':', as the journal
        // sets it.
        ASSERT_EQ(::fstat(journal.get(), &stream), 0);
        test_support::NotifySocket manager(directory.File("notify"));
        test_support::ForkOptions options;
        options.stdout_fd = journal.get();
        options.stderr_fd = journal.get();
        options.env = {{"JOURNAL_STREAM", std::to_string(stream.st_dev) + ":" + std::to_string(stream.st_ino)},
                       {"NOTIFY_SOCKET", manager.path()}};
        test_support::ForkedChild daemon = test_support::StartProgram(COMROUTERD_PATH, {"-s", path}, options);
        // The test closes its copy of the write end, so ReadToEnd returns once the daemon has
        // exited.
        journal.reset();
        if (c.path == Path::free) {
            ASSERT_EQ(manager.Receive(kBound), "READY=1");
            // In the free case the daemon runs until SIGTERM; the other cases end on their own
            // with status 1.
            ASSERT_TRUE(daemon.Signal(SIGTERM));
        }
        const std::string text = test_support::ReadToEnd(reader.get());
        EXPECT_EQ(daemon.WaitForExit(kBound), test_support::ExitedWith(c.path == Path::free ? 0 : 1));
        bool found = false;
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            // Every line starts with a one-digit priority in angle brackets.
            EXPECT_TRUE(line.size() > 3 && line[0] == '<' && line[2] == '>') << line;
            if (line.find(c.line) != std::string::npos) {
                found = true;
                EXPECT_EQ(line.substr(0, 3), c.priority) << line;
            }
        }
        EXPECT_TRUE(found) << text;
    }
}

// ------------------------------------------------------------------ the path

TEST(ComrouterdSocketPath, ReplacesNothingButASocketAndRemovesOnlyTheSocketItMade) {
    test_support::TempDir directory("comrouterd_path");
    const std::string path = directory.File("router.sock");
    test_support::WriteFile(path, "not a socket");
    {
        test_support::Process refused(COMROUTERD_PATH, test_support::ProcessOptions{{"-s", path}, {}, "", ""});
        const auto status = refused.WaitForExit(kBound);
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(status->exited);
        EXPECT_EQ(status->code, 1);
        EXPECT_TRUE(refused.FindLine("is not a socket")) << refused.Output();
    }
    // The daemon left the regular file unchanged.
    EXPECT_EQ(test_support::ReadFile(path), "not a socket");
    ASSERT_EQ(::unlink(path.c_str()), 0);

    // A second daemon takes the path over after the first one's socket was
    // removed; the first one ending leaves the second one's socket alone.
    auto first = start_daemon(path);
    // Removing the first daemon's socket lets a second daemon bind the same path while the first
    // one is still running.
    ASSERT_EQ(::unlink(path.c_str()), 0);
    auto second = start_daemon(path);
    ASSERT_TRUE(first->Signal(SIGTERM));
    const auto status = first->WaitForExit(kBound);
    ASSERT_TRUE(status.has_value());
    // The first daemon ends with status 0 and must not remove the socket the second one made.
    EXPECT_EQ(status->code, 0);
    RawClient client(path);
    EXPECT_TRUE(client.connected());
    EXPECT_TRUE(client.SendRecord(protocol::Hello{1, 1}));
    EXPECT_TRUE(client.RoundTrip());

    ASSERT_TRUE(second->Signal(SIGTERM));
    ASSERT_TRUE(second->WaitForExit(kBound).has_value());
    // On SIGTERM the second daemon removes its own socket.
    EXPECT_NE(::access(path.c_str(), F_OK), 0);
}

}  // namespace
