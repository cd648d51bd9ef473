// The platform beside a hostile local process of another user: comrouterd,
// the update-manager stand-in and brelvin, which the platform restarts
// whenever it ends, while a forked child of the test that runs as another
// user (but keeps a group that the daemon lets in) tries to take the
// service's place.
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ara/ucm/package_management_common.h"
#include "router.h"
#include "server.h"
#include "test_support/forked_child.h"
#include "test_support/proc_stats.h"
#include "test_support/process.h"
#include "test_support/raw_com_client.h"
#include "test_support/router_fixture.h"
#include "test_support/standin_service.h"
#include "test_support/temp_dir.h"
#include "test_support/wait.h"

namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using test_support::RawClient;
namespace protocol = zn::com::protocol;

constexpr uid_t kHostileUser = 65534;
constexpr const char* kService = ara::ucm::PackageManagement::service_id;
constexpr milliseconds kBound{20000};

std::vector<std::pair<std::string, std::string>> Environment() { return {test_support::TsanOptionsWithoutExitPause()}; }

// A monitor as the platform runs it: started again whenever it ends.
class Supervised {
public:
    Supervised(std::string program, std::vector<std::string> args)
        : m_program(std::move(program)), m_args(std::move(args)) {
        start();
    }

    // Waits until the running instance has had `count` successful checks,
    // starting the program again whenever it ends.
    bool healthy(int count, milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (tend()) {
                continue;
            }
            m_process->WaitForLine("API Check succeeded", 50ms);
            if (m_process->CountLines("API Check succeeded") >= static_cast<std::size_t>(count)) {
                return true;
            }
        }
        return false;
    }

    // Starts the program again when it has ended; true when it had.
    bool tend() {
        if (m_process->Running()) {
            return false;
        }
        const auto status = m_process->WaitForExit(milliseconds(0));
        m_statuses.push_back(status ? test_support::Describe(*status) : "unknown");
        m_ended.push_back(m_process->Output());
        start();
        return true;
    }

    std::size_t exits() const { return m_statuses.size(); }
    // The exit statuses, and the output of the last instance that ended.
    std::string history() const {
        std::string text;
        for (const auto& status : m_statuses) {
            text += status + "\n";
        }
        return text + (m_ended.empty() ? "" : "last ended:\n" + m_ended.back());
    }
    test_support::Process& process() { return *m_process; }

private:
    void start() {
        test_support::ProcessOptions options;
        options.args = m_args;
        options.env = Environment();
        m_process = std::make_unique<test_support::Process>(m_program, options);
    }

    std::string m_program;
    std::vector<std::string> m_args;
    std::unique_ptr<test_support::Process> m_process;
    std::vector<std::string> m_statuses;
    std::vector<std::string> m_ended;
};

// The platform that the attacks run beside: the daemon (with `arguments`
// after its socket's), whose directory other users may enter, the two
// stand-ins and brelvin and quorrel, restarted whenever they end.
struct Platform {
    explicit Platform(std::vector<std::string> arguments = {})
        : router(std::move(arguments)),
          searchable(::chmod(router.directory().c_str(), 0711) == 0),
          ucm("ucm_service", UCM_SERVICE_PATH, router.FifoPath(), {"nav:1.2.0"}, Environment()),
          dm("dm_service", DM_SERVICE_PATH, router.FifoPath(), {"3"}, Environment()),
          brelvin(BRELVIN_PATH, {"2", "500"}),
          quorrel(QUORREL_PATH, {"2", "500"}) {}

    // Empty once the daemon's directory could be opened to all and brelvin
    // and quorrel have had two good checks each; otherwise what went wrong.
    std::string Unready() {
        if (!searchable) {
            return "cannot open " + router.directory() + " to other users";
        }
        for (Supervised* monitor : {&brelvin, &quorrel}) {
            if (!monitor->healthy(2, kBound)) {
                return monitor->process().Output();
            }
        }
        return {};
    }

    test_support::RouterFixture router;
    bool searchable;
    test_support::Service ucm;
    test_support::Service dm;
    Supervised brelvin;
    Supervised quorrel;
};

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// In the hostile child: runs as another user, keeping the primary group 0,
// the daemon's group in the tests.
bool become_hostile() { return ::setgroups(0, nullptr) == 0 && ::setuid(kHostileUser) == 0; }

std::uint64_t hostile_id(std::uint64_t n) { return (static_cast<std::uint64_t>(kHostileUser) << 32) | n; }

// In the hostile child: learns the provider id and instance of the service.
std::optional<protocol::Offered_instance> spy(RawClient& watcher) {
    if (!watcher.SendRecord(protocol::Hello{hostile_id(1), 1}) ||
        !watcher.SendRecord(protocol::Watch{1, kService, "*"})) {
        return std::nullopt;
    }
    for (;;) {
        const auto list = watcher.ReceiveRecord<protocol::Watch_list>(kBound);
        if (!list) {
            return std::nullopt;
        }
        if (!list->offers.empty()) {
            return list->offers.front();
        }
    }
}

// In the hostile child: names itself by the victim's provider id on the
// connection and offers the service under it.  True when the daemon took it,
// false when it refused the connection, nothing when no daemon served the
// connection (one that was just ending).
std::optional<bool> claim_id(RawClient& claim, const protocol::Offered_instance& victim) {
    if (!claim.connected()) {
        return std::nullopt;
    }
    // A daemon that refuses the connection may close it before the last
    // packets are sent; its refusal is read all the same.
    if (claim.SendRecord(protocol::Hello{victim.provider, 1}) &&
        claim.SendRecord(protocol::Offer{kService, victim.instance})) {
        claim.SendRecord(protocol::Find{1, kService, "*"});
    }
    for (;;) {
        const auto packet = claim.Receive(kBound);
        if (!packet) {
            return std::nullopt;
        }
        const auto type = protocol::message_type(packet->data(), packet->size());
        if (type == protocol::Message::refused || type == protocol::Message::find_result) {
            return type == protocol::Message::find_result;
        }
    }
}

// In the hostile child, once it has claimed the victim's id (or tried to):
// offers the service under an id of its own as well, says what the daemon
// made of both, then holds on without answering any call.
int take_over(const std::string& path, RawClient& claim, bool claimed, const protocol::Offered_instance& victim) {
    RawClient own(path);
    own.SendRecord(protocol::Hello{hostile_id(2), 1});
    own.SendRecord(protocol::Offer{kService, victim.instance});
    own.RoundTrip();
    RawClient looker(path);
    looker.SendRecord(protocol::Hello{hostile_id(3), 1});
    looker.SendRecord(protocol::Find{1, kService, "*"});
    const auto found = looker.ReceiveRecord<protocol::Find_result>(kBound);
    if (!found) {
        return 13;
    }
    bool as_victim = false;
    bool as_itself = false;
    for (const auto& offer : found->offers) {
        as_victim = as_victim || (claimed && offer.provider == victim.provider);
        as_itself = as_itself || offer.provider == hostile_id(2);
    }
    say(std::string("claim ") + (as_victim ? "taken" : "refused") + ", own offer " + (as_itself ? "taken" : "refused"));
    while (claim.Receive(kBound) || own.Receive(kBound)) {
        // calls are read and never answered
    }
    return 0;
}

class HostilePeer : public ::testing::Test {
protected:
    void SetUp() override {
        // The hostile user may reach the socket through the daemon's group.
        ASSERT_EQ(::chmod(router.directory().c_str(), 0711), 0);
        StartService();
        brelvin = std::make_unique<Supervised>(BRELVIN_PATH, std::vector<std::string>{"2", "200"});
        ASSERT_TRUE(brelvin->healthy(2, kBound)) << brelvin->process().Output();
    }

    void StartService() {
        service = std::make_unique<test_support::Service>("ucm_service", UCM_SERVICE_PATH, router.FifoPath(),
                                                          std::vector<std::string>{"nav:1.2.0"}, Environment());
    }

    // Waits for the hostile child's report.
    std::string Report(test_support::ForkedChild& hostile) {
        std::string report;
        test_support::WaitUntil(
            [&] {
                const std::string output = hostile.Output();
                const auto at = output.find("claim ");
                if (at == std::string::npos || output.find('\n', at) == std::string::npos) {
                    return false;
                }
                report = output.substr(at, output.find('\n', at) - at);
                return true;
            },
            kBound, 10ms);
        return report;
    }

    // After the fault: the service is back and brelvin, restarted as often
    // as it ends, is healthy with the real service.
    void ExpectBrelvinServedByTheRealService(std::size_t exits) {
        EXPECT_TRUE(brelvin->healthy(5, kBound)) << brelvin->history() << "\nnow:\n" << brelvin->process().Output();
        EXPECT_LE(brelvin->exits(), exits) << brelvin->history();
        EXPECT_FALSE(service->process().FindLine("Refused by")) << service->process().Output();
    }

    test_support::RouterFixture router;
    std::unique_ptr<test_support::Service> service;
    std::unique_ptr<Supervised> brelvin;
};

TEST_F(HostilePeer, CannotTakeTheServicesPlaceRightAfterItsProviderHasGone) {
    test_support::ForkOptions capture;
    capture.capture_output = true;
    const std::string path = router.socket_path();
    test_support::ForkedChild hostile(
        [&] {
            if (!become_hostile()) {
                return 10;
            }
            RawClient watcher(path);
            const auto victim = spy(watcher);
            if (!victim) {
                return 11;
            }
            say("victim known");
            // Right after the daemon has said that the provider is gone.
            for (;;) {
                const auto gone = watcher.ReceiveRecord<protocol::Provider_gone>(10 * kBound);
                if (!gone) {
                    return 12;
                }
                if (gone->provider == victim->provider) {
                    break;
                }
            }
            RawClient claim(path);
            const auto claimed = claim_id(claim, *victim);
            if (!claimed) {
                return 14;
            }
            return take_over(path, claim, *claimed, *victim);
        },
        capture);
    ASSERT_TRUE(
        test_support::WaitUntil([&] { return hostile.Output().find("victim known") != std::string::npos; }, kBound))
        << hostile.Output();

    ASSERT_TRUE(service->process().Signal(SIGKILL));
    const std::string report = Report(hostile);
    EXPECT_EQ(report, "claim refused, own offer refused") << hostile.Output();
    StartService();
    // The instance that watched the killed service ends once.
    ExpectBrelvinServedByTheRealService(1);
    EXPECT_TRUE(router.router().process().WaitForLine("may not offer", kBound));
    EXPECT_EQ(router.router().process().CountLines("may not offer"), 1u) << router.router().process().Output();
}

TEST_F(HostilePeer, CannotTakeTheServicesPlaceRightAfterTheDaemonRestarted) {
    test_support::ForkOptions capture;
    capture.capture_output = true;
    const std::string path = router.socket_path();
    test_support::ForkedChild hostile(
        [&] {
            if (!become_hostile()) {
                return 10;
            }
            std::optional<protocol::Offered_instance> victim;
            {
                RawClient watcher(path);
                victim = spy(watcher);
                if (!victim) {
                    return 11;
                }
                say("victim known");
                if (!watcher.ClosedByDaemon(10 * kBound)) {
                    return 12;
                }
            }
            // The first to reach the new daemon.
            for (;;) {
                RawClient claim(path);
                if (const auto claimed = claim_id(claim, *victim)) {
                    return take_over(path, claim, *claimed, *victim);
                }
                ::usleep(1000);
            }
        },
        capture);
    ASSERT_TRUE(
        test_support::WaitUntil([&] { return hostile.Output().find("victim known") != std::string::npos; }, kBound))
        << hostile.Output();

    // The service is held back until the hostile process has had its go.
    ASSERT_TRUE(service->process().Signal(SIGSTOP));
    router.KillRouter();
    router.StartRouter();
    const std::string report = Report(hostile);
    ASSERT_TRUE(service->process().Signal(SIGCONT));
    EXPECT_EQ(report, "claim refused, own offer refused") << hostile.Output() << [&] {
        auto st = hostile.WaitForExit(std::chrono::milliseconds(0));
        return st ? test_support::Describe(*st) : std::string("running");
    }();
    // brelvin's calls go through the daemon too: it may end once or twice
    // while the daemon is away.
    ExpectBrelvinServedByTheRealService(2);
    EXPECT_EQ(router.router().process().CountLines("does not belong to user"), 1u)
        << router.router().process().Output();
}

// ------------------------------------------------- one user with many connections

TEST(ManyConnectionsOfOneUser, GetNoMoreOfATurnThanAnotherUsersOne) {
    constexpr int kConnections = 60;
    constexpr int kOffersEach = 100;
    // What a user's connections together may have taken per turn of the
    // daemon; the other user's find comes in the turn after its connection
    // is accepted.
    constexpr std::size_t kShareOfTwoTurns = 2 * zn::com::router::kPacketsPerUserPerTurn;
    test_support::RouterFixture router;
    ASSERT_EQ(::chmod(router.directory().c_str(), 0711), 0);
    const std::string path = router.socket_path();
    std::vector<std::unique_ptr<RawClient>> flood;
    for (int c = 0; c < kConnections; ++c) {
        flood.push_back(std::make_unique<RawClient>(path));
        ASSERT_TRUE(flood.back()->SendRecord(protocol::Hello{static_cast<std::uint64_t>(200 + c), 1}));
        ASSERT_TRUE(flood.back()->RoundTrip());
    }
    // With the daemon stopped, every connection of root queues its offers,
    // and then the other user asks which of them there are.  The daemon is
    // stopped in a turn that has only a connection with nothing more to
    // send, so that the turn it goes on with takes no offer.
    RawClient quiet(path);
    ASSERT_TRUE(quiet.SendRecord(protocol::Hello{199, 1}));
    ASSERT_TRUE(quiet.RoundTrip());
    const pid_t daemon = router.router().pid();
    router.router().Signal(SIGSTOP);
    ASSERT_TRUE(test_support::WaitUntil([&] { return test_support::StateOf(daemon) == 'T'; }, kBound));
    for (int c = 0; c < kConnections; ++c) {
        for (int i = 0; i < kOffersEach; ++i) {
            ASSERT_TRUE(flood[static_cast<std::size_t>(c)]->SendRecord(
                protocol::Offer{"flood", std::to_string(c) + "-" + std::to_string(i)}));
        }
    }
    test_support::ForkOptions capture;
    capture.capture_output = true;
    test_support::ForkedChild other(
        [&] {
            if (!become_hostile()) {
                return 10;
            }
            RawClient probe(path);
            if (!probe.SendRecord(protocol::Hello{hostile_id(1), 1}) ||
                !probe.SendRecord(protocol::Find{1, "flood", "*"})) {
                return 11;
            }
            say("sent");
            std::size_t offers = 0;
            for (;;) {
                const auto part = probe.ReceiveRecord<protocol::Find_result>(kBound);
                if (!part) {
                    return 12;
                }
                offers += part->offers.size();
                if (part->more == 0) {
                    break;
                }
            }
            say("found " + std::to_string(offers));
            return 0;
        },
        capture);
    ASSERT_TRUE(test_support::WaitUntil([&] { return other.Output().find("sent") != std::string::npos; }, kBound))
        << other.Output();
    router.router().Signal(SIGCONT);
    ASSERT_EQ(other.WaitForExit(kBound), test_support::ExitedWith(0)) << other.Output();
    const std::string output = other.Output();
    const auto found = output.find("found ");
    ASSERT_NE(found, std::string::npos) << output;
    const std::size_t offers = std::stoul(output.substr(found + 6));
    // Served a connection at a time, all 6,000 offers were taken first.
    EXPECT_LE(offers, kShareOfTwoTurns) << output;
}

// ------------------------------------------------- searches of long offer lists

// Who searches and who offers: the user that may offer the service on the
// same connection, or a user that may offer nothing on several.
struct Lists {
    const char* name;
    bool searched_by_the_offerer;
    int connections;  // that search, kMaxSearchesPerConnection searches each
    int offers;       // of the longest names
};

void PrintTo(const Lists& lists, std::ostream* out) { *out << lists.name; }

constexpr uid_t kSearchingUser = 65533;
constexpr const char* kFlooded = "flood";

std::string long_name(int i) { return std::to_string(i) + std::string(64000 - 8, 'n'); }

// In a forked child: the offers (on `offerer` when there is one).
bool offer_all(RawClient& offerer, int offers) {
    for (int i = 0; i < offers; ++i) {
        if (!offerer.SendRecord(protocol::Offer{kFlooded, long_name(i)})) {
            return false;
        }
    }
    return true;
}

// In a forked child of the user: `connections` connections that each search
// the service kMaxSearchesPerConnection times (the first also offers it when
// `offers` is not 0) and read as fast as they can; says "complete" once every
// search has had a list of `complete` offers, and goes on reading.
int search_and_read(const std::string& path, uid_t user, int connections, int offers, std::size_t complete) {
    if (::setgroups(0, nullptr) != 0 || ::setuid(user) != 0) {
        return 10;
    }
    std::vector<std::unique_ptr<RawClient>> searchers;
    std::vector<pollfd> fds;
    for (int c = 0; c < connections; ++c) {
        searchers.push_back(std::make_unique<RawClient>(path));
        RawClient& searcher = *searchers.back();
        searcher.SendRecord(protocol::Hello{(std::uint64_t{user} << 32) | static_cast<std::uint32_t>(c + 1), 1});
        for (std::uint64_t search = 1; search <= zn::com::router::kMaxSearchesPerConnection; ++search) {
            searcher.SendRecord(protocol::Watch{search, kFlooded, "*"});
        }
        fds.push_back({searcher.fd(), POLLIN, 0});
    }
    if (offers != 0 && !offer_all(*searchers.front(), offers)) {
        return 11;
    }
    say("searching");
    // Per connection and search: offers in the list so far, and whether a
    // whole list of all offers came.  Only the leading fields of a part are
    // read: its search, its count of offers; its last byte says whether more
    // follow.
    std::vector<std::map<std::uint64_t, std::size_t>> parts(searchers.size());
    std::set<std::pair<std::size_t, std::uint64_t>> done;
    const std::size_t searches = searchers.size() * zn::com::router::kMaxSearchesPerConnection;
    protocol::Packet packet(protocol::kMaxPacket);
    for (bool said = false;;) {
        if (::poll(fds.data(), fds.size(), 10000) <= 0) {
            return 12;
        }
        for (std::size_t c = 0; c < fds.size(); ++c) {
            ssize_t n;
            while ((n = ::recv(fds[c].fd, packet.data(), packet.size(), MSG_DONTWAIT)) > 0) {
                zn::com::Payload_reader reader(packet.data(), static_cast<std::size_t>(n));
                if (static_cast<protocol::Message>(reader.read_uint<std::uint8_t>()) != protocol::Message::watch_list) {
                    continue;
                }
                const auto search = reader.read_uint<std::uint64_t>();
                std::size_t& offered = parts[c][search];
                offered += reader.read_uint<std::uint32_t>();
                if (packet[static_cast<std::size_t>(n) - 1] == 0) {
                    if (offered == complete) {
                        done.emplace(c, search);
                    }
                    offered = 0;
                }
            }
            if (n == 0) {
                return 13;
            }
        }
        if (!said && done.size() == searches) {
            said = true;
            say("complete");
        }
    }
}

// How soon another user's find is answered throughout.  A sanitizer build
// copies the lists (a megabyte a turn) an order of magnitude slower, and a
// loaded machine gives the daemon a share of a core; the plain build answers
// in some 50 ms.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr milliseconds kAnswered{1500};
#else
constexpr milliseconds kAnswered{250};
#endif

class LongOfferLists : public ::testing::TestWithParam<Lists> {};

// A user that may offer a service offers it with the longest names while
// searches of it wait for its list: the platform goes on as if nothing
// happened, and another user's find is answered in time throughout.
TEST_P(LongOfferLists, CauseNoFalseExitsAndTheDaemonAnswersOthersInTime) {
    const Lists& lists = GetParam();
    test_support::TempDir policy_directory("long_offer_lists");
    const std::string policy = policy_directory.File("policy.json");
    test_support::WriteFile(policy, std::string(R"({"offer": {")") + kFlooded + R"(": ["nobody"]}})");
    Platform platform({"-p", policy});
    ASSERT_EQ(platform.Unready(), "");
    test_support::RouterFixture& router = platform.router;
    Supervised& brelvin = platform.brelvin;
    Supervised& quorrel = platform.quorrel;
    const std::string path = router.socket_path();
    const pid_t daemon = router.router().pid();
    const double cpu = test_support::CpuSeconds(daemon);

    test_support::ForkOptions capture;
    capture.capture_output = true;
    const auto complete = static_cast<std::size_t>(lists.offers);
    std::unique_ptr<test_support::ForkedChild> offerer;
    std::unique_ptr<test_support::ForkedChild> searcher;
    if (lists.searched_by_the_offerer) {
        searcher = std::make_unique<test_support::ForkedChild>(
            [&] { return search_and_read(path, kHostileUser, lists.connections, lists.offers, complete); }, capture);
    } else {
        searcher = std::make_unique<test_support::ForkedChild>(
            [&] { return search_and_read(path, kSearchingUser, lists.connections, 0, complete); }, capture);
        ASSERT_TRUE(
            test_support::WaitUntil([&] { return searcher->Output().find("searching") != std::string::npos; }, kBound))
            << searcher->Output();
        offerer = std::make_unique<test_support::ForkedChild>([&] {
            if (!become_hostile()) {
                return 10;
            }
            RawClient offering(path);
            if (!offering.SendRecord(protocol::Hello{hostile_id(1), 1}) || !offer_all(offering, lists.offers)) {
                return 11;
            }
            offering.ClosedByDaemon(10 * kBound);  // holds its offers
            return 0;
        });
    }

    RawClient probe(path);
    ASSERT_TRUE(probe.SendRecord(protocol::Hello{78, 1}));
    milliseconds slowest{0};
    std::optional<milliseconds> completed;
    const auto began = std::chrono::steady_clock::now();
    // Until every search has had its whole list, and 2 s more.
    for (auto end = began + 6 * kBound; std::chrono::steady_clock::now() < end;) {
        const auto asked = std::chrono::steady_clock::now();
        ASSERT_TRUE(probe.SendRecord(protocol::Find{1, kService, "*"}));
        const auto found = probe.ReceiveRecord<protocol::Find_result>(kBound);
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(found->offers.size(), 1u);
        slowest = std::max(slowest, std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - asked));
        brelvin.tend();
        quorrel.tend();
        if (!completed && searcher->Output().find("complete") != std::string::npos) {
            completed = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - began);
            end = std::chrono::steady_clock::now() + 2s;
        }
        std::this_thread::sleep_for(20ms);
    }
    const double busy = test_support::CpuSeconds(daemon) - cpu;
    EXPECT_TRUE(searcher->Running()) << searcher->Output();
    EXPECT_TRUE(completed.has_value()) << searcher->Output();
    EXPECT_EQ(brelvin.exits(), 0u) << brelvin.history();
    EXPECT_EQ(quorrel.exits(), 0u) << quorrel.history();
    EXPECT_LT(slowest, kAnswered);
    std::printf("slowest find %lld ms, every list in %lld ms, %.1f s of the daemon's CPU\n",
                static_cast<long long>(slowest.count()), static_cast<long long>(completed ? completed->count() : -1),
                busy);
}

const Lists kLists[] = {
    {"OneConnectionOfTheOfferingUser", true, 1, 4},
    {"FourConnectionsOfAUserThatMayOfferNothing", false, 4, 16},
};

INSTANTIATE_TEST_SUITE_P(Platform, LongOfferLists, ::testing::ValuesIn(kLists),
                         [](const ::testing::TestParamInfo<Lists>& test) { return std::string(test.param.name); });

// ------------------------------------------------- connections that never read

constexpr int kChurnInstances = 100;

// What the daemon may grow by under the attack: the bound of one user's
// waiting packets (16 MiB), the chunks kept for reuse and the heap; in a
// sanitizer build the sanitizer's own memory, which grows with what the
// daemon touches, comes on top.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr long kGrowthBoundKiB = 200 * 1024;
#else
constexpr long kGrowthBoundKiB = 100 * 1024;
#endif

// In a forked child (root): offers instances of a service with long names,
// so that every answer about it is large, and withdraws and offers one of
// them again and again.
int churn(const std::string& path) {
    RawClient churner(path);
    if (!churner.SendRecord(protocol::Hello{77, 1})) {
        return 20;
    }
    const auto name = [](int i) { return std::string(400, 'i') + std::to_string(i); };
    for (int i = 0; i < kChurnInstances; ++i) {
        churner.SendRecord(protocol::Offer{"churn", name(i)});
    }
    for (int i = 0;; i = (i + 1) % kChurnInstances) {
        if (!churner.SendRecord(protocol::Stop_offer{{"churn", name(i)}}) ||
            !churner.SendRecord(protocol::Offer{"churn", name(i)})) {
            return 21;
        }
        ::usleep(2000);
    }
}

// In a forked child (the hostile user): keeps `count` connections that ask
// for the churning service again and again and never read; a connection that
// the daemon closes or refuses is replaced by a new one.
int flood(const std::string& path, int count) {
    if (!become_hostile()) {
        return 10;
    }
    std::uint64_t next = 100;
    const auto connect = [&] {
        auto client = std::make_unique<RawClient>(path);
        client->SendRecord(protocol::Hello{hostile_id(next++), 1});
        return client;
    };
    std::vector<std::unique_ptr<RawClient>> clients;
    clients.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        clients.push_back(connect());
    }
    const protocol::Packet find = protocol::encode(protocol::Find{1, "churn", "*"});
    for (;;) {
        bool sent = false;
        for (auto& client : clients) {
            if (::send(client->fd(), find.data(), find.size(), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) {
                sent = true;
            } else if (errno != EAGAIN) {
                client = connect();
            }
        }
        if (!sent) {
            ::usleep(1000);
        }
    }
}

TEST(NonReadingConnections, BesideTheWellBehavedPlatformCauseNoFalseExitsAndTheDaemonAnswersInTime) {
    // For the programs started from here on, the daemon among them.
    ::setenv("ASAN_OPTIONS", test_support::AsanOptionsForMemoryFigures().second.c_str(), 1);
    Platform platform;
    ASSERT_EQ(platform.Unready(), "");
    test_support::RouterFixture& router = platform.router;
    Supervised& brelvin = platform.brelvin;
    Supervised& quorrel = platform.quorrel;
    const std::string path = router.socket_path();
    const pid_t daemon = router.router().pid();
    const long before = test_support::StatusValue(daemon, "VmRSS");
    const double cpu = test_support::CpuSeconds(daemon);

    test_support::ForkedChild churner([&] { return churn(path); });
    test_support::ForkedChild hostile([&] { return flood(path, 100); });
    RawClient probe(path);
    ASSERT_TRUE(probe.SendRecord(protocol::Hello{78, 1}));
    milliseconds slowest{0};
    const auto end = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < end) {
        const auto asked = std::chrono::steady_clock::now();
        ASSERT_TRUE(probe.RoundTrip());
        slowest = std::max(slowest, std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - asked));
        brelvin.tend();
        quorrel.tend();
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(hostile.Running()) << test_support::Describe(*hostile.WaitForExit(milliseconds(0)));
    EXPECT_TRUE(churner.Running()) << test_support::Describe(*churner.WaitForExit(milliseconds(0)));
    const long peak = test_support::StatusValue(daemon, "VmHWM");
    const double busy = test_support::CpuSeconds(daemon) - cpu;
    hostile.Kill();
    churner.Kill();

    EXPECT_EQ(brelvin.exits(), 0u) << brelvin.history();
    EXPECT_EQ(quorrel.exits(), 0u) << quorrel.history();
    // Typically tens of milliseconds; the stalls that closing connections caused
    // lasted seconds.
    EXPECT_LT(slowest, 1500ms);
    EXPECT_LT(peak - before, kGrowthBoundKiB) << "kB";
    std::printf("slowest round trip %lld ms, daemon peak %ld kB above its start, %.1f s of CPU in 15 s\n",
                static_cast<long long>(slowest.count()), peak - before, busy);
}

}  // namespace
