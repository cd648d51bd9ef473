// halvane as a process against a storage provisioned by kvs-provision in a
// private storage directory: it stays alive while the entry holds the
// reference value, ends with status 0 when the storage fails, and stops in
// order on SIGTERM.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "servicechecks/pm_observable.h"
#include "test_support/per_storage.h"
#include "test_support/process.h"
#include "test_support/temp_dir.h"
#include "test_support/wait.h"

namespace {

using std::chrono::milliseconds;
using test_support::Process;
using test_support::ProcessOptions;

constexpr int kRetry = 1;
constexpr int kInterval = 200;
constexpr milliseconds kStartUp{5000};
// A failure is reported at the (retry + 1)-th failed evaluation; the first
// fails at most 2.5 intervals after the last success.  The margin is for a
// loaded machine.
constexpr milliseconds kFailureBound{(kRetry + 3) * kInterval + 3000};

const std::string kReference = std::to_string(servicechecks::kPersistencyReferenceValue);
const std::string kOk = "Comparison between initial_data and reference_value OK!";

class Halvane : public test_support::StorageDirectoryTest {
public:
    // Runs kvs-provision on the private directory; true for status 0.
    bool Provision(const std::vector<std::string>& args) {
        const test_support::ProvisionResult result = test_support::RunProvision(KVS_PROVISION_PATH, dir.path(), args);
        EXPECT_EQ(result.status, 0) << result.output;
        return result.status == 0;
    }

    void Start(std::vector<std::string> args = {std::to_string(kRetry), std::to_string(kInterval)}) {
        ProcessOptions options;
        options.args = std::move(args);
        // ThreadSanitizer waits a second at every exit by default; the
        // deadlines here are about the program, not the sanitizer.
        options.env = {
            {"ARA_PER_DIR", dir.path()}, {"ARA_LOG_LEVEL", "debug"}, test_support::TsanOptionsWithoutExitPause()};
        halvane.emplace(HALVANE_PATH, options);
    }

    // Index of the first line at or after `from` with the text; fails the test when it does not come in time.
    std::size_t Expect(const std::string& text, milliseconds timeout = kStartUp, std::size_t from = 0) {
        const auto index = halvane->WaitForLine(text, timeout, from);
        EXPECT_TRUE(index.has_value()) << "no line with '" << text << "'; output:\n" << halvane->Output();
        return index.value_or(0);
    }

    // A storage file cut in the middle.
    void Corrupt() {
        test_support::WriteFile(StorageFile(servicechecks::kPersistencyStorageName),
                                "{\"format\": \"ara-per-kvs\", \"ver");
    }

    // The storage file as written, followed by a NUL byte and garbage.
    void AppendGarbage() {
        std::ofstream file(StorageFile(servicechecks::kPersistencyStorageName), std::ios::app | std::ios::binary);
        file << std::string("\0 garbage", 9);
    }

    std::optional<Process> halvane;
};

TEST_F(Halvane, StaysAliveOnTheProvisionedEntryAndStopsInOrderOnSigterm) {
    ASSERT_TRUE(Provision({"default"}));
    Start();
    const std::size_t connected = Expect("Created new client");
    Expect("Started monitoring.", kStartUp, connected);
    // Several intervals, each with a successful check.
    ASSERT_TRUE(test_support::WaitUntil([&] { return halvane->CountLines(kOk) >= 6; }, std::chrono::seconds(10)))
        << halvane->Output();
    Expect("Process pm-container alive: true");
    EXPECT_TRUE(halvane->Running());
    EXPECT_EQ(halvane->CountLines("alive: false"), 0U);
    EXPECT_EQ(halvane->CountLines("exception"), 0U);

    ASSERT_TRUE(halvane->Signal(SIGTERM));
    const auto status = halvane->WaitForExit(milliseconds(3000));
    ASSERT_TRUE(status.has_value()) << "still running after SIGTERM:\n" << halvane->Output();
    EXPECT_TRUE(status->exited && status->code == 0) << test_support::Describe(*status);
    const std::size_t caught = Expect("Caught signal 15", milliseconds(0));
    const std::size_t stopping = Expect("Stop monitoring...", milliseconds(0), caught);
    Expect("Stopped monitoring.", milliseconds(0), stopping + 1);
    EXPECT_EQ(halvane->CountLines("exit."), 0U);
}

struct FailureCase {
    const char* name;
    std::function<void(Halvane&)> fail;  // what happens to the storage
    std::string record;                  // the error record it causes
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class HalvaneFailure : public Halvane, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(HalvaneFailure, EndsWithStatusZeroWithinItsIntervalsAndRetries) {
    ASSERT_TRUE(Provision({"default"}));
    Start();
    Expect(kOk);
    const auto failed = std::chrono::steady_clock::now();
    GetParam().fail(*this);

    const auto status = halvane->WaitForExit(kFailureBound);
    ASSERT_TRUE(status.has_value()) << "still running:\n" << halvane->Output();
    EXPECT_LT(std::chrono::steady_clock::now() - failed, kFailureBound);
    EXPECT_TRUE(status->exited && status->code == 0) << test_support::Describe(*status);

    const std::size_t record = Expect(GetParam().record, milliseconds(0));
    const std::size_t report = Expect("Process pm-container alive: false", milliseconds(0), record);
    Expect("Process pm-container: exit.", milliseconds(0), report);
    EXPECT_EQ(halvane->CountLines("Stop monitoring..."), 0U);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HalvaneFailure,
    ::testing::Values(
        FailureCase{"ValueChanged",
                    [](Halvane& h) {
                        h.Provision({"set", servicechecks::kPersistencyStorageName, servicechecks::kPersistencyKey,
                                     "uint32", std::to_string(servicechecks::kPersistencyReferenceValue + 1U)});
                    },
                    "Initial Data " + std::to_string(servicechecks::kPersistencyReferenceValue + 1U) +
                        " is not equal reference value " + kReference},
        FailureCase{"StorageRemoved",
                    [](Halvane& h) {
                        h.Provision({"delete", servicechecks::kPersistencyStorageName});
                    },
                    "exception: Message = storage not found: 'Key_Value_Solvane'"},
        FailureCase{"StorageCorrupted", [](Halvane& h) { h.Corrupt(); },
                    "exception: Message = corrupt storage: 'Key_Value_Solvane'"},
        FailureCase{"GarbageAfterTheDocument", [](Halvane& h) { h.AppendGarbage(); },
                    "exception: Message = corrupt storage: 'Key_Value_Solvane': not a JSON document"},
        FailureCase{"EntryRemoved",
                    [](Halvane& h) {
                        h.Provision({"remove", servicechecks::kPersistencyStorageName, servicechecks::kPersistencyKey});
                    },
                    "exception: Message = key not found: 'solvane-key-value'"},
        FailureCase{"EntryOfAnotherType",
                    [](Halvane& h) {
                        h.Provision({"set", servicechecks::kPersistencyStorageName, servicechecks::kPersistencyKey,
                                     "string", kReference});
                    },
                    "exception: Message = wrong type: a value of type string read as uint32"}),
    [](const ::testing::TestParamInfo<FailureCase>& test) { return test.param.name; });

TEST_F(Halvane, WithoutItsStorageStartsMonitoringAndEndsWithStatusZero) {
    Start();
    // The third record of the start-up connection is the storage's failure.
    const std::size_t connect = Expect("Create new connection to PM");
    const std::size_t creating = Expect("Creating new client...", kStartUp, connect);
    const std::size_t failure =
        Expect("exception: Message = storage not found: 'Key_Value_Solvane'", kStartUp, connect);
    EXPECT_EQ(creating, connect + 1);
    EXPECT_EQ(failure, connect + 2) << halvane->Output();
    Expect("Started monitoring.");
    const auto status = halvane->WaitForExit(kFailureBound + kStartUp);
    ASSERT_TRUE(status.has_value()) << "still running:\n" << halvane->Output();
    EXPECT_TRUE(status->exited && status->code == 0) << test_support::Describe(*status);
    Expect("Process pm-container: exit.", milliseconds(0));
    EXPECT_EQ(halvane->CountLines(kOk), 0U);
}

TEST_F(Halvane, RunsWithItsOwnConstantsWhenTheCommandLineGivesNone) {
    ASSERT_TRUE(Provision({"default"}));
    Start({});
    const std::size_t warning =
        Expect("no valid configuration for pm-container found. Using default configuration instead");
    EXPECT_NE(halvane->Lines().at(warning).find(" HLVN "), std::string::npos) << halvane->Lines().at(warning);
    Expect("Started monitoring.");
    ASSERT_TRUE(halvane->Signal(SIGTERM));
    // The stop is seen within one 500 ms poll.  Under ThreadSanitizer a
    // signal that lands on a timer thread waits until that thread's 3 s wait
    // ends, hence the wider bound.
    const auto status = halvane->WaitForExit(milliseconds(3000) + kStartUp);
    ASSERT_TRUE(status.has_value()) << halvane->Output();
    EXPECT_TRUE(status->exited && status->code == 0) << test_support::Describe(*status);
    Expect("Stopped monitoring.", milliseconds(0));
}

}  // namespace
