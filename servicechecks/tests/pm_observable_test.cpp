// The persistency observable over a recording client: its connection step,
// the outcomes of its check with their exact records, and its life with the
// framework's timers.
#include "servicechecks/pm_observable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "framework/system_call.h"
#include "test_support/log_recorder.h"
#include "test_support/recording_listener.h"
#include "test_support/wait.h"

namespace {

using servicechecks::kPersistencyKey;
using servicechecks::kPersistencyReferenceValue;
using servicechecks::kPersistencyStorageName;
using servicechecks::PersistenceAccess;
using servicechecks::PMObservable;
using Lines = std::vector<std::string>;

// A fault of the storage that the next read of any client meets, once.
class Fault {
public:
    void Arm(const char* text, std::size_t clients) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_text = text;
        m_clientsBefore = clients;
    }
    // Throws the armed fault once.
    void Meet() {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_text != nullptr) {
            throw std::runtime_error(std::exchange(m_text, nullptr));
        }
    }
    // Clients opened after it was armed are numbered from here.
    std::size_t ClientsBefore() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_clientsBefore;
    }

private:
    std::mutex m_mutex;
    const char* m_text = nullptr;
    std::size_t m_clientsBefore = 0;
};

// A storage client whose reads answer as the test says, recording each key.
class FakeClient : public PersistenceAccess {
public:
    explicit FakeClient(std::shared_ptr<Fault> fault) : m_fault(std::move(fault)) {}
    std::uint32_t GetValue(const std::string& key) override {
        std::function<std::uint32_t()> answer;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_keys.push_back(key);
            answer = m_answer;
        }
        m_fault->Meet();
        return answer();
    }
    void Answer(std::function<std::uint32_t()> answer) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_answer = std::move(answer);
    }
    std::vector<std::string> Keys() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_keys;
    }

private:
    const std::shared_ptr<Fault> m_fault;
    std::mutex m_mutex;
    std::function<std::uint32_t()> m_answer = [] { return kPersistencyReferenceValue; };
    std::vector<std::string> m_keys;
};

// The client factory: records the storage names asked for and hands out the
// next client, or throws what the test says.
class FakeFactory {
public:
    std::shared_ptr<PersistenceAccess> Open(const std::string& name) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_names.push_back(name);
        if (m_failure) {
            throw std::runtime_error(m_failure);
        }
        auto client = std::make_shared<FakeClient>(m_fault);
        m_clients.push_back(client);
        m_keyCounts.push_back([weak = std::weak_ptr<FakeClient>(client)] {
            const auto alive = weak.lock();
            return alive ? alive->Keys().size() : 0U;
        });
        return client;
    }
    // Later opens throw a std::runtime_error with the text; nullptr: they succeed.
    void Fail(const char* text) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_failure = text;
    }
    // The next read of whichever client is read next throws a
    // std::runtime_error with the text.
    void FailNextRead(const char* text) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_fault->Arm(text, m_clients.size());
    }
    std::vector<std::string> Names() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_names;
    }
    // The clients made so far; the factory keeps only weak references.
    std::shared_ptr<FakeClient> Client(std::size_t index) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return index < m_clients.size() ? m_clients[index].lock() : nullptr;
    }
    // Reads of the clients opened after FailNextRead, while they live.
    std::size_t ReadsOfClientsAfterTheFault() {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::size_t reads = 0;
        for (std::size_t i = m_fault->ClientsBefore(); i < m_keyCounts.size(); ++i) {
            reads += m_keyCounts[i]();
        }
        return reads;
    }

private:
    std::mutex m_mutex;
    const char* m_failure = nullptr;
    std::vector<std::string> m_names;
    std::vector<std::weak_ptr<FakeClient>> m_clients;
    std::vector<std::function<std::size_t()>> m_keyCounts;
    const std::shared_ptr<Fault> m_fault = std::make_shared<Fault>();
};

using test_support::RecordingListener;

const std::string kConnected[] = {"info Create new connection to PM", "info Creating new client...",
                                  "info Created new client"};
const std::string kOk = "debug Comparison between initial_data and reference_value OK!";
const std::string kFailed = "debug Comparison between initial_data and reference_value FAILED!";

class PMObservableTest : public ::testing::Test {
protected:
    std::shared_ptr<PMObservable> Make(std::uint32_t interval = 60000U, std::uint32_t retry = 1U) {
        return std::make_shared<PMObservable>(
            listener, framework::ConfigurationData{interval, retry, "pm-test"},
            [this](const std::string& name) { return factory.Open(name); }, framework::GetSystemCallAPI());
    }
    // The records since the last call.
    Lines Take() {
        Lines lines = log->Lines();
        log->Clear();
        return lines;
    }

    test_support::ScopedCapture capture;
    const std::shared_ptr<test_support::LogRecorder> log = capture.sink;
    RecordingListener listener;
    FakeFactory factory;
};

TEST_F(PMObservableTest, ReadsTheFixedEntryOfTheFixedStorage) {
    EXPECT_STREQ(kPersistencyStorageName, "Key_Value_Solvane");
    EXPECT_STREQ(kPersistencyKey, "solvane-key-value");

    auto observable = Make();
    EXPECT_TRUE(factory.Names().empty());  // construction opens nothing
    observable->ConnectAPI();
    EXPECT_EQ(Take(), Lines(std::begin(kConnected), std::end(kConnected)));
    EXPECT_EQ(factory.Names(), Lines{"Key_Value_Solvane"});

    EXPECT_TRUE(observable->CheckAPI());
    EXPECT_EQ(Take(), Lines{kOk});
    EXPECT_EQ(factory.Client(0)->Keys(), Lines{"solvane-key-value"});
}

TEST_F(PMObservableTest, ADifferentValueFailsEachCheckAndKeepsTheClient) {
    auto observable = Make();
    observable->ConnectAPI();
    Take();
    const std::uint32_t stored = kPersistencyReferenceValue + 1U;
    factory.Client(0)->Answer([stored] { return stored; });

    const std::string mismatch = "error Initial Data " + std::to_string(stored) + " is not equal reference value " +
                                 std::to_string(kPersistencyReferenceValue);
    EXPECT_FALSE(observable->CheckAPI());
    EXPECT_EQ(Take(), (Lines{kFailed, mismatch}));
    // Both numbers are written as unsigned 32-bit values.
    EXPECT_FALSE(observable->CheckAPI());
    EXPECT_EQ(log->Tokens().back(),
              (Lines{"cstr:Initial Data ", "u32:" + std::to_string(stored), "cstr: is not equal reference value ",
                     "u32:" + std::to_string(kPersistencyReferenceValue)}));
    EXPECT_EQ(Take(), (Lines{kFailed, mismatch}));

    // The same client read again each time, and it still serves once the value is right.
    factory.Client(0)->Answer([] { return kPersistencyReferenceValue; });
    EXPECT_TRUE(observable->CheckAPI());
    EXPECT_EQ(factory.Client(0)->Keys().size(), 3U);
    EXPECT_EQ(factory.Names().size(), 1U);
}

TEST_F(PMObservableTest, AnExceptionDropsTheClientUntilTheNextConnection) {
    auto observable = Make();
    observable->ConnectAPI();
    Take();
    factory.Client(0)->Answer([]() -> std::uint32_t { throw std::runtime_error("key not found: 'x'"); });

    EXPECT_FALSE(observable->CheckAPI());
    EXPECT_EQ(Take(), Lines{"error exception: Message = key not found: 'x'"});
    EXPECT_EQ(factory.Client(0), nullptr);  // released

    // Without a client every check fails silently, however the storage is now.
    EXPECT_FALSE(observable->CheckAPI());
    EXPECT_FALSE(observable->CheckAPI());
    EXPECT_EQ(Take(), Lines{});

    observable->ConnectAPI();
    EXPECT_EQ(Take(), Lines(std::begin(kConnected), std::end(kConnected)));
    EXPECT_TRUE(observable->CheckAPI());
    EXPECT_EQ(Take(), Lines{kOk});
}

TEST_F(PMObservableTest, AStorageThatCannotBeOpenedLeavesNoClient) {
    auto observable = Make();
    EXPECT_FALSE(observable->CheckAPI());  // never connected
    EXPECT_EQ(Take(), Lines{});

    factory.Fail("storage not found: 'Key_Value_Solvane'");
    observable->ConnectAPI();
    EXPECT_EQ(Take(), (Lines{"info Create new connection to PM", "info Creating new client...",
                             "error exception: Message = storage not found: 'Key_Value_Solvane'"}));
    EXPECT_FALSE(observable->CheckAPI());
    EXPECT_EQ(Take(), Lines{});

    // A failed reconnection also drops the client that was held.
    factory.Fail(nullptr);
    observable->ConnectAPI();
    factory.Fail("corrupt storage: 'Key_Value_Solvane': not a JSON document");
    observable->ConnectAPI();
    EXPECT_EQ(factory.Client(0), nullptr);
    EXPECT_FALSE(observable->CheckAPI());
}

TEST_F(PMObservableTest, EachConnectionOpensTheStorageAnewAndClosesTheOldClient) {
    auto observable = Make();
    observable->ConnectAPI();
    observable->ConnectAPI();
    EXPECT_EQ(factory.Names(), (Lines{"Key_Value_Solvane", "Key_Value_Solvane"}));
    EXPECT_EQ(factory.Client(0), nullptr);
    ASSERT_NE(factory.Client(1), nullptr);
    EXPECT_TRUE(observable->CheckAPI());
    EXPECT_EQ(factory.Client(1)->Keys().size(), 1U);
}

TEST_F(PMObservableTest, StopAndDestructionCloseTheStorage) {
    auto observable = Make();
    observable->Start();  // connects; the long interval keeps the timers idle
    ASSERT_NE(factory.Client(0), nullptr);
    observable->Stop();
    EXPECT_EQ(factory.Client(0), nullptr);
    EXPECT_FALSE(observable->CheckAPI());

    observable->Start();  // a new start connects anew
    ASSERT_NE(factory.Client(1), nullptr);
    observable.reset();
    EXPECT_EQ(factory.Client(1), nullptr);
}

// With the framework's timers: a storage failure is reported as not alive,
// the framework reconnects on its evaluation thread while checks run on the
// other, and the working storage is reported alive again.  A starved run may
// miss the check window and report a failure and reconnect without any fault
// (more than one pair of reports, more clients): the fault therefore meets
// whichever client is read next, and the test follows it to a client opened
// after it.
TEST_F(PMObservableTest, AFailureIsReportedAndTheReconnectedStorageIsAliveAgain) {
    constexpr std::uint32_t kInterval = 40U;
    // Only against a hang: each wait ends with its event.
    constexpr std::chrono::seconds kBound{60};
    auto observable = Make(kInterval, 1U);
    observable->Start();
    ASSERT_TRUE(test_support::WaitUntil([&] { return log->Count(kOk) >= 2; }, kBound));
    factory.FailNextRead("storage not found: 'x'");

    // A client opened after the fault has been read (the reconnection came,
    // after its report of not alive), and alive was reported after that.
    ASSERT_TRUE(test_support::WaitUntil(
        [&] {
            const auto flags = listener.AliveFlags();
            return factory.ReadsOfClientsAfterTheFault() > 0 && !flags.empty() && flags.back();
        },
        kBound))
        << log->Count("exception");
    observable->Stop();

    EXPECT_EQ(log->Count("error exception: Message = storage not found: 'x'"), 1U);
    // Reports alternate; the last two are not alive, alive.
    const auto flags = listener.AliveFlags();
    ASSERT_GE(flags.size(), 2U);
    for (std::size_t i = 0; i < flags.size(); ++i) {
        EXPECT_EQ(flags[i], i % 2 != flags.size() % 2) << "report " << i;
    }
    const auto names = factory.Names();
    EXPECT_GE(names.size(), 2U);
    EXPECT_EQ(std::count(names.begin(), names.end(), kPersistencyStorageName), static_cast<long>(names.size()));
}

}  // namespace
