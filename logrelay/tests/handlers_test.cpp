// The handler table and the child's context and record tables.  Everything
// that reaches libdlt runs in a forked child: libdlt is unusable in a child
// whose parent touched it, so this test process never does.
#include "logrelay/handlers.h"
#include "logrelay/vantrel_daemon.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ara/log/logging.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "posix/unique_fd.h"
#include "test_support/dlt_daemon.h"
#include "test_support/forked_child.h"
#include "test_support/memory_file.h"
#include "test_support/relay_messages.h"
#include "test_support/temp_dir.h"
#include "test_support/wait.h"
#include "vantrel/vantrel.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace vantrel {
namespace {

using namespace test_support;
using namespace std::chrono_literals;

// Counts the warnings that the child's logging writes to its standard error
// (`output`).
class Warnings {
public:
    explicit Warnings(const MemoryFile& output) : m_stderr(output) {
        ara::log::InitLogging("TEST", "handler test", ara::log::LogLevel::kWarn, ara::log::LogMode::kRemote, "");
    }
    int count() const {
        const std::string text = m_stderr.Text();
        int found = 0;
        for (auto at = text.find(malformed_message_warning); at != std::string::npos;
             at = text.find(malformed_message_warning, at + 1)) {
            ++found;
        }
        return found;
    }

private:
    const MemoryFile& m_stderr;
};

void send(const Bytes& message) { dispatch_message(-1, message, message.size()); }

// Sends a message and checks whether it drew the warning.
void expect_send(const Warnings& warnings, const Bytes& message, bool warned, const char* what) {
    const int before = warnings.count();
    send(message);
    EXPECT_EQ(warnings.count() - before, warned ? 1 : 0) << what;
}

bool is_open(std::uint32_t record) { return context_data.count(record) == 1 && data_to_context.count(record) == 1; }

// Runs `body` in a forked child with a private FIFO directory for libdlt and
// expects it to pass; failures are printed by the child.
void run_in_child(const std::function<void(const Warnings&)>& body) {
    TempDir dir("logrelay-handlers");
    const MemoryFile output("stderr");
    ForkOptions options;
    options.env = {{"DLT_PIPE_DIR", dir.path()}};
    options.stderr_fd = output.fd();
#if defined(__SANITIZE_ADDRESS__)
    // The leak report goes to the test's own standard error.
    const posix::UniqueFd saved_stderr(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0));
#endif
    ForkedChild child(
        [&] {
            Warnings warnings(output);
            body(warnings);
            int status = ::testing::Test::HasFailure() ? 1 : 0;
#if defined(__SANITIZE_ADDRESS__)
            ::dup2(saved_stderr.get(), STDERR_FILENO);
            if (__lsan_do_recoverable_leak_check() != 0) {
                status = 2;
            }
#endif
            return status;
        },
        options);
    const auto status = child.WaitForExit(std::chrono::seconds(60));
    ASSERT_TRUE(status) << "child did not end";
    ASSERT_TRUE(status->exited) << "child ended by signal " << status->signal;
    EXPECT_EQ(status->code, 0) << "1: a check failed in the child, 2: leaks";
}

// A well-formed message of each fixed-length type.
Bytes valid_message(Message_type type) {
    switch (type) {
        case Message_type::init_file:
            return Message(type).Field("/nonexistent/file.dlt", 255);
        case Message_type::register_app:
            return RegisterApp("APP", "description");
        case Message_type::register_context_ll_ts:
            return RegisterContext(4, 1, "CTX", "description");
        case Message_type::unregister_context:
            return UnregisterContext(1);
        case Message_type::log_write_start_tmsp:
            return Start(4, 1, 2, 3);
        case Message_type::log_write_finish:
            return Finish(2);
        case Message_type::log_write_bool:
            return Message(type).U32(2).U8(1);
        case Message_type::log_write_int8:
            return WriteInt8(2, 1);
        case Message_type::log_write_int16:
            return Message(type).U32(2).Value<std::int16_t>(1);
        case Message_type::log_write_int32:
            return Message(type).U32(2).Value<std::int32_t>(1);
        case Message_type::log_write_int64:
            return Message(type).U32(2).Value<std::int64_t>(1);
        case Message_type::log_write_uint8_formatted:
            return Message(type).U8(0).U8(1).U32(2);
        case Message_type::log_write_uint16_formatted:
            return Message(type).U8(0).Value<std::uint16_t>(1).U32(2);
        case Message_type::log_write_uint32_formatted:
            return Message(type).U8(0).U32(1).U32(2);
        case Message_type::log_write_uint64_formatted:
            return Message(type).U8(0).Value<std::uint64_t>(1).U32(2);
        case Message_type::log_write_float32:
            return Message(type).U32(2).Value(1.0f);
        case Message_type::log_write_float64:
            return Message(type).U32(2).Value(1.0);
        default:
            return Message(type);
    }
}

TEST(HandlerTable, EntryIServesTypeI) {
    for (std::size_t i = 0; i < message_handlers.size(); ++i) {
        EXPECT_EQ(static_cast<std::size_t>(message_handlers[i].type), i);
        EXPECT_NE(message_handlers[i].handler, nullptr);
    }
}

TEST(Dispatch, UnknownTypesAndWrongLengthsAreRefusedWithoutChange) {
    run_in_child([](const Warnings& warnings) {
        expect_send(warnings, Bytes{22, 4, 1, 0, 0, 0}, true, "type 22");
        expect_send(warnings, Bytes{255}, true, "type 255");
        // Every fixed length, one byte short and one byte long.
        for (std::uint8_t t = 0; t <= last_client_message_type; ++t) {
            const auto type = static_cast<Message_type>(t);
            if (fixed_message_length(type) == 0) {
                continue;
            }
            const Bytes valid = valid_message(type);
            ASSERT_EQ(valid.size(), fixed_message_length(type)) << int(t);
            Bytes longer = valid;
            longer.push_back(0);
            const Bytes shorter(valid.begin(), valid.end() - 1);
            const std::string name = "type " + std::to_string(t);
            expect_send(warnings, longer, true, (name + " one byte long").c_str());
            if (!shorter.empty()) {
                expect_send(warnings, shorter, true, (name + " one byte short").c_str());
            }
        }
        EXPECT_FALSE(app_registered);
        // The variable-length types: no text, text too long, raw without its header.
        expect_send(warnings, Message(Message_type::log_write_utf8_string).U32(2), true, "utf8 of 5 bytes");
        expect_send(warnings, Message(Message_type::log_write_utf8_string).U32(2).Fill(1390, 'x'), true,
                    "utf8 of 1395 bytes");
        expect_send(warnings, Message(Message_type::log_write_raw_formatted).U8(0).Value<std::uint16_t>(0).U8(0), true,
                    "raw of 4 bytes");
        // A length that claims more than the message holds.
        const Bytes app = RegisterApp("APP", "d");
        dispatch_message(-1, app, app.size() + 1);
        EXPECT_FALSE(app_registered);
        EXPECT_TRUE(contexts.empty());
        EXPECT_TRUE(context_data.empty());
    });
}

TEST(Handlers, ApplicationStateGatesContexts) {
    run_in_child([](const Warnings& warnings) {
        expect_send(warnings, RegisterContext(4, 1, "CTX", "d"), true, "context before the application");
        expect_send(warnings, UnregisterContext(1), true, "unregister before the application");
        expect_send(warnings, Message(Message_type::unregister_app), true, "unregister_app before register_app");
        EXPECT_TRUE(contexts.empty());

        expect_send(warnings, RegisterApp("APP", "first"), false, "register_app");
        expect_send(warnings, RegisterApp("APP", "again"), false, "register_app again");
        EXPECT_TRUE(app_registered);

        expect_send(warnings, RegisterContext(4, 1, "CTX", "d"), false, "context");
        ASSERT_EQ(contexts.count(1), 1u);
        const DltContext* first = &contexts.at(1);
        expect_send(warnings, RegisterContext(6, 1, "CTX2", "again"), false, "same handle again");
        EXPECT_EQ(&contexts.at(1), first) << "a registered context keeps its DltContext";
        EXPECT_EQ(contexts.size(), 1u);

        expect_send(warnings, Start(4, 2, 10, 0), true, "start on an unregistered context");
        EXPECT_FALSE(is_open(10));
        expect_send(warnings, Start(4, 1, 10, 0), false, "start");
        EXPECT_TRUE(is_open(10));
        EXPECT_EQ(data_to_context.at(10), 1u);
        expect_send(warnings, WriteInt8(10, 3), false, "write");
        EXPECT_GT(context_data.at(10).size, 0);

        expect_send(warnings, Message(Message_type::unregister_app), false, "unregister_app");
        EXPECT_FALSE(app_registered);
        EXPECT_TRUE(contexts.empty());
        EXPECT_TRUE(context_data.empty());
        EXPECT_TRUE(data_to_context.empty());
        expect_send(warnings, WriteInt8(10, 3), true, "write on a record of before");
        expect_send(warnings, RegisterContext(4, 1, "CTX", "d"), true, "context after unregister_app");
        expect_send(warnings, Message(Message_type::unregister_app), true, "unregister_app twice");
    });
}

// The child's private FIFO directory, as libdlt was given it.
std::string pipe_directory() {
    const char* directory = std::getenv("DLT_PIPE_DIR");
    return directory != nullptr ? directory : "";
}

// A FIFO in the child's private directory stands in for the daemon's: it
// receives what libdlt writes while a reader has it open.
class Daemon_fifo {
public:
    Daemon_fifo() : m_path(pipe_directory() + "/dlt") { EXPECT_EQ(::mkfifo(m_path.c_str(), 0600), 0); }
    void open_reader() { m_reader.reset(::open(m_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)); }
    void close_reader() { m_reader.reset(); }
    // Appends what is waiting in the FIFO to `received`.
    void read_into(std::string& received) const {
        char buffer[4096];
        for (ssize_t n; (n = ::read(m_reader.get(), buffer, sizeof buffer)) > 0;) {
            received.append(buffer, static_cast<std::size_t>(n));
        }
    }
    // True while some descriptor of this process other than the reader is
    // open on the FIFO: libdlt's connection to its daemon.
    bool library_connected() const {
        for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
            std::error_code error;
            const auto target = std::filesystem::read_symlink(fd.path(), error);
            if (!error && target == m_path && fd.path().filename() != std::to_string(m_reader.get())) {
                return true;
            }
        }
        return false;
    }

private:
    std::string m_path;
    posix::UniqueFd m_reader;
};

// libdlt keeps the contexts it registered until they are unregistered, and
// announces all it keeps whenever it reconnects to its daemon, under the
// application registered by then: unregister_app must take the application's
// contexts out of the library.
TEST(Handlers, UnregisterAppTakesItsContextsOutOfTheLibrary) {
#if defined(__SANITIZE_THREAD__)
    // libdlt's reconnecting thread reads the application's description
    // without the lock under which the registration wrote it.
    GTEST_SKIP() << "libdlt's reconnection races with its own registration";
#endif
    run_in_child([](const Warnings&) {
        Daemon_fifo daemon;
        daemon.open_reader();
        send(RegisterApp("APPA", "first"));
        send(RegisterContext(4, 1, "GONE", "first application's context"));
        send(Message(Message_type::unregister_app));
        std::string received;
        daemon.read_into(received);
        EXPECT_NE(received.find("GONE"), std::string::npos) << "the FIFO did not receive the registration";

        // The daemon goes away; the next application registers and logs
        // into libdlt's buffer until libdlt has dropped the connection.
        daemon.close_reader();
        send(RegisterApp("APPB", "second"));
        send(RegisterContext(4, 2, "LIVE", "second application's context"));
        for (std::uint32_t record = 10; record < 13; ++record) {
            send(Start(4, 2, record, 0));
            send(WriteInt8(record, 1));
            send(Finish(record));
        }
        ASSERT_TRUE(test_support::WaitUntil([&] { return !daemon.library_connected(); }, 10s))
            << "libdlt kept its connection to a FIFO without reader";

        // The daemon is back: libdlt reconnects and registers again what it keeps.
        daemon.open_reader();
        received.clear();
        EXPECT_TRUE(test_support::WaitUntil(
            [&] {
                daemon.read_into(received);
                return received.find("LIVE") != std::string::npos;
            },
            10s))
            << "libdlt did not reconnect";
        EXPECT_EQ(received.find("GONE"), std::string::npos) << "a context of the unregistered application came back";
    });
}

TEST(Handlers, StartWorksOnARegisteredContextWithoutApplication) {
    run_in_child([](const Warnings& warnings) {
        send(RegisterApp("APP", "d"));
        send(RegisterContext(4, 1, "CTX", "d"));
        // Messages cannot take the flag away while contexts stay; clearing it
        // by hand shows that start does not look at it.
        app_registered = false;
        expect_send(warnings, Start(4, 1, 10, 0), false, "start without application");
        EXPECT_TRUE(is_open(10));
    });
}

TEST(Handlers, RecordLifecycle) {
    run_in_child([](const Warnings& warnings) {
        send(RegisterApp("APP", "d"));
        send(RegisterContext(4, 1, "CTX", "d"));
        expect_send(warnings, WriteInt8(10, 1), true, "write on a record never started");
        expect_send(warnings, Finish(10), true, "finish of a record never started");

        // A record without arguments is dropped at its finish, and the handle is free again.
        expect_send(warnings, Start(4, 1, 10, 0), false, "start");
        expect_send(warnings, Finish(10), false, "finish without arguments");
        EXPECT_FALSE(is_open(10));
        expect_send(warnings, Finish(10), true, "finish twice");
        expect_send(warnings, WriteInt8(10, 1), true, "write after finish");

        // Started again on the same context: still one open record, started afresh.
        send(Start(4, 1, 11, 0));
        send(WriteInt8(11, 1));
        const std::int32_t one_argument = context_data.at(11).size;
        expect_send(warnings, Start(4, 1, 11, 0), false, "start again");
        EXPECT_TRUE(is_open(11));
        EXPECT_EQ(context_data.at(11).size, 0);
        send(WriteInt8(11, 1));
        EXPECT_EQ(context_data.at(11).size, one_argument);
        expect_send(warnings, Finish(11), false, "finish");
        EXPECT_FALSE(is_open(11));
    });
}

TEST(Handlers, UnregisterContextClosesOnlyItsOwnRecords) {
    run_in_child([](const Warnings& warnings) {
        send(RegisterApp("APP", "d"));
        send(RegisterContext(4, 1, "CTXA", "d"));
        send(RegisterContext(4, 2, "CTXB", "d"));
        send(Start(4, 1, 10, 0));
        send(Start(4, 1, 11, 0));
        send(Start(4, 2, 20, 0));
        expect_send(warnings, UnregisterContext(3), true, "unregister of an unknown context");
        expect_send(warnings, UnregisterContext(1), false, "unregister");
        EXPECT_EQ(contexts.count(1), 0u);
        EXPECT_FALSE(is_open(10));
        EXPECT_FALSE(is_open(11));
        EXPECT_TRUE(is_open(20));
        expect_send(warnings, WriteInt8(10, 1), true, "write on a closed record");
        expect_send(warnings, WriteInt8(20, 1), false, "write on the other context's record");
        expect_send(warnings, UnregisterContext(1), true, "unregister twice");
    });
}

// A context whose registration the library refused (an empty id) stays in
// the table; unregistering it must not take the library's entry of another
// context with it, whose level the library must go on keeping.
TEST(Handlers, UnregisteringARefusedContextLeavesTheOthersWorking) {
    run_in_child([](const Warnings& warnings) {
        send(RegisterApp("APP", "d"));
        send(RegisterContext(4, 1, "CTXA", "d"));
        ASSERT_NE(contexts.at(1).log_level_ptr, nullptr);
        expect_send(warnings, RegisterContext(4, 2, "", "refused by the library"), false, "empty context id");
        ASSERT_EQ(contexts.count(2), 1u);
        EXPECT_EQ(contexts.at(2).log_level_ptr, nullptr);
        send(Start(4, 2, 20, 0));
        expect_send(warnings, UnregisterContext(2), false, "unregister the refused context");
        EXPECT_EQ(contexts.count(2), 0u);
        EXPECT_FALSE(is_open(20));

        // The library still updates the level of the first context.
        ASSERT_NE(contexts.at(1).log_level_ptr, nullptr);
        for (const DltLogLevelType level : {DLT_LOG_VERBOSE, DLT_LOG_ERROR}) {
            dlt_set_application_ll_ts_limit(level, DLT_TRACE_STATUS_OFF);
            EXPECT_EQ(*contexts.at(1).log_level_ptr, level);
        }
        send(Start(2, 1, 10, 0));
        send(WriteInt8(10, 1));
        EXPECT_GT(context_data.at(10).size, 0);
        send(Finish(10));
    });
}

// A record handle open on one context and started on another is refused:
// the record stays with its first context, and closes with it.
TEST(Handlers, RecordStartedOnAnotherContextStaysWithItsFirstContext) {
    run_in_child([](const Warnings& warnings) {
        send(RegisterApp("APP", "d"));
        send(RegisterContext(4, 1, "CTXA", "d"));
        send(RegisterContext(4, 2, "CTXB", "d"));
        send(Start(4, 1, 10, 0));
        send(WriteInt8(10, 1));
        const std::int32_t size = context_data.at(10).size;
        expect_send(warnings, Start(4, 2, 10, 0), true, "start on another context");
        EXPECT_EQ(data_to_context.at(10), 1u);
        EXPECT_EQ(context_data.at(10).handle, &contexts.at(1));
        EXPECT_EQ(context_data.at(10).size, size) << "the open record is untouched";

        send(UnregisterContext(2));
        EXPECT_TRUE(is_open(10));
        expect_send(warnings, WriteInt8(10, 1), false, "write after the other context went");
        send(UnregisterContext(1));
        EXPECT_FALSE(is_open(10));
        // No open record may point at a context that is gone.
        for (const auto& record : context_data) {
            EXPECT_EQ(contexts.count(data_to_context.at(record.first)), 1u);
        }
    });
}

// A record whose level the context filters out is open but not started by
// the library; writes on it must not reach the library's missing buffer.
TEST(Handlers, FilteredRecordTakesWritesAndSendsNothing) {
    run_in_child([](const Warnings& warnings) {
        send(RegisterApp("APP", "d"));
        send(RegisterContext(3, 1, "CTX", "d"));
        expect_send(warnings, Start(6, 1, 10, 0), false, "verbose start on a warn context");
        EXPECT_TRUE(is_open(10));
        expect_send(warnings, WriteInt8(10, 1), false, "int8");
        expect_send(warnings, Message(Message_type::log_write_utf8_string).U32(10).Field("text", 5), false, "text");
        expect_send(warnings,
                    Message(Message_type::log_write_raw_formatted).U8(0).Value<std::uint16_t>(2).U32(10).U8(1).U8(2),
                    false, "raw");
        expect_send(warnings, Finish(10), false, "finish");
        EXPECT_FALSE(is_open(10));
    });
}

TEST(Handlers, MalformedFieldsAreRefused) {
    run_in_child([](const Warnings& warnings) {
        send(RegisterApp("APP", "d"));
        send(RegisterContext(4, 1, "CTX", "d"));
        send(Start(4, 1, 10, 0));
        struct Case {
            const char* what;
            Bytes message;
        } cases[] = {
            {"init_file with an empty name", Message(Message_type::init_file).Fill(255, 0)},
            {"register_app id without NUL", Message(Message_type::register_app).Fill(5, 'A').Field("d", 80)},
            {"context level 7", RegisterContext(7, 2, "C", "d")},
            {"start level 7", Start(7, 1, 11, 0)},
            {"raw format 7", Message(Message_type::log_write_raw_formatted).U8(7).Value<std::uint16_t>(0).U32(10)},
            {"raw data beyond the packet",
             Message(Message_type::log_write_raw_formatted).U8(0).Value<std::uint16_t>(10).U32(10).Fill(4, 1)},
        };
        for (const Case& c : cases) {
            expect_send(warnings, c.message, true, c.what);
        }
        EXPECT_EQ(contexts.size(), 1u);
        EXPECT_FALSE(is_open(11));
        // A format the library does not know passes the check of the formatted integers.
        expect_send(warnings, Message(Message_type::log_write_uint8_formatted).U8(200).U8(1).U32(10), false,
                    "uint8 with format 200");
    });
}

TEST(Dispatch, EnableLocalPrintOfTwoBytesRedirectsOutputThenWarns) {
    run_in_child([](const Warnings& warnings) {
        int ends[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, ends), 0);
        const posix::UniqueFd daemon_end(ends[0]);
        const posix::UniqueFd client_end(ends[1]);
        const Bytes message{static_cast<std::uint8_t>(Message_type::enable_local_print), 0};
        const int before = warnings.count();
        dispatch_message(daemon_end.get(), message, message.size());
        EXPECT_EQ(warnings.count() - before, 1);
        std::printf("probe");
        char buffer[16] = {};
        const ssize_t n = ::recv(client_end.get(), buffer, sizeof buffer - 1, MSG_DONTWAIT);
        EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0), "probe");
    });
}

// What a daemon child's own client library queued goes through the same
// dispatch, oldest first; an empty message is skipped silently.
TEST(Dispatch, QueuedClientMessagesDrainInOrder) {
    run_in_child([](const Warnings& warnings) {
        is_daemon_instance(true);
        Client client("/nonexistent/vantrel.sock");
        client.register_app("APP", "queued");
        client.register_context_ll_ts(1, "CTX", "queued", 4);
        Requests_buffer& queue = requests_buffer_instance();
        queue.push({});
        queue.push({22, 4, 1, 0, 0, 0});
        client.log_write_start_tmsp(1, 5, 4, 100);
        client.log_write_int8(5, 1);
        drain_request_queue(-1);
        EXPECT_TRUE(queue.is_empty());
        EXPECT_EQ(warnings.count(), 1);
        EXPECT_TRUE(app_registered);
        EXPECT_EQ(contexts.count(1), 1u);
        ASSERT_TRUE(is_open(5));
        EXPECT_GT(context_data.at(5).size, 0);
    });
}

// File mode: init_file as the client's first message sends every later
// record of the client into that file, a DLT file as dlt-receive writes it.
TEST(Handlers, InitFileFirstWritesTheClientsRecordsToTheFile) {
    const TempDir dir("logrelay-file");
    const std::string file = dir.File("records.dlt");
    run_in_child([&file](const Warnings& warnings) {
        const Bytes messages[] = {
            Message(Message_type::init_file).Field(file, 255),
            RegisterApp("FILE", "file mode"),
            RegisterContext(4, 1, "FCTX", "file context"),
            Start(4, 1, 7, 100),
            WriteInt8(7, 1),
            Finish(7),
            Start(4, 1, 7, 200),
            WriteInt8(7, 2),
            Finish(7),
        };
        for (const Bytes& message : messages) {
            send(message);
        }
        EXPECT_EQ(warnings.count(), 0);
    });
    const auto records = test_support::ParseDltFile(file);
    ASSERT_EQ(records.size(), 2u);
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].app_id, "FILE");
        EXPECT_EQ(records[i].context_id, "FCTX");
        EXPECT_EQ(records[i].timestamp, 100u * (i + 1));
        ASSERT_EQ(records[i].arguments.size(), 1u);
        EXPECT_EQ(records[i].arguments[0].sint, static_cast<std::int64_t>(i + 1));
    }
}

// The stock library takes init_file only as its first initialising call:
// after register_app it does nothing, no file is made, and the records go
// on to the DLT daemon.
TEST(HandlersWithDaemon, InitFileAfterRegisterAppChangesNothing) {
    test_support::DltDaemon daemon;
    const std::string file = daemon.dir() + "/late.dlt";
    auto client = daemon.StartClient([&file] {
        for (const Bytes& message :
             {RegisterApp("LATE", "late init_file"), Message(Message_type::init_file).Field(file, 255).bytes,
              RegisterContext(4, 1, "LCTX", "context"), Start(4, 1, 7, 5), WriteInt8(7, 3), Finish(7)}) {
            send(message);
        }
        return 0;
    });
    const bool arrived = daemon.WaitFor(
        [](const auto& records) {
            return std::any_of(records.begin(), records.end(), [](const test_support::Record& record) {
                return record.app_id == "LATE" && record.context_id == "LCTX" && !record.arguments.empty();
            });
        },
        5s);
    EXPECT_EQ(client.Finish(), test_support::ExitedWith(0));
    EXPECT_TRUE(arrived) << daemon.DaemonOutput();
    EXPECT_FALSE(std::filesystem::exists(file));
}

// Through a real dlt-daemon: what the handlers make of a client's messages.
TEST(HandlersWithDaemon, RecordsArriveWithTypedArgumentsAndTheClientTimestamp) {
    test_support::DltDaemon daemon;
    // Held alive until the records have arrived: dlt-daemon holds back what an
    // application wrote right after its registrations when it has gone already.
    auto client = daemon.StartClient([] {
        const Bytes messages[] = {
            RegisterApp("VTRL", "relay test"),
            RegisterContext(4, 1, "VCTX", "relay context"),
            Start(4, 1, 7, 424242),
            Message(Message_type::log_write_bool).U32(7).U8(2),
            WriteInt8(7, -5),
            Message(Message_type::log_write_int16).U32(7).Value<std::int16_t>(-300),
            Message(Message_type::log_write_int32).U32(7).Value<std::int32_t>(-70000),
            Message(Message_type::log_write_int64).U32(7).Value<std::int64_t>(-5000000000LL),
            Message(Message_type::log_write_uint8_formatted).U8(1).U8(0xab).U32(7),
            Message(Message_type::log_write_uint16_formatted).U8(0).Value<std::uint16_t>(65535).U32(7),
            Message(Message_type::log_write_uint32_formatted).U8(3).U32(0xcafef00d).U32(7),
            Message(Message_type::log_write_uint64_formatted).U8(0).Value<std::uint64_t>(1ULL << 40).U32(7),
            Message(Message_type::log_write_float32).U32(7).Value(-1.5f),
            Message(Message_type::log_write_float64).U32(7).Value(2.25),
            Message(Message_type::log_write_utf8_string).U32(7).Field("cut", 4).Field("away", 4),
            Message(Message_type::log_write_raw_formatted).U8(0).Value<std::uint16_t>(3).U32(7).U8(1).U8(2).U8(3).U8(9),
            Start(4, 1, 8, 5),  // no arguments: never sent
            Finish(8),
            Finish(7),
            Start(4, 1, 9, 777),
            WriteInt8(9, 9),
            Finish(9),
            UnregisterContext(1),
            Message(Message_type::unregister_app),
        };
        for (const Bytes& message : messages) {
            send(message);
        }
        return 0;
    });

    auto relay_records = [](const std::vector<test_support::Record>& all) {
        std::vector<test_support::Record> found;
        for (const auto& record : all) {
            if (record.app_id == "VTRL" && record.context_id == "VCTX" && record.message_type == 0) {
                found.push_back(record);
            }
        }
        return found;
    };
    std::vector<test_support::Record> all;
    const bool arrived =
        daemon.WaitFor([&](const auto& records) { return relay_records(records).size() >= 2; }, 5s, &all);
    ASSERT_EQ(client.Finish(), test_support::ExitedWith(0));
    ASSERT_TRUE(arrived) << daemon.DaemonOutput();
    const auto records = relay_records(all);
    ASSERT_EQ(records.size(), 2u);
    const auto& first = records[0];
    EXPECT_TRUE(first.has_timestamp);
    EXPECT_EQ(first.timestamp, 424242u);
    EXPECT_EQ(first.message_info, 4);
    ASSERT_TRUE(first.arguments_complete);
    using Kind = test_support::Argument::Kind;
    const auto& a = first.arguments;
    ASSERT_EQ(a.size(), 13u);
    EXPECT_EQ(a[0].kind, Kind::boolean);
    EXPECT_EQ(a[0].uint, 1u);
    const std::int64_t signed_values[] = {-5, -300, -70000, -5000000000LL};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(a[1 + i].kind, Kind::sint) << i;
        EXPECT_EQ(a[1 + i].width, 1 << i) << i;
        EXPECT_EQ(a[1 + i].sint, signed_values[i]) << i;
    }
    const std::uint64_t unsigned_values[] = {0xab, 65535, 0xcafef00d, 1ULL << 40};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(a[5 + i].kind, Kind::uint) << i;
        EXPECT_EQ(a[5 + i].width, 1 << i) << i;
        EXPECT_EQ(a[5 + i].uint, unsigned_values[i]) << i;
    }
    EXPECT_EQ(a[5].coding(), 0x00010000u) << "hexadecimal";
    EXPECT_EQ(a[6].coding(), 0u) << "default";
    EXPECT_EQ(a[9].kind, Kind::floating);
    EXPECT_EQ(a[9].floating, -1.5);
    EXPECT_EQ(a[10].kind, Kind::floating);
    EXPECT_EQ(a[10].floating, 2.25);
    EXPECT_EQ(a[11].kind, Kind::string);
    EXPECT_EQ(a[11].text, "cut");
    EXPECT_EQ(a[12].kind, Kind::raw);
    EXPECT_EQ(a[12].raw, (std::vector<std::uint8_t>{1, 2, 3}));

    EXPECT_EQ(records[1].timestamp, 777u);
    ASSERT_EQ(records[1].arguments.size(), 1u);
    EXPECT_EQ(records[1].arguments[0].sint, 9);
}

}  // namespace
}  // namespace vantrel
