// ara::log's remote mode against a log collector in the test that decodes
// with the log relay daemon's decoders.  ara::log registers once per
// process, so every case logs in a forked child.
#include <sys/stat.h>
#include <sys/syscall.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "ara/log/logging.h"
#include "remote_support.h"
#include "test_support/syscall_filter.h"
#include "test_support/temp_dir.h"
#include "vantrel/vantrel.h"

namespace remote_test {
namespace {

using namespace std::chrono_literals;
using ara::log::LogLevel;

void Register(const char* appId, LogLevel level) {
    ara::log::InitLogging(appId, "remote test", level, ara::log::LogMode::kRemote, "");
}

std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

TEST(RemoteMode, RegistersTheApplicationAndSendsEveryMessageThatPassesTheLevel) {
    test_support::TempDir dir("ara-log-remote");
    FakeCollector collector(dir.File("vantrel.sock"));
    const std::uint32_t before = NowTimestamp();
    LoggingChild child(collector.path(), [](int command, int) {
        Register("RMT1", LogLevel::kInfo);
        ara::log::LogInfo() << "hello " << std::int32_t{42};
        ara::log::LogDebug() << "hidden";
        ara::log::LogWarn() << "careful";
        WaitForWord(command);
    });
    ASSERT_TRUE(collector.Accept(5s));
    ASSERT_TRUE(collector.ReceiveUntil([](const auto& all) { return all.size() >= 8; }, 5s));
    const std::uint32_t after = NowTimestamp();
    child.Tell();
    ASSERT_TRUE(child.Finish(10s));

    const auto& m = collector.messages;
    for (const Received& message : m) {
        EXPECT_TRUE(message.wellFormed) << "type " << int(message.type);
    }
    ASSERT_EQ(m.size(), 8u);
    EXPECT_EQ(m[0].type, Message_type::register_app);
    EXPECT_EQ(m[0].appId, "RMT1");
    EXPECT_EQ(m[0].description, "remote test");
    EXPECT_EQ(m[1].type, Message_type::register_context_ll_ts);
    EXPECT_EQ(m[1].context, kDefaultContext);
    EXPECT_EQ(m[1].contextId, "DFLT");
    EXPECT_EQ(m[1].level, 4);
    const auto records = Records(m);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].text, "hello 42");
    EXPECT_EQ(records[0].level, 4);
    EXPECT_EQ(records[1].text, "careful");
    EXPECT_EQ(records[1].level, 3);
    for (const LogRecord& record : records) {
        EXPECT_EQ(record.context, kDefaultContext);
        // The message's own time, on the clock DLT stamps with.
        EXPECT_GE(record.timestamp, before);
        EXPECT_LE(record.timestamp, after);
    }
    // Standard error has every line as before.
    EXPECT_EQ(Count(child.Stderr(), " RMT1 info hello 42\n"), 1u) << child.Stderr();
    EXPECT_EQ(Count(child.Stderr(), " RMT1 warn careful\n"), 1u) << child.Stderr();
    EXPECT_EQ(Count(child.Stderr(), "hidden"), 0u);
}

// A message's three packets leave with one system call (sendmmsg): the
// logging thread may not send packet by packet.
TEST(RemoteMode, AMessageLeavesWithOneSystemCall) {
    test_support::TempDir dir("ara-log-remote");
    FakeCollector collector(dir.File("vantrel.sock"));
    LoggingChild child(collector.path(), [](int command, int) {
        Register("RMT8", LogLevel::kInfo);
        if (!test_support::FilterSystemCalls({__NR_sendto, __NR_sendmsg}, SECCOMP_RET_KILL_PROCESS)) {
            std::exit(3);
        }
        for (std::int32_t i = 0; i < 3; ++i) {
            ara::log::LogWarn() << "message " << i;
        }
        WaitForWord(command);
    });
    ASSERT_TRUE(collector.Accept(5s));
    ASSERT_TRUE(collector.ReceiveRecordsUntil([](const auto& r) { return r.size() >= 3; }, 5s));
    child.Tell();
    EXPECT_TRUE(child.Finish(10s)) << "a packet was sent on its own";
    const auto records = Records(collector.messages);
    ASSERT_EQ(records.size(), 3u);
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].text, "message " + std::to_string(i));
        EXPECT_EQ(records[i].level, 3);
    }
    EXPECT_EQ(collector.messages.size(), 2u + 3u * 3u);
}

// The level that the collector reports for the default context filters both
// outputs, raised and lowered; a report for another context changes nothing.
TEST(RemoteMode, TheCollectorsLevelFiltersBothOutputs) {
    test_support::TempDir dir("ara-log-remote");
    FakeCollector collector(dir.File("vantrel.sock"));
    LoggingChild child(collector.path(), [](int command, int) {
        Register("RMT2", LogLevel::kInfo);
        for (std::int32_t i = 0; i < 2000 && !WaitForWord(command, 0ms); ++i) {
            ara::log::LogInfo() << "tick " << i;
            ara::log::LogDebug() << "detail " << i;
            ara::log::LogWarn() << "mark " << i;
            std::this_thread::sleep_for(10ms);
        }
    });
    ASSERT_TRUE(collector.Accept(5s));
    ASSERT_TRUE(collector.ReceiveRecordsUntil([](const auto& r) { return HasText(r, "tick"); }, 5s));
    ASSERT_TRUE(collector.SendLevel(6, 1));  // not ara::log's context
    ASSERT_TRUE(collector.SendLevel(5));
    ASSERT_TRUE(collector.ReceiveRecordsUntil([](const auto& r) { return HasText(r, "detail"); }, 5s))
        << "debug messages did not follow the level";
    ASSERT_TRUE(collector.SendLevel(3));
    // Lowered once two marks come without a tick between them.
    auto lowered = [](const std::vector<LogRecord>& records) {
        for (std::size_t i = 1; i < records.size(); ++i) {
            if (records[i - 1].text.rfind("mark", 0) == 0 && records[i].text.rfind("mark", 0) == 0) {
                return true;
            }
        }
        return false;
    };
    ASSERT_TRUE(collector.ReceiveRecordsUntil(lowered, 5s));
    const std::size_t seen = Records(collector.messages).size();
    collector.ReceiveUntil([&](const auto& all) { return Records(all).size() >= seen + 5; }, 5s);
    child.Tell();
    ASSERT_TRUE(child.Finish(10s));

    const auto records = Records(collector.messages);
    std::size_t firstMarkPair = 0;
    for (std::size_t i = 1; i < records.size() && firstMarkPair == 0; ++i) {
        if (records[i - 1].text.rfind("mark", 0) == 0 && records[i].text.rfind("mark", 0) == 0) {
            firstMarkPair = i;
        }
    }
    for (std::size_t i = firstMarkPair; i < records.size(); ++i) {
        EXPECT_EQ(records[i].level, 3) << records[i].text << " after the level was lowered";
    }
    EXPECT_EQ(std::count_if(records.begin(), records.end(), [](const LogRecord& r) { return r.level == 6; }), 0);
    // Standard error followed the same level.
    EXPECT_GT(Count(child.Stderr(), " RMT2 debug detail "), 0u);
    const std::string& text = child.Stderr();
    const std::size_t lastTick = text.rfind(" RMT2 info tick ");
    const std::size_t lastMark = text.rfind(" RMT2 warn mark ");
    ASSERT_NE(lastMark, std::string::npos);
    EXPECT_LT(lastTick, text.rfind(" RMT2 warn mark ", lastMark - 1)) << "info lines went on on standard error";
}

// Without a collector at start, standard error alone; the collector is found
// when it appears, found again after it went away, and a connection is tried
// at most once per second.
TEST(RemoteMode, ConnectsWhenTheCollectorAppearsAndAgainAfterItWentAway) {
    test_support::TempDir dir("ara-log-remote");
    FakeCollector collector(dir.File("vantrel.sock"));
    collector.Stop();
    LoggingChild child(collector.path(), [](int command, int report) {
        Register("RMT3", LogLevel::kInfo);
        for (std::int32_t i = 0; i < 2000 && !WaitForWord(command, 0ms); ++i) {
            ara::log::LogInfo() << "tick " << i;
            if (i == 0) {
                (void)!::write(report, "0", 1);
            }
            std::this_thread::sleep_for(10ms);
        }
    });
    // The collector comes back once the first tick has gone to standard
    // error alone.
    ASSERT_EQ(child.ReadReport(1, 10s).size(), 1u);
    collector.Restart();
    ASSERT_TRUE(collector.Accept(3s)) << "not found within a connection interval";
    ASSERT_TRUE(collector.ReceiveRecordsUntil([](const auto& r) { return HasText(r, "tick"); }, 5s));
    EXPECT_EQ(collector.messages.front().type, Message_type::register_app);
    EXPECT_NE(Records(collector.messages).front().text, "tick 0") << "sent before there was a collector";

    // The collector goes away and comes back: a new connection, registered
    // anew.
    collector.Stop();
    std::this_thread::sleep_for(300ms);
    collector.Restart();
    collector.messages.clear();
    ASSERT_TRUE(collector.Accept(3s));
    ASSERT_TRUE(collector.ReceiveRecordsUntil([](const auto& r) { return HasText(r, "tick"); }, 5s));
    EXPECT_EQ(collector.messages.front().type, Message_type::register_app);
    EXPECT_EQ(collector.messages.front().appId, "RMT3");

    // A collector that hangs up at once is tried again at most once per
    // second.
    collector.Hangup();
    int connections = 0;
    const auto start = Clock::now();
    while (Clock::now() - start < 2500ms) {
        if (collector.Accept(100ms)) {
            ++connections;
            collector.Hangup();
        }
    }
    EXPECT_LE(connections, 4);
    EXPECT_GE(connections, 1);
    child.Tell();
    ASSERT_TRUE(child.Finish(10s)) << "the child died (SIGPIPE?)";
    // Standard error had every line throughout.
    const std::string& text = child.Stderr();
    const std::size_t last = text.rfind(" RMT3 info tick ");
    ASSERT_NE(last, std::string::npos);
    const int count = std::stoi(text.substr(last + 16));
    EXPECT_EQ(Count(text, " RMT3 info tick "), static_cast<std::size_t>(count + 1));
}

// The collector appears while the program logs nothing: the output thread
// connects by itself, as soon as the socket is made (also when its directory
// is made only later), not at the next logging call.
TEST(RemoteMode, TheOutputThreadConnectsWhenTheCollectorAppears) {
    test_support::TempDir dir("ara-log-remote");
    const std::string socketPath = dir.File("later/vantrel.sock");
    LoggingChild child(socketPath, [](int command, int report) {
        Register("RMT5", LogLevel::kInfo);
        (void)!::write(report, "r", 1);
        WaitForWord(command);
        ara::log::LogInfo() << "after the connection";
        WaitForWord(command);
    });
    ASSERT_EQ(child.ReadReport(1, 10s).size(), 1u) << "the child did not register";
    ASSERT_EQ(::mkdir(dir.File("later").c_str(), 0700), 0);
    FakeCollector collector(socketPath);
    ASSERT_TRUE(collector.Accept(5s)) << "no connection without a logging call";
    ASSERT_TRUE(collector.ReceiveUntil([](const auto& all) { return all.size() >= 2; }, 5s));
    EXPECT_EQ(collector.messages[0].type, Message_type::register_app);
    child.Tell();
    ASSERT_TRUE(collector.ReceiveRecordsUntil([](const auto& r) { return HasText(r, "after the connection"); }, 5s));
    child.Tell();
    ASSERT_TRUE(child.Finish(10s));
}

// Logging calls never connect, also while the collector is away for longer
// than a connection interval: the thread that logs may not even make a
// socket.  The output thread connects once the collector is there.
TEST(RemoteMode, ALoggingCallNeverConnects) {
    test_support::TempDir dir("ara-log-remote");
    const std::string socketPath = dir.File("vantrel.sock");
    LoggingChild child(socketPath, [](int command, int report) {
        Register("RMT7", LogLevel::kInfo);
        if (!test_support::FilterSystemCalls({__NR_socket, __NR_connect}, SECCOMP_RET_KILL_PROCESS)) {
            std::exit(3);
        }
        const auto start = Clock::now();
        for (std::int32_t i = 0; Clock::now() - start < 2500ms; ++i) {
            ara::log::LogInfo() << "tick " << i;
            std::this_thread::sleep_for(10ms);
        }
        (void)!::write(report, "r", 1);
        for (std::int32_t i = 0; i < 2000 && !WaitForWord(command, 0ms); ++i) {
            ara::log::LogInfo() << "tock " << i;
            std::this_thread::sleep_for(10ms);
        }
    });
    ASSERT_EQ(child.ReadReport(1, 20s).size(), 1u) << "the child ended while it logged without a collector";
    FakeCollector collector(socketPath);
    ASSERT_TRUE(collector.Accept(5s));
    ASSERT_TRUE(collector.ReceiveRecordsUntil([](const auto& r) { return HasText(r, "tock"); }, 5s));
    child.Tell();
    EXPECT_TRUE(child.Finish(10s)) << "a logging call made a socket";
}

// What the collector sends that is no level change of 0 to 6 is dropped: the
// first is said once, the count when the connection ends; a valid change
// among them still counts.
TEST(RemoteMode, InvalidMessagesAreDroppedCountedAndSaidOnce) {
    test_support::TempDir dir("ara-log-remote");
    FakeCollector collector(dir.File("vantrel.sock"));
    LoggingChild child(collector.path(), [](int command, int) {
        Register("RMT6", LogLevel::kInfo);
        for (std::int32_t i = 0; i < 2000 && !WaitForWord(command, 0ms); ++i) {
            ara::log::LogDebug() << "detail " << i;
            std::this_thread::sleep_for(10ms);
        }
    });
    ASSERT_TRUE(collector.Accept(5s));
    const std::uint8_t levelChanged = static_cast<std::uint8_t>(Message_type::log_level_changed);
    const std::vector<Bytes> invalid{
        {levelChanged, 9, 0xFF, 0xFF, 0xFF, 0xFF},  // no such level
        {levelChanged, 5, 0xFF, 0xFF, 0xFF},        // cut short
        {'t', 'e', 'x', 't'},                       // output of a local print the client never asked for
        {levelChanged, 255, 0xFF, 0xFF, 0xFF, 0xFF},
    };
    for (const Bytes& packet : invalid) {
        ASSERT_TRUE(collector.SendPacket(packet));
    }
    ASSERT_TRUE(collector.SendLevel(5));
    ASSERT_TRUE(collector.ReceiveRecordsUntil([](const auto& r) { return HasText(r, "detail"); }, 5s))
        << "the valid level change was lost among the invalid ones";
    collector.Hangup();
    // Connected anew once the end of the first connection has been seen.
    ASSERT_TRUE(collector.Accept(5s));
    child.Tell();
    ASSERT_TRUE(child.Finish(10s));
    EXPECT_EQ(Count(child.Stderr(), " RMT6 warn Invalid message from the log daemon dropped"), 1u) << child.Stderr();
    EXPECT_EQ(Count(child.Stderr(), " RMT6 warn 4 invalid messages from the log daemon dropped\n"), 1u)
        << child.Stderr();
}

// A collector that does not read: the calls return at once, what does not
// fit is dropped, and its count follows once sending works again.
TEST(RemoteMode, AFullConnectionDropsMessagesAndSaysSoOnce) {
    constexpr int kMessages = 1000;
    test_support::TempDir dir("ara-log-remote");
    FakeCollector collector(dir.File("vantrel.sock"));
    LoggingChild child(collector.path(), [](int command, int report) {
        Register("RMT4", LogLevel::kInfo);
        const auto start = Clock::now();
        for (std::int32_t i = 0; i < kMessages; ++i) {
            ara::log::LogInfo() << "m " << i;
        }
        const std::int64_t took = std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
        (void)!::write(report, &took, sizeof took);
        WaitForWord(command);
        ara::log::LogInfo().Flush();  // the collector reads again: the queue drains
        ara::log::LogInfo() << "after";
        WaitForWord(command);
    });
    ASSERT_TRUE(collector.Accept(5s));
    const Bytes took = child.ReadReport(sizeof(std::int64_t), 10s);
    ASSERT_EQ(took.size(), sizeof(std::int64_t)) << "logging calls wait for the collector";
    std::int64_t ms = 0;
    std::memcpy(&ms, took.data(), sizeof ms);
    EXPECT_LT(ms, 5000);
    child.Tell();
    ASSERT_TRUE(collector.ReceiveRecordsUntil([](const auto& r) { return HasText(r, "after"); }, 10s));
    child.Tell();
    ASSERT_TRUE(child.Finish(10s));

    int received = 0;
    int notices = 0;
    long dropped = 0;
    for (const LogRecord& record : Records(collector.messages)) {
        if (record.text.rfind("m ", 0) == 0) {
            EXPECT_EQ(std::stoi(record.text.substr(2)), received) << "out of order or after the count";
            EXPECT_EQ(notices, 0);
            ++received;
        } else if (record.text.find(" log messages dropped") != std::string::npos) {
            EXPECT_EQ(record.level, 3);
            dropped = std::stol(record.text);
            ++notices;
        } else {
            EXPECT_EQ(record.text, "after");
            EXPECT_EQ(notices, 1);
        }
    }
    EXPECT_EQ(notices, 1);
    EXPECT_GT(dropped, 0);
    EXPECT_EQ(received + dropped, kMessages);
    // Standard error lost nothing.
    EXPECT_EQ(Count(child.Stderr(), " RMT4 info m "), static_cast<std::size_t>(kMessages));
}

// Reads what a daemon child's drain would: every queued message, oldest
// first.
std::vector<Bytes> DrainRequests() {
    std::vector<Bytes> messages;
    vantrel::Requests_buffer& queue = vantrel::requests_buffer_instance();
    while (!queue.is_empty()) {
        {
            std::lock_guard<std::mutex> lock(queue.get_mutex());
            messages.push_back(queue.front());
        }
        queue.pop(false);
    }
    return messages;
}

void ReportMessages(int report, const std::vector<Bytes>& messages) {
    for (const Bytes& message : messages) {
        const auto size = static_cast<std::uint16_t>(message.size());
        (void)!::write(report, &size, sizeof size);
        (void)!::write(report, message.data(), message.size());
    }
    const std::uint16_t end = 0;
    (void)!::write(report, &end, sizeof end);
}

std::vector<Received> ReadMessages(LoggingChild& child) {
    std::vector<Received> messages;
    for (;;) {
        const Bytes size = child.ReadReport(2, 10s);
        if (size.size() != 2 || (size[0] | size[1] << 8) == 0) {
            return messages;
        }
        messages.push_back(Decode(child.ReadReport(static_cast<std::size_t>(size[0] | size[1] << 8), 10s)));
    }
}

// In a daemon child ara::log puts its messages into the request queue that
// the child drains, bounded like the connection; it never connects.
TEST(RemoteMode, ADaemonChildQueuesItsMessagesInTheRequestQueue) {
    constexpr int kFlood = 2000;
    test_support::TempDir dir("ara-log-remote");
    FakeCollector collector(dir.File("vantrel.sock"));
    LoggingChild child(collector.path(), [](int, int report) {
        vantrel::is_daemon_instance(true);
        ara::log::InitLogging("LOG", "Vantrel daemon", LogLevel::kWarn, ara::log::LogMode::kRemote, "");
        ara::log::LogWarn() << "Malformed or unexpected message received";
        ara::log::LogInfo() << "hidden";
        ReportMessages(report, DrainRequests());
        for (std::int32_t i = 0; i < kFlood; ++i) {
            ara::log::LogWarn() << "flood " << i;
        }
        const auto queued = static_cast<std::uint32_t>(vantrel::requests_buffer_instance().size());
        (void)!::write(report, &queued, sizeof queued);
        DrainRequests();
        ara::log::LogWarn() << "after the flood";
        ReportMessages(report, DrainRequests());
    });
    const std::vector<Received> first = ReadMessages(child);
    const Bytes queuedBytes = child.ReadReport(4, 10s);
    const std::vector<Received> second = ReadMessages(child);
    ASSERT_TRUE(child.Finish(10s));
    EXPECT_FALSE(collector.Accept(100ms)) << "a daemon child connected";

    ASSERT_EQ(first.size(), 5u);
    for (const Received& message : first) {
        EXPECT_TRUE(message.wellFormed);
    }
    EXPECT_EQ(first[0].type, Message_type::register_app);
    EXPECT_EQ(first[0].appId, "LOG");
    EXPECT_EQ(first[0].description, "Vantrel daemon");
    EXPECT_EQ(first[1].type, Message_type::register_context_ll_ts);
    EXPECT_EQ(first[1].level, 3);
    // The child reports its contexts' levels to its client, which may be
    // ara::log itself: its own context keeps away from a client's default one.
    EXPECT_NE(first[1].context, kDefaultContext);
    const auto records = Records(first);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text, "Malformed or unexpected message received");
    EXPECT_EQ(records[0].level, 3);
    EXPECT_EQ(records[0].context, first[1].context);

    // The flood filled the queue to its bound; the rest was counted.
    ASSERT_EQ(queuedBytes.size(), 4u);
    std::uint32_t queued = 0;
    std::memcpy(&queued, queuedBytes.data(), 4);
    EXPECT_LE(queued, 2u + 3u * 256u);
    EXPECT_GE(queued, 3u * 200u);
    const auto after = Records(second);
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0].text, std::to_string(kFlood - queued / 3) + " log messages dropped");
    EXPECT_EQ(after[1].text, "after the flood");
    EXPECT_EQ(Count(child.Stderr(), " LOG warn flood "), static_cast<std::size_t>(kFlood));
}

}  // namespace
}  // namespace remote_test
