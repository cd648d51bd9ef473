/*
 * Tests the encoders' lengths and byte layouts, the refusal of malformed input, and the
 * level-change decoder. It also tests the requests buffer, both alone and under a concurrent
 * producer, and the client against a fake daemon. The fake daemon is a listening sequenced-packet
 * socket in a temporary directory; its accept, receive and send act as the daemon's side. Client
 * tests call connect before accept, because connect completes against the listen backlog. Tests
 * that change the environment or the daemon-instance flag set them back.
 */
#include "vantrel/vantrel.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "posix/unique_fd.h"
#include "test_support/temp_dir.h"
#include "test_support/unix_socket.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;

// Each expected length follows from the wire layout. For example, utf8 "abc" is 1 + 4 + 3 = 8, and
// the cut raw message is 8 + 1389 = 1397.
TEST(Encode, LengthsAndLayout) {
    struct Case {
        const char* what;
        Bytes message;
        std::size_t length;
        std::uint8_t type;
    } cases[] = {
        {"disable_remote", encode::disable_remote(), 1, 0},
        {"enable_local_print", encode::enable_local_print(), 1, 1},
        {"init_file", encode::init_file(std::string(254, 'f')), 256, 2},
        {"register_app", encode::register_app("APPLICATION", std::string(100, 'd')), 86, 3},
        {"unregister_app", encode::unregister_app(), 1, 4},
        {"register_context", encode::register_context_ll_ts(1, "CTX", "d", 4), 91, 5},
        {"unregister_context", encode::unregister_context(1), 5, 6},
        {"start", encode::log_write_start_tmsp(1, 2, 4, 3), 14, 7},
        {"finish", encode::log_write_finish(2), 5, 8},
        {"bool", encode::log_write_bool(2, true), 6, 9},
        {"int8", encode::log_write_int8(2, 1), 6, 10},
        {"int16", encode::log_write_int16(2, 1), 7, 11},
        {"int32", encode::log_write_int32(2, 1), 9, 12},
        {"int64", encode::log_write_int64(2, 1), 13, 13},
        {"uint8", encode::log_write_uint8_formatted(2, 1, 0), 7, 14},
        {"uint16", encode::log_write_uint16_formatted(2, 1, 0), 8, 15},
        {"uint32", encode::log_write_uint32_formatted(2, 1, 0), 10, 16},
        {"uint64", encode::log_write_uint64_formatted(2, 1, 0), 14, 17},
        {"float32", encode::log_write_float32(2, 1), 9, 18},
        {"float64", encode::log_write_float64(2, 1), 13, 19},
        {"utf8", encode::log_write_utf8_string(2, "abc"), 8, 20},
        {"utf8 empty", encode::log_write_utf8_string(2, ""), 6, 20},
        {"utf8 cut", encode::log_write_utf8_string(2, std::string(2000, 'x')), 1394, 20},
        {"raw", encode::log_write_raw_formatted(2, "abc", 3, 1), 11, 21},
        {"raw cut", encode::log_write_raw_formatted(2, std::string(2000, 'x').data(), 2000, 1), 1397, 21},
    };
    for (const Case& c : cases) {
        // ASSERT stops at the first wrong length, so the type check never reads an empty vector.
        ASSERT_EQ(c.message.size(), c.length) << c.what;
        EXPECT_EQ(c.message[0], c.type) << c.what;
    }
    // Cut strings keep their terminating NUL within the field.
    const Bytes app = encode::register_app("APPLICATION", std::string(100, 'd'));
    // Bytes 1 to 5 are the id field, with "APPLICATION" cut to "APPL". Bytes 6 to 85 are the
    // description: 79 'd's, then a NUL at 85.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&app[1])), "APPL");
    EXPECT_EQ(app[85], 0);
    EXPECT_EQ(std::strlen(reinterpret_cast<const char*>(&app[6])), 79u);
    // Little-endian fields in their places.
    EXPECT_EQ(encode::log_write_start_tmsp(0x04030201, 0x08070605, 6, 0x0c0b0a09),
              (Bytes{7, 6, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
    // Format and value come first, then the handle; 0xbbaa becomes aa bb.
    EXPECT_EQ(encode::log_write_uint16_formatted(0x44332211, 0xbbaa, 2),
              (Bytes{15, 2, 0xaa, 0xbb, 0x11, 0x22, 0x33, 0x44}));
    EXPECT_EQ(encode::log_write_int16(0x44332211, -2), (Bytes{11, 0x11, 0x22, 0x33, 0x44, 0xfe, 0xff}));
    // Format 5, length 2 as 02 00, handle 1 as 01 00 00 00, then the two data bytes.
    EXPECT_EQ(encode::log_write_raw_formatted(1, "\x07\x08", 2, 5), (Bytes{21, 5, 2, 0, 1, 0, 0, 0, 7, 8}));
}

// Calls that have no well-formed message: nothing to send.
TEST(Encode, CallsWithoutAWellFormedMessageAreRefused) {
    // The data is valid, so only the format makes the raw case refused.
    const std::uint8_t data[] = {1, 2};
    const struct {
        const char* what;
        Bytes message;
    } cases[] = {
        {"empty file name", encode::init_file("")},
        {"file name beyond its field", encode::init_file(std::string(255, 'f'))},
        {"file name with a NUL", encode::init_file(std::string("a\0b", 3))},
        {"empty application id", encode::register_app("", "description")},
        {"application id starting with NUL", encode::register_app(std::string("\0APP", 4), "d")},
        {"empty context id", encode::register_context_ll_ts(1, "", "d", 4)},
        {"context level 7", encode::register_context_ll_ts(1, "CTX", "d", 7)},
        {"context level 255", encode::register_context_ll_ts(1, "CTX", "d", 255)},
        {"start level 7", encode::log_write_start_tmsp(1, 2, 7, 3)},
        {"raw format 7", encode::log_write_raw_formatted(2, data, 2, 7)},
        {"raw data missing", encode::log_write_raw_formatted(2, nullptr, 2, 0)},
    };
    // Every case must give an empty vector, which is the encoders' refusal.
    for (const auto& c : cases) {
        EXPECT_TRUE(c.message.empty()) << c.what;
    }
}

TEST(Encode, LevelChangedIsReadOnlyFromExactlySixBytes) {
    // The seventh byte lets the same array serve the too-long case. The first six bytes decode to
    // level 4 and handle 0x0102, which is 258.
    const std::uint8_t packet[] = {22, 4, 0x02, 0x01, 0, 0, 0};
    std::uint32_t context = 0;
    std::uint8_t level = 0;
    ASSERT_TRUE(encode::decode_log_level_changed(packet, 6, context, level));
    EXPECT_EQ(context, 258u);
    EXPECT_EQ(level, 4);
    EXPECT_FALSE(encode::decode_log_level_changed(packet, 5, context, level));
    EXPECT_FALSE(encode::decode_log_level_changed(packet, 7, context, level));
    // The length is right but the type is wrong: 21 is not a level change.
    const std::uint8_t other[] = {21, 4, 0, 0, 0, 0};
    EXPECT_FALSE(encode::decode_log_level_changed(other, 6, context, level));
}

TEST(RequestsBuffer, OldestFirstAndEmptyFront) {
    Requests_buffer buffer;
    EXPECT_TRUE(buffer.is_empty());
    {
        std::lock_guard<std::mutex> lock(buffer.get_mutex());
        // front is read under get_mutex. On an empty buffer it returns an empty vector instead of
        // failing.
        EXPECT_TRUE(buffer.front().empty());
    }
    buffer.pop(false);  // nothing to pop
    buffer.push({1});
    buffer.push({2, 2});
    EXPECT_FALSE(buffer.is_empty());
    EXPECT_EQ(buffer.size(), 2u);
    Bytes copy;
    {
        std::lock_guard<std::mutex> lock(buffer.get_mutex());
        // The copy is taken under the lock, so the element can be popped afterwards.
        copy = buffer.front();
    }
    EXPECT_EQ(copy, Bytes{1});
    buffer.pop(false);
    {
        std::lock_guard<std::mutex> lock(buffer.get_mutex());
        EXPECT_EQ(buffer.front(), (Bytes{2, 2}));
        // pop(true) is used because this scope already holds the mutex.
        buffer.pop(true);
    }
    EXPECT_TRUE(buffer.is_empty());
}

// A producer thread and the drain loop of a daemon child side by side.
TEST(RequestsBuffer, DrainsWhileAnotherThreadPushes) {
    Requests_buffer buffer;
    constexpr int count = 2000;
    std::thread producer([&] {
        for (int i = 0; i < count; ++i) {
            // Each message carries its index in two bytes, low byte first, so the consumer can
            // check the order of all 2000.
            buffer.push({static_cast<std::uint8_t>(i & 0xff), static_cast<std::uint8_t>(i >> 8)});
        }
    });
    int next = 0;
    // The deadline keeps a lost message from hanging the test; the final next == count check then
    // fails.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (next < count && std::chrono::steady_clock::now() < deadline) {
        // is_empty reads the atomic size without taking the lock.
        if (buffer.is_empty()) {
            std::this_thread::yield();
            continue;
        }
        Bytes copy;
        {
            std::lock_guard<std::mutex> lock(buffer.get_mutex());
            copy = buffer.front();
        }
        ASSERT_EQ(copy.size(), 2u);
        EXPECT_EQ(copy[0] | copy[1] << 8, next);
        ++next;
        // pop(false) locks by itself, after the copy's lock has been released.
        buffer.pop(false);
    }
    producer.join();
    EXPECT_EQ(next, count);
    EXPECT_TRUE(buffer.is_empty());
}

// A listening sequenced-packet socket in a private directory, standing in
// for the daemon.
class Fake_daemon {
public:
    // The initializer uses path, which is already set because dir and path are declared before
    // listener. Failing to listen throws, so the test fails instead of connecting nowhere.
    Fake_daemon() : listener(test_support::ListenSeqpacket(path, 5)) {
        if (!listener) {
            throw std::runtime_error("cannot listen at " + path);
        }
    }
    void accept() { peer.reset(::accept(listener.get(), nullptr, nullptr)); }
    Bytes receive() {
        // 2000 bytes are more than any client packet (at most 1397), so no packet is cut.
        Bytes packet(2000);
        const ssize_t n = ::recv(peer.get(), packet.data(), packet.size(), 0);
        // A failed recv or a closed peer gives an empty vector.
        packet.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return packet;
    }
    void send(const Bytes& packet) { ::send(peer.get(), packet.data(), packet.size(), MSG_NOSIGNAL); }

    test_support::TempDir dir{"vantrel-client"};
    std::string path = dir.File("vantrel.sock");
    posix::UniqueFd listener;
    posix::UniqueFd peer;
};

TEST(Client, SendsEachCallAsOnePacket) {
    Fake_daemon daemon;
    Client client(daemon.path);
    ASSERT_TRUE(client.connect());
    daemon.accept();
    // Three calls give three packets, each arriving whole and on its own, including the raw one
    // cut to 1397 bytes.
    EXPECT_TRUE(client.register_app("APP", "my application"));
    EXPECT_TRUE(client.log_write_utf8_string(7, "hello"));
    EXPECT_TRUE(client.log_write_raw_formatted(7, std::string(1500, 'r').data(), 1500, 0));
    EXPECT_EQ(daemon.receive(), encode::register_app("APP", "my application"));
    const Bytes text = daemon.receive();
    EXPECT_EQ(text, encode::log_write_utf8_string(7, "hello"));
    EXPECT_EQ(daemon.receive().size(), 1397u);
    // A refused call sends nothing: the next packet is the next good call.
    EXPECT_FALSE(client.register_context_ll_ts(1, "CTX", "d", 7));
    EXPECT_FALSE(client.init_file(""));
    EXPECT_TRUE(client.log_write_finish(7));
    EXPECT_EQ(daemon.receive(), encode::log_write_finish(7));
    client.close();
    EXPECT_FALSE(client.is_connected());
    EXPECT_FALSE(client.unregister_app()) << "sending after close fails";
}

TEST(Client, ConnectFailsWithoutDaemon) {
    // The directory does not exist, so connect fails, and the later send fails for lack of a
    // connection.
    Client client("/tmp/vantrel-no-such-dir/vantrel.sock");
    EXPECT_FALSE(client.connect());
    EXPECT_FALSE(client.register_app("APP", "d"));
    // 200 bytes do not fit in sun_path, so connect fails before any socket is made.
    Client too_long(std::string(200, 'x'));
    EXPECT_FALSE(too_long.connect());
    // A default client takes its path from the environment, so this check holds only while
    // VANTREL_SOCKET is unset or empty.
    EXPECT_EQ(Client().socket_path(), "/var/run/adaptive/ara_DLT/vantrel.sock");
}

TEST(Client, SocketPathComesFromTheEnvironmentWhenSet) {
    const struct {
        const char* value;  // nullptr: unset
        const char* path;
    } cases[] = {
        {nullptr, "/var/run/adaptive/ara_DLT/vantrel.sock"},
        {"", "/var/run/adaptive/ara_DLT/vantrel.sock"},
        {"/tmp/private/vantrel.sock", "/tmp/private/vantrel.sock"},
    };
    // The old value is copied before setenv can change the storage that getenv returned.
    const char* saved = std::getenv("VANTREL_SOCKET");
    const std::string before = saved != nullptr ? saved : "";
    for (const auto& c : cases) {
        if (c.value == nullptr) {
            ::unsetenv("VANTREL_SOCKET");
        } else {
            ::setenv("VANTREL_SOCKET", c.value, 1);
        }
        EXPECT_EQ(socket_path_from_environment(), c.path);
        EXPECT_EQ(Client().socket_path(), c.path);
    }
    if (saved != nullptr) {
        ::setenv("VANTREL_SOCKET", before.c_str(), 1);
    } else {
        ::unsetenv("VANTREL_SOCKET");
    }
}

// A non-blocking client neither waits in connect while the listen backlog is
// full nor in send while the daemon does not read.
TEST(Client, NonblockingClientNeverWaits) {
    Fake_daemon daemon;
    std::vector<std::unique_ptr<Client>> waiting;
    bool refused = false;
    // Non-blocking clients connect without being accepted until the listen backlog is full and
    // connect fails with EAGAIN; 64 caps the attempts.
    for (int i = 0; i < 64 && !refused; ++i) {
        waiting.push_back(std::make_unique<Client>(daemon.path, Client::Mode::nonblocking));
        refused = !waiting.back()->connect();
        if (refused) {
            EXPECT_EQ(errno, EAGAIN);
        }
    }
    EXPECT_TRUE(refused) << "the listen backlog never filled";
    // Accepts the oldest pending connection, which belongs to the first client.
    daemon.accept();  // the first one
    Client& client = *waiting.front();
    ASSERT_TRUE(client.is_connected());
    int sent = 0;
    // Nobody reads, so the socket buffer fills and a send finally fails with EAGAIN instead of
    // blocking.
    while (sent < 100000 && client.log_write_finish(1)) {
        ++sent;
    }
    EXPECT_LT(sent, 100000);
    EXPECT_EQ(errno, EAGAIN);
    // Reading one packet frees room for the next send.
    EXPECT_EQ(daemon.receive(), encode::log_write_finish(1));
    EXPECT_TRUE(client.log_write_finish(2)) << "room again after the daemon read";
}

TEST(Client, LevelChangesReachTheCallbackOnTheReceiverThread) {
    Fake_daemon daemon;
    Client client(daemon.path);
    ASSERT_TRUE(client.connect());
    daemon.accept();
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<std::uint32_t, std::uint8_t>> levels;
    std::vector<Bytes> output;
    // The callbacks run on the receiver thread, so they record under their own mutex and wake the
    // waiting test.
    client.set_level_callback([&](std::uint32_t context, std::uint8_t level) {
        std::lock_guard<std::mutex> lock(mutex);
        levels.emplace_back(context, level);
        changed.notify_all();
    });
    client.set_output_callback([&](const Bytes& packet) {
        std::lock_guard<std::mutex> lock(mutex);
        output.push_back(packet);
        changed.notify_all();
    });
    ASSERT_TRUE(client.start_receiver());
    // Two level changes with a plain packet between them. The six-byte type-22 packets are
    // decoded; the five-byte one goes to the output callback.
    daemon.send({22, 4, 0x02, 0x01, 0, 0});
    daemon.send({'p', 'r', 'i', 'n', 't'});
    // ff ff ff ff, read low byte first, is the largest handle, 0xffffffff.
    daemon.send({22, 6, 0xff, 0xff, 0xff, 0xff});
    {
        std::unique_lock<std::mutex> lock(mutex);
        // Waits up to 5 s for all three packets instead of sleeping for a fixed time.
        ASSERT_TRUE(changed.wait_for(lock, 5s, [&] { return levels.size() == 2 && output.size() == 1; }));
        EXPECT_EQ(levels[0], (std::pair<std::uint32_t, std::uint8_t>{258, 4}));
        EXPECT_EQ(levels[1], (std::pair<std::uint32_t, std::uint8_t>{0xffffffff, 6}));
        EXPECT_EQ(output[0], (Bytes{'p', 'r', 'i', 'n', 't'}));
    }
    // The client can still send while its receiver runs; close stops it.
    EXPECT_TRUE(client.log_write_finish(3));
    EXPECT_EQ(daemon.receive(), encode::log_write_finish(3));
    // close writes the wake byte and joins the receiver before it closes the socket.
    client.close();
}

TEST(Client, PollReportsAClosedConnection) {
    Fake_daemon daemon;
    Client client(daemon.path);
    ASSERT_TRUE(client.connect());
    daemon.accept();
    // With nothing queued and timeout 0, zero packets are handled.
    EXPECT_EQ(client.poll_incoming(0), 0);
    daemon.send({22, 1, 1, 0, 0, 0});
    EXPECT_EQ(client.poll_incoming(2000), 1);
    // Closing the daemon's end makes recv return 0, which poll_incoming reports as -1.
    daemon.peer.reset();
    EXPECT_EQ(client.poll_incoming(2000), -1);
}

// A daemon that sends without pause never keeps the caller: each call
// handles at most its batch, and what is left waits for the next call.
TEST(Client, PollHandlesAtMostOneBatchPerCall) {
    Fake_daemon daemon;
    Client client(daemon.path);
    ASSERT_TRUE(client.connect());
    daemon.accept();
    int levels = 0;
    client.set_level_callback([&](std::uint32_t, std::uint8_t) { ++levels; });
    // Two batches plus five more, so the call tests the default limit, an explicit limit of 10,
    // and the last partial calls.
    constexpr int kSent = 2 * Client::default_batch + 5;
    for (int i = 0; i < kSent; ++i) {
        daemon.send({22, 4, 0xff, 0xff, 0xff, 0xff});
    }
    // Timeout 0 still handles packets that are already queued; the limit stops the call at
    // default_batch.
    EXPECT_EQ(client.poll_incoming(0), Client::default_batch);
    EXPECT_EQ(client.poll_incoming(0, 10), 10);
    EXPECT_EQ(levels, Client::default_batch + 10);
    int rest = 0;
    // Drains the rest. Each call stays within one batch, and the last call returns 0.
    for (int handled; (handled = client.poll_incoming(0)) > 0;) {
        EXPECT_LE(handled, Client::default_batch);
        rest += handled;
    }
    EXPECT_EQ(rest, kSent - Client::default_batch - 10);
    EXPECT_EQ(levels, kSent);
}

// A batch goes out as one packet per message, in order, as far as the
// connection takes it; a refused message ends the batch before it.
TEST(Client, SendsABatchAsOnePacketPerMessage) {
    Fake_daemon daemon;
    Client client(daemon.path, Client::Mode::nonblocking);
    ASSERT_TRUE(client.connect());
    daemon.accept();
    const Bytes record[] = {encode::log_write_start_tmsp(1, 2, 4, 3), encode::log_write_utf8_string(2, "text"),
                            encode::log_write_finish(2)};
    ASSERT_EQ(client.send_batch(record, 3), 3);
    for (const Bytes& message : record) {
        EXPECT_EQ(daemon.receive(), message);
    }
    // The middle message asks for level 9, so it is refused. Its empty encoding ends the batch
    // after the first message.
    const Bytes withRefused[] = {encode::log_write_finish(5), encode::log_write_start_tmsp(1, 2, 9, 3),
                                 encode::log_write_finish(6)};
    EXPECT_EQ(client.send_batch(withRefused, 3), 1);
    // Starting at the empty message, nothing is valid, so the call returns -1 with EINVAL.
    EXPECT_EQ(client.send_batch(withRefused + 1, 2), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(daemon.receive(), encode::log_write_finish(5));

    // A full connection takes part of a batch, then none of it.
    int sent = 0;
    int last = 0;
    // Nobody reads, so the connection fills. The batch that meets the full buffer may go out in
    // part.
    while (sent < 100000 && (last = client.send_batch(record, 3)) == 3) {
        sent += 3;
    }
    EXPECT_LT(sent, 100000);
    if (last > 0) {
        EXPECT_LT(last, 3);
        // The rest of a partly sent batch then finds no room and gets -1.
        EXPECT_EQ(client.send_batch(record + last, 3 - static_cast<std::size_t>(last)), -1);
    }
    // errno comes from the last failing sendmmsg, whether the loop ended on -1 or on a partial
    // batch.
    EXPECT_EQ(errno, EAGAIN);
}

// In a daemon child the messages go into the process's queue, in order.
TEST(Client, DaemonInstanceQueuesInsteadOfSending) {
    // The path leads nowhere and the client never connects. In daemon-instance mode the sends
    // still succeed, because they only queue.
    Client client("/tmp/vantrel-no-such-dir/vantrel.sock");
    is_daemon_instance(true);
    EXPECT_TRUE(client.register_app("APP", "d"));
    EXPECT_TRUE(client.enable_local_print());
    EXPECT_FALSE(client.log_write_start_tmsp(1, 2, 9, 0)) << "refused: nothing queued";
    // The flag is process-wide, so it is cleared before the checks that could return early.
    is_daemon_instance(false);
    Requests_buffer& queue = requests_buffer_instance();
    // Assumes the process-wide queue was empty before this test, so it now holds just the two
    // accepted messages in call order.
    ASSERT_EQ(queue.size(), 2u);
    {
        std::lock_guard<std::mutex> lock(queue.get_mutex());
        EXPECT_EQ(queue.front(), encode::register_app("APP", "d"));
    }
    queue.pop(false);
    {
        std::lock_guard<std::mutex> lock(queue.get_mutex());
        EXPECT_EQ(queue.front(), encode::enable_local_print());
    }
    queue.pop(false);
    EXPECT_TRUE(queue.is_empty());
    // With the flag cleared, the same call needs a connection, so it fails and queues nothing.
    EXPECT_FALSE(client.register_app("APP", "d")) << "an ordinary client without connection";
    EXPECT_TRUE(queue.is_empty());
}

}  // namespace
}  // namespace vantrel
