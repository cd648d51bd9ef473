// tessary as processes: the three VMs, each in a UTS namespace of its own
// with its VM's host name, sharing one communication daemon in a private
// temporary directory.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "linkcheck/vm_role.h"
#include "test_support/process.h"
#include "test_support/temp_dir.h"

namespace {

using std::chrono::milliseconds;
using test_support::Process;
using test_support::ProcessOptions;

// Serves as the timeout for every wait on start-up output: the router's ready line, each peer's
// "offered", the self-test deadline, the invalid-hostname lines and the exit after SIGTERM.
constexpr milliseconds kStartUp{5000};
// A check blocks up to 1 s when its self-test value does not come back (the
// very first one can run before the self-test subscription is in place on a
// slow machine); with 200 ms intervals that is five failed evaluations, so
// the retry limit must tolerate them.
constexpr std::uint32_t kRetry = 6;
// Check interval in milliseconds, passed to tessary as its second argument after kRetry.
constexpr std::uint32_t kInterval = 200;

// How many self-tests got their own value back, and whether one failed
// after the first success.
struct Selftests {
    // Count of "Received_Value from selftest" lines whose value equals the most recent
    // "Reference_Value" before them.
    int matched = 0;
    // Set only by a non-matching received value after the first match; mismatches before any match
    // are tolerated as start-up noise.
    bool mismatch_after_match = false;
};

// Scans the lines in order and remembers the last reference value, so each received value is
// compared with the reference that preceded it. For example, "Reference_Value: 7" followed by
// "Received_Value from selftest: 7" counts one match, and a later "Received_Value from selftest:
// 8" then sets mismatch_after_match.
Selftests count_selftests(const std::vector<std::string>& lines) {
    const std::string reference = "Reference_Value: ";
    const std::string received = "Received_Value from selftest: ";
    Selftests result;
    std::string sent;
    for (const auto& line : lines) {
        auto at = line.find(reference);
        if (at != std::string::npos) {
            // Takes the rest of the line after the marker, so the whole remainder must equal the
            // received value exactly.
            sent = line.substr(at + reference.size());
            continue;
        }
        at = line.find(received);
        if (at != std::string::npos) {
            if (line.substr(at + received.size()) == sent) {
                ++result.matched;
            } else if (result.matched > 0) {
                result.mismatch_after_match = true;
            }
        }
    }
    return result;
}

class Tessary : public ::testing::Test {
protected:
    // Each test gets a fresh temporary directory and its own comrouterd listening on a socket
    // inside it; the ASSERT ends the test before any process is started if the router never
    // reports ready.
    void SetUp() override {
        dir.emplace("tessary");
        socket = dir->File("comrouter.sock");
        ProcessOptions options;
        options.args = {"-s", socket};
        router.emplace(COMROUTERD_PATH, options);
        ASSERT_TRUE(router->WaitForLine("comrouterd ready", kStartUp)) << router->Output();
    }

    // The instances and the peers share this environment, so they all reach the router of this
    // test through the same socket.
    std::vector<std::pair<std::string, std::string>> environment() const {
        return {{"ZN_COM_SOCKET", socket}, {"ARA_LOG_LEVEL", "debug"}, test_support::TsanOptionsWithoutExitPause()};
    }

    // Returns as soon as the process is started, without waiting for any output; options.hostname
    // is the host name the instance sees, which selects its VM role.
    std::unique_ptr<Process> start_tessary(const std::string& host) {
        ProcessOptions options;
        options.args = {std::to_string(kRetry), std::to_string(kInterval)};
        options.env = environment();
        options.hostname = host;
        return std::make_unique<Process>(TESSARY_PATH, options);
    }

    // Waits for "offered" so the query interface exists before any instance looks for it; EXPECT
    // rather than ASSERT, so the peer is returned even after a timeout.
    std::unique_ptr<Process> start_peer(const std::string& pair, std::uint32_t value) {
        ProcessOptions options;
        options.args = {pair, std::to_string(value)};
        options.env = environment();
        auto peer = std::make_unique<Process>(TESSARY_TEST_PEER_PATH, options);
        EXPECT_TRUE(peer->WaitForLine("offered", kStartUp)) << peer->Output();
        return peer;
    }

    // Waits until the instance has had three self-tests with its own value back.
    void expect_selftests(Process& process, const std::string& host) {
        const auto deadline = std::chrono::steady_clock::now() + kStartUp;
        // Recounts all lines on each pass; the WaitForLine below starts at the current line count,
        // so it waits only for new output, and at most 100 ms, before the deadline is checked
        // again.
        while (count_selftests(process.Lines()).matched < 3 && std::chrono::steady_clock::now() < deadline) {
            process.WaitForLine("Received_Value from selftest", milliseconds(100), process.Lines().size());
        }
        const auto result = count_selftests(process.Lines());
        EXPECT_GE(result.matched, 3) << host << ":\n" << process.Output();
        EXPECT_FALSE(result.mismatch_after_match) << host << ":\n" << process.Output();
    }

    // Members are destroyed in reverse order, so the router process goes before the temporary
    // directory holding its socket.
    std::optional<test_support::TempDir> dir;
    std::string socket;
    std::optional<Process> router;
};

TEST_F(Tessary, EachVmGetsItsOwnSelftestValueBackAndAnswersItsPeersQueries) {
    // The peers offer the query interfaces before the instances look for them.
    auto apPeer = start_peer("AP_HK", 4711);
    auto jpPeer = start_peer("JP_HK", 815);
    // The largest uint32 value, which must come back printed in decimal as 4294967295.
    auto hkPeer = start_peer("HK_AP2", 0xFFFFFFFFu);
    const std::vector<std::string> hosts{linkcheck::kHousekeepingHostName, linkcheck::kAdaptiveHostName,
                                         linkcheck::kJavaHostName};
    std::vector<std::unique_ptr<Process>> instances;
    instances.reserve(hosts.size());
    for (const auto& host : hosts) {
        instances.push_back(start_tessary(host));
    }
    // All three instances must pass their self-tests before the query/response pairs are checked.
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        expect_selftests(*instances[i], hosts[i]);
    }
    const struct {
        Process* peer;
        const char* response;
        Process* answerer;
        const char* sent;
    } pairs[] = {
        {apPeer.get(), "response 4711", instances[0].get(), "Send response from HK to AP with value: 4711"},
        {jpPeer.get(), "response 815", instances[0].get(), "Send response from HK to JP with value: 815"},
        {hkPeer.get(), "response 4294967295", instances[1].get(), "Send response from AP to HK with value: 4294967295"},
    };
    for (const auto& pair : pairs) {
        // Allows more than the 10 s after which a peer gives up with status 1.
        const auto status = pair.peer->WaitForExit(milliseconds(12000));
        ASSERT_TRUE(status.has_value()) << pair.peer->Output();
        EXPECT_TRUE(status->exited && status->code == 0) << Describe(*status) << "\n" << pair.peer->Output();
        EXPECT_TRUE(pair.peer->FindLine(pair.response)) << pair.peer->Output();
        EXPECT_TRUE(pair.answerer->FindLine(pair.sent)) << pair.answerer->Output();
    }
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        EXPECT_TRUE(instances[i]->Running()) << hosts[i] << ":\n" << instances[i]->Output();
        EXPECT_FALSE(instances[i]->FindLine("COM: Invalid hostname")) << hosts[i];
        // Reports of the sanitizer builds.
        EXPECT_FALSE(instances[i]->FindLine("Sanitizer")) << instances[i]->Output();
        EXPECT_FALSE(instances[i]->FindLine("runtime error:")) << instances[i]->Output();
    }
}

// The second wait starts after the first match, so it proves the error is logged again on a later
// check, not just once.
TEST_F(Tessary, AnUnknownHostNameIsLoggedOnEveryCheckAndTheInstanceStaysAlive) {
    auto instance = start_tessary("unknown-vm");
    const auto first = instance->WaitForLine("COM: Invalid hostname: unknown-vm", kStartUp);
    ASSERT_TRUE(first) << instance->Output();
    ASSERT_TRUE(instance->WaitForLine("COM: Invalid hostname: unknown-vm", kStartUp, *first + 1)) << instance->Output();
    EXPECT_TRUE(instance->Running());
    // With an unknown host name no self-test may be sent.
    EXPECT_FALSE(instance->FindLine("Send selftest")) << instance->Output();
    // SIGTERM must lead to an orderly stop with status 0 and "Stopped monitoring.".
    instance->Signal(SIGTERM);
    const auto status = instance->WaitForExit(kStartUp);
    ASSERT_TRUE(status.has_value()) << instance->Output();
    EXPECT_TRUE(status->exited && status->code == 0) << Describe(*status);
    EXPECT_TRUE(instance->FindLine("Stopped monitoring."));
}

TEST_F(Tessary, EveryInstanceEndsWithStatusZeroWhenTheCommunicationBreaks) {
    const std::vector<std::string> hosts{linkcheck::kHousekeepingHostName, linkcheck::kAdaptiveHostName,
                                         linkcheck::kJavaHostName};
    std::vector<std::unique_ptr<Process>> instances;
    instances.reserve(hosts.size());
    for (const auto& host : hosts) {
        instances.push_back(start_tessary(host));
    }
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        expect_selftests(*instances[i], hosts[i]);
    }
    // SIGKILL breaks the communication abruptly, without any shutdown by the router.
    ASSERT_TRUE(router->Signal(SIGKILL));
    const auto broken = std::chrono::steady_clock::now();
    // (retry + 2) intervals, the self-test wait of a check in progress, and a
    // margin for slow (sanitizer) builds.
    const milliseconds bound((kRetry + 2) * kInterval + 1000 + 2500);
    // With kRetry 6 and kInterval 200 the bound is 8 × 200 + 1000 + 2500 = 5100 ms; each wait gets
    // the full bound, and the check after the loop requires that all three instances ended within
    // it, counted from the kill.
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        const auto status = instances[i]->WaitForExit(bound);
        ASSERT_TRUE(status.has_value()) << hosts[i] << " still running:\n" << instances[i]->Output();
        EXPECT_TRUE(status->exited && status->code == 0) << hosts[i] << ": " << Describe(*status);
        // The line each instance must log when it ends.
        EXPECT_TRUE(instances[i]->FindLine("Process com-daemon-1-container: exit.")) << instances[i]->Output();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - broken, bound);
}

}  // namespace
