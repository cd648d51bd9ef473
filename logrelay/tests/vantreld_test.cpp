// vantreld as a process: options, single instance, socket and directories,
// clients and their children, the start-up handshake (the fixture is in
// vantreld_fixture.h).
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <posix/named_semaphore.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vantrel/vantrel.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "logrelay/vantrel_daemon.h"
#include "posix/unique_fd.h"
#include "test_support/capture.h"
#include "test_support/dlt_daemon.h"
#include "test_support/forked_child.h"
#include "test_support/process.h"
#include "test_support/temp_dir.h"
#include "test_support/unix_socket.h"
#include "test_support/wait.h"
#include "vantreld_fixture.h"

namespace {

using namespace vantreld_test;

const std::string usage_line =
    "usage: vantreld [-b run in the background] [<-u | -h> usage help] [-c <path>/name.json]";

// --- Options ------------------------------------------------------------

TEST_F(Vantreld, UsageOptionsPrintTheUsageTextAndEndBeforeAnythingIsCreated) {
    struct Case {
        std::vector<std::string> args;
        std::size_t usage_lines;
    };
    const Case cases[] = {
        {{"-h"}, 1},
        {{"-u"}, 1},
        {{"-x"}, 1},
        {{"-c"}, 1},
        {{"-h", "-u"}, 2},
        {{"-b", "-c", "given.json", "-h"}, 1},
        {{"ignored", "-u", "-q", "-h"}, 3},
    };
    for (const Case& c : cases) {
        const std::string name = ::testing::PrintToString(c.args);
        Process& program = start(c.args);
        const auto status = program.WaitForExit(10s);
        ASSERT_TRUE(status) << name;
        EXPECT_TRUE(status->exited && status->code == 0) << name << ": " << test_support::Describe(*status);
        EXPECT_EQ(program.CountLines(usage_line), c.usage_lines) << name << "\n" << program.Output();
        EXPECT_FALSE(std::filesystem::exists(lock_path)) << name;
        EXPECT_FALSE(std::filesystem::exists("/var/run/adaptive")) << name;
        EXPECT_FALSE(semaphore_exists(dlt_daemon_started)) << name;
        EXPECT_FALSE(semaphore_exists(vantrel_daemon_started)) << name;
    }
}

// --- Single instance, socket and directories -----------------------------

TEST_F(Vantreld, SecondInstanceSaysSoAndEndsWhileTheFirstServesOn) {
    Process& first = start_ready();
    Process& second = start({});
    const auto status = second.WaitForExit(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exited && status->code == 0) << test_support::Describe(*status);
    EXPECT_TRUE(second.FindLine("another instance of the Vantrel server seems to be already running: "))
        << second.Output();

    EXPECT_TRUE(first.Running());
    expect_served("ONE");
}

constexpr uid_t other_user = 65534;

// Makes the socket directory as the service manager would (its parent
// owned by root), owned by `owner` with `mode`.
void make_socket_directory(uid_t owner, mode_t mode) {
    const std::string directory = vantrel::socket_directory;
    const std::string parent = directory.substr(0, directory.rfind('/', directory.size() - 2));
    ASSERT_EQ(mkdir(parent.c_str(), 0755), 0) << parent;
    ASSERT_EQ(mkdir(directory.c_str(), 0755), 0) << directory;
    ASSERT_EQ(chmod(directory.c_str(), mode), 0);
    ASSERT_EQ(chown(directory.c_str(), owner, owner), 0);
}

const std::string lock_refused = "cannot take the single-instance lock " + lock_path + ": ";

// A symbolic link at the lock file's path is not followed: the daemon does
// not start, and the file that the link names is not created.
TEST_F(Vantreld, DoesNotFollowALinkAtTheLockFilePath) {
    ASSERT_EQ(mkdir("/tmp/elsewhere", 0755), 0);
    make_socket_directory(0, 0755);
    ASSERT_EQ(symlink("/tmp/elsewhere/created-through-the-link", lock_path.c_str()), 0);
    signal_dlt_daemons();
    Process& program = start({});
    const auto status = program.WaitForExit(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exited && status->code == 1) << test_support::Describe(*status);
    EXPECT_TRUE(program.FindLine(lock_refused + "it is a symbolic link")) << program.Output();
    EXPECT_FALSE(std::filesystem::exists("/tmp/elsewhere/created-through-the-link"));
    EXPECT_FALSE(std::filesystem::exists(socket_path));
}

// The lock lies where only the daemon's user can write.  A lock taken by
// another user in /tmp, where it once lay, no longer keeps the daemon from
// starting.
TEST_F(Vantreld, AnotherUsersLockInTmpDoesNotKeepTheDaemonFromStarting) {
    posix::Pipe locked;
    ASSERT_TRUE(posix::MakePipe(locked, O_CLOEXEC));
    test_support::ForkedChild holder([&locked] {
        if (setgroups(0, nullptr) != 0 || setgid(other_user) != 0 || setuid(other_user) != 0) {
            return 10;
        }
        const posix::UniqueFd file(open("/tmp/vantreld.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666));
        if (!file || lockf(file.get(), F_TLOCK, 0) != 0) {
            return 11;
        }
        (void)!write(locked.write.get(), "l", 1);
        pause();
        return 0;
    });
    locked.write.reset();
    char byte = 0;
    ASSERT_EQ(read(locked.read.get(), &byte, 1), 1) << "the other user's lock: " << *holder.WaitForExit(10s);

    Process& daemon = start_ready();
    EXPECT_FALSE(daemon.FindLine("another instance")) << daemon.Output();
    expect_served("FREE");
}

// A lock file, or a directory for it, that another user owns or may write
// could be taken or replaced by that user: the start fails with status 1
// and says why, before the socket is made.
TEST_F(Vantreld, RefusesALockThatAnotherUserCouldTakeOrReplace) {
    struct Case {
        const char* what;
        mode_t directory_mode;
        uid_t directory_owner;
        // The lock file's mode and owner; no file when the mode is 0.
        mode_t file_mode;
        uid_t file_owner;
        std::string reason;
    };
    const Case cases[] = {
        {"directory of another user", 0755, other_user, 0, 0, "its directory belongs to another user (uid 65534)"},
        {"directory that anyone may write", 0777, 0, 0, 0, "its directory is writable by other users (mode 0777)"},
        {"directory like /tmp", 01777, 0, 0, 0, "its directory is writable by other users (mode 1777)"},
        {"directory that its group may write", 0775, 0, 0, 0, "its directory is writable by other users (mode 0775)"},
        {"lock file of another user", 0755, 0, 0644, other_user, "it belongs to another user (uid 65534)"},
        {"lock file that anyone may write", 0755, 0, 0666, 0, "it is writable by other users (mode 0666)"},
    };
    signal_dlt_daemons();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all("/var/run/adaptive");
        make_socket_directory(c.directory_owner, c.directory_mode);
        if (c.file_mode != 0) {
            test_support::WriteFile(lock_path, "");
            ASSERT_EQ(chmod(lock_path.c_str(), c.file_mode), 0);
            ASSERT_EQ(chown(lock_path.c_str(), c.file_owner, c.file_owner), 0);
        }
        Process& program = start({});
        const auto status = program.WaitForExit(10s);
        ASSERT_TRUE(status) << program.Output();
        EXPECT_TRUE(status->exited && status->code == 1) << test_support::Describe(*status);
        EXPECT_TRUE(program.FindLine(lock_refused + c.reason)) << program.Output();
        EXPECT_FALSE(std::filesystem::exists(socket_path));
    }
}

// Deployed, the daemon runs as a user of its own in a socket directory that
// the service manager made for that user.  It starts, its lock file is its
// own, and a file that another user left where "/vantreldaemonstarted" goes
// (which it cannot remove) is refused, not used: it once ended the daemon
// with SIGBUS.
TEST_F(Vantreld, RunsAsAUserOfItsOwnAndRefusesAnotherUsersSemaphoreFile) {
    constexpr uid_t daemon_user = other_user;
    constexpr uid_t stranger = 1;
    make_socket_directory(daemon_user, 0755);
    for (const char* name : {dlt_system_daemon_started, dlt_daemon_started}) {
        post(name);
        ASSERT_EQ(chown(("/dev/shm/sem." + std::string(name + 1)).c_str(), daemon_user, daemon_user), 0);
    }
    const std::string planted = "/dev/shm/sem.vantreldaemonstarted";
    test_support::WriteFile(planted, "");
    ASSERT_EQ(chmod(planted.c_str(), 0666), 0);
    ASSERT_EQ(chown(planted.c_str(), stranger, stranger), 0);

    Process& daemon = start_as(daemon_user, {});
    EXPECT_TRUE(daemon.WaitForLine("vantreld: ready", 10s)) << daemon.Output();
    EXPECT_TRUE(daemon.WaitForLine("start-up handshake: cannot use the semaphore /vantreldaemonstarted: " + planted +
                                       " belongs to another user (uid 1)",
                                   10s))
        << daemon.Output();
    EXPECT_TRUE(WaitUntil(
        [] { return !semaphore_exists(dlt_daemon_started) && !semaphore_exists(dlt_system_daemon_started); }, 10s));
    EXPECT_TRUE(daemon.Running()) << daemon.Output();

    struct stat info {};
    ASSERT_EQ(lstat(lock_path.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, daemon_user);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    ASSERT_EQ(lstat(socket_path.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, daemon_user);
    ASSERT_EQ(lstat(planted.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, stranger);
    EXPECT_EQ(info.st_size, 0);
}

TEST_F(Vantreld, CreatesMissingDirectoriesAndReplacesAStaleSocket) {
    Process& first = start_ready();
    struct stat info {};
    for (const char* dir : {"/var/run/adaptive", "/var/run/adaptive/ara_DLT"}) {
        ASSERT_EQ(stat(dir, &info), 0) << dir;
        EXPECT_TRUE(S_ISDIR(info.st_mode)) << dir;
        EXPECT_EQ(info.st_mode & 07777, 0755u) << dir;
    }
    ASSERT_EQ(stat(socket_path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0775u);

    // Killed, the first instance leaves its socket file behind.
    ASSERT_TRUE(first.Signal(SIGKILL));
    ASSERT_TRUE(first.WaitForExit(10s));
    ASSERT_TRUE(std::filesystem::exists(socket_path));
    ASSERT_EQ(semaphore_value(vantrel_daemon_started), 1);

    start_ready();
    expect_served("TWO");
}

// A file where a directory level should be, or a directory at the socket
// path: start-up fails with status 1 and the file stays as it is.
TEST_F(Vantreld, EndsWithStatusOneWhenTheSocketCannotBeMade) {
    struct Case {
        const char* file;
        bool directory;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"/var/run/adaptive",
         false,
         {"mkdir() failed: Not a directory", "could not create path to unix domain socket"}},
        // A level that exists as any kind of file is left as it is; the
        // lock in that directory comes before the socket.
        {"/var/run/adaptive/ara_DLT",
         false,
         {"cannot take the single-instance lock /var/run/adaptive/ara_DLT/vantreld.lock: Not a directory"}},
        // Only a file that is not a directory is replaced at the socket path.
        {"/var/run/adaptive/ara_DLT/vantrel.sock", true, {"bind() failed: Address already in use"}},
    };
    signal_dlt_daemons();
    for (const Case& c : cases) {
        std::filesystem::remove_all("/var/run/adaptive");
        for (const std::string level : {"/var/run/adaptive", "/var/run/adaptive/ara_DLT"}) {
            if (std::string(c.file).rfind(level + "/", 0) == 0) {
                ASSERT_EQ(mkdir(level.c_str(), 0755), 0) << level;
            }
        }
        if (c.directory) {
            ASSERT_EQ(mkdir(c.file, 0755), 0) << c.file;
        } else {
            test_support::WriteFile(c.file, "a file, not a directory");
        }
        Process& program = start({});
        const auto status = program.WaitForExit(10s);
        ASSERT_TRUE(status) << c.file;
        EXPECT_TRUE(status->exited && status->code == 1) << c.file << ": " << test_support::Describe(*status);
        for (const std::string& line : c.lines) {
            EXPECT_TRUE(program.FindLine(line)) << c.file << ": " << line << "\n" << program.Output();
        }
        EXPECT_EQ(std::filesystem::is_directory(c.file), c.directory) << c.file;
    }
}

// --- Clients and their children ------------------------------------------

TEST_F(Vantreld, TwoClientsAtOnceGetAChildEachAndLoseNothing) {
    Process& daemon = start_ready();
    Log_client first("CLA");
    Log_client second("CLB");
    ASSERT_TRUE(first.connect());
    ASSERT_TRUE(second.connect());
    ASSERT_TRUE(first.register_app());
    ASSERT_TRUE(second.register_app());
    EXPECT_TRUE(WaitUntil([&] { return ChildrenOf(daemon.pid()).size() == 2; }, 10s));

    constexpr int count = 300;
    constexpr int batch = 20;
    for (int n = 0; n < count; n += batch) {
        ASSERT_TRUE(first.send_records(n, batch));
        ASSERT_TRUE(second.send_records(n, batch));
    }
    expect_all("CLA", count);
    expect_all("CLB", count);
}

// A client that dies in the middle of a record ends only its own child: the
// other client's records go on arriving and new clients are served.
TEST_F(Vantreld, AClientKilledMidRecordDisturbsNobodyElse) {
    Process& daemon = start_ready();
    Log_client survivor("LIVE");
    ASSERT_TRUE(survivor.connect_and_register());
    ASSERT_TRUE(survivor.send_records(0, 10));

    posix::Pipe started;
    ASSERT_TRUE(posix::MakePipe(started, O_CLOEXEC));
    // The victim only connects and writes, with no threads of its own.
    test_support::ForkedChild victim([&started] {
        Log_client client("GONE");
        const bool ok = client.connect_and_register() &&
                        client.client().log_write_start_tmsp(Log_client::context, 1, 4, 0) &&
                        client.client().log_write_utf8_string(1, "GONE never finished");
        (void)!write(started.write.get(), &ok, 1);
        pause();
        return 0;
    });
    started.write.reset();
    bool ok = false;
    ASSERT_EQ(read(started.read.get(), &ok, 1), 1);
    ASSERT_TRUE(ok);
    EXPECT_TRUE(WaitUntil([&] { return ChildrenOf(daemon.pid()).size() == 2; }, 10s));
    ASSERT_TRUE(victim.Signal(SIGKILL));
    ASSERT_TRUE(victim.WaitForExit(10s).has_value());
    if (child_ends_are_reliable) {
        EXPECT_TRUE(WaitUntil([&] { return ChildrenOf(daemon.pid()).size() == 1; }, 10s));
    }

    ASSERT_TRUE(survivor.send_records(10, 10));
    expect_served("NEW");
    expect_all("LIVE", 20);
    EXPECT_TRUE(received("GONE").empty());
    EXPECT_TRUE(daemon.Running());
}

// File mode through the program: a client whose first message is init_file
// gets all its records in that file, with or without a time base (whose
// set-up also initialises libdlt in the child), and none reach the DLT
// daemon.
TEST_F(Vantreld, AClientWhoseFirstMessageIsInitFileLogsIntoThatFile) {
    struct Case {
        const char* name;
        const char* config;
    };
    const Case cases[] = {
        {"no time base", R"({"daemonLogLevel": "kWarn"})"},
        {"a time base", R"({"timeBaseResource": "PureLocalTimeBase", "daemonLogLevel": "kWarn"})"},
    };
    test_support::TempDir dir("vantreld-file");
    test_support::WriteFile(dir.File("pure_local"), "offset_ns=0");
    constexpr int count = 20;
    int index = 0;
    for (const Case& c : cases) {
        const std::string app_id = "FIL" + std::to_string(index);
        const std::string config = dir.File(app_id + ".json");
        const std::string file = dir.File(app_id + ".dlt");
        test_support::WriteFile(config, c.config);
        posix::NamedSemaphore::unlink(vantrel_daemon_started);
        signal_dlt_daemons();
        Process& daemon = start({"-c", config}, VANTRELD_PATH, {{"ARA_TIME_DIR", dir.path()}});
        ASSERT_TRUE(ready()) << c.name << "\n" << daemon.Output();

        Log_client client(app_id);
        ASSERT_TRUE(client.connect()) << c.name;
        ASSERT_TRUE(client.client().init_file(file)) << c.name;
        ASSERT_TRUE(client.register_app()) << c.name;
        ASSERT_TRUE(client.send_records(0, count)) << c.name;

        // Each record's number, and the timestamp it was sent with.
        std::vector<std::pair<int, std::uint32_t>> numbers;
        const std::string prefix = app_id + " ";
        const bool all = WaitUntil(
            [&] {
                numbers.clear();
                for (const auto& record : test_support::ParseDltFile(file)) {
                    const std::string text = record.FirstString();
                    if (record.app_id == app_id && record.context_id == "TCTX" && text.rfind(prefix, 0) == 0) {
                        numbers.emplace_back(std::stoi(text.substr(prefix.size())), record.timestamp);
                    }
                }
                return numbers.size() >= static_cast<std::size_t>(count);
            },
            10s, 20ms);
        EXPECT_TRUE(all) << c.name << ": " << numbers.size() << " records in the file\n" << daemon.Output();
        std::vector<std::pair<int, std::uint32_t>> expected;
        expected.reserve(static_cast<std::size_t>(count));
        for (int n = 0; n < count; ++n) {
            expected.emplace_back(n, static_cast<std::uint32_t>(n));
        }
        EXPECT_EQ(numbers, expected) << c.name;
        EXPECT_TRUE(received(app_id).empty()) << c.name;
        client.close();
        kill_daemon(daemon);
        ++index;
    }
}

// The daemon ignores SIGCHLD, so its children's statuses vanish while it
// runs; with the parent gone they come to this subreaper.
TEST_F(Vantreld, AChildEndsWithStatusZeroWhenItsClientGoes) {
    if (!child_ends_are_reliable) {
        GTEST_SKIP() << "a child's end is not reliable under ThreadSanitizer";
    }
    Process& daemon = start_ready();
    Log_client closing("CLOS");
    ASSERT_TRUE(closing.connect_and_register());
    ASSERT_TRUE(closing.send_records(0, 3));
    expect_all("CLOS", 3);
    const std::vector<pid_t> children = ChildrenOf(daemon.pid());
    ASSERT_EQ(children.size(), 1u);

    ASSERT_TRUE(daemon.Signal(SIGKILL));
    ASSERT_TRUE(daemon.WaitForExit(10s));
    closing.close();
    const auto status = test_support::WaitForExit(children[0], 10s);
    ASSERT_TRUE(status.has_value()) << "the child still runs: " << thread_states(children[0]);
    EXPECT_TRUE(status->exited && status->code == 0) << test_support::Describe(*status);
}

// The parent holds one descriptor per child and closes it as soon as that
// child has ended, not when the next client comes: after many clients that
// connected and closed, it holds as many descriptors as before them.
TEST_F(Vantreld, TheParentClosesTheDescriptorOfAChildOnceTheChildHasEnded) {
    if (!child_ends_are_reliable) {
        GTEST_SKIP() << "a child's end is not reliable under ThreadSanitizer";
    }
    Process& daemon = start_ready();
    // The handshake's semaphores are closed before they are removed.
    ASSERT_TRUE(WaitUntil(
        [] { return !semaphore_exists(dlt_daemon_started) && !semaphore_exists(dlt_system_daemon_started); }, 10s));
    const long base = test_support::OpenDescriptors(daemon.pid());
    ASSERT_GT(base, 0);
    constexpr int cycles = 50;
    for (int i = 0; i < cycles; ++i) {
        Log_client client("CYCL");
        ASSERT_TRUE(client.connect_and_register()) << i;
        client.close();
    }
    EXPECT_TRUE(WaitUntil([&] { return ChildrenOf(daemon.pid()).empty(); }, 20s))
        << ChildrenOf(daemon.pid()).size() << " children still run";
    EXPECT_TRUE(WaitUntil([&] { return test_support::OpenDescriptors(daemon.pid()) == base; }, 10s))
        << "the parent holds " << test_support::OpenDescriptors(daemon.pid()) << " descriptors, " << base
        << " before the clients";
}

// --- Clients beyond what the daemon serves ----------------------------------

// True when the daemon closes the client's connection without serving it.
bool refused(Log_client& client) {
    pollfd entry{client.client().descriptor(), POLLIN, 0};
    return poll(&entry, 1, 10000) == 1 && (entry.revents & POLLHUP) != 0;
}

// True when the daemon has closed the client's connection within `timeout`;
// what the daemon sent meanwhile (its children report context levels) is
// left unread.
bool hung_up(Log_client& client, std::chrono::milliseconds timeout) {
    pollfd entry{client.client().descriptor(), 0, 0};
    return poll(&entry, 1, static_cast<int>(timeout.count())) == 1 && (entry.revents & POLLHUP) != 0;
}

// One process that opens connection after connection gets no more than
// "maxClients" children at once: the daemon closes the connections beyond
// at once, says so once, and goes on serving the client it served already;
// new clients are refused until children end, and served again after.
TEST_F(Vantreld, ConnectionsBeyondTheBoundAreRefusedWhileTheOthersAreServed) {
    constexpr int bound = 4;
    constexpr int hostile_connections = 60;
    test_support::TempDir dir("vantreld");
    test_support::WriteFile(dir.File("config.json"), R"({"maxClients": 4})");
    const auto begin = std::chrono::steady_clock::now();
    Process& daemon = start_ready({"-c", dir.File("config.json")});
    Log_client served("GOOD");
    ASSERT_TRUE(served.connect_and_register());
    ASSERT_TRUE(served.send_records(0, 10));
    ASSERT_TRUE(WaitUntil([&] { return ChildrenOf(daemon.pid()).size() == 1; }, 10s));

    posix::Pipe report;
    ASSERT_TRUE(posix::MakePipe(report, O_CLOEXEC));
    test_support::ForkedChild hostile([&report] {
        std::vector<posix::UniqueFd> connections;
        const Connections_held held =
            hold_connections(hostile_connections, hostile_connections - (bound - 1), connections);
        (void)!write(report.write.get(), &held, sizeof held);
        pause();
        return 0;
    });
    report.write.reset();
    Connections_held held;
    ASSERT_EQ(read(report.read.get(), &held, sizeof held), static_cast<ssize_t>(sizeof held));
    EXPECT_EQ(held.opened, hostile_connections);
    EXPECT_EQ(held.refused, hostile_connections - (bound - 1)) << daemon.Output();
    EXPECT_EQ(ChildrenOf(daemon.pid()).size(), static_cast<std::size_t>(bound));

    ASSERT_TRUE(served.send_records(10, 10));
    expect_all("GOOD", 20);
    Log_client late("LATE");
    ASSERT_TRUE(late.connect());
    EXPECT_TRUE(refused(late));
    EXPECT_EQ(ChildrenOf(daemon.pid()).size(), static_cast<std::size_t>(bound));

    // One line per 10 s at most, however many are refused.
    const std::string warning = "client refused: 4 clients are served already (maxClients)";
    EXPECT_TRUE(daemon.WaitForLine(warning, 10s)) << daemon.Output();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - begin);
    EXPECT_LE(daemon.CountLines(warning), 1u + static_cast<std::size_t>(seconds.count() / 10)) << daemon.Output();

    hostile.Kill();
    if (child_ends_are_reliable) {
        EXPECT_TRUE(WaitUntil([&] { return ChildrenOf(daemon.pid()).size() == 1; }, 10s));
        expect_served("NEW");
    }
    EXPECT_TRUE(daemon.Running());
}

// A connection that registers no application by the deadline (here 2 s,
// "registrationDeadlineSeconds") is closed, whether it sends nothing or
// only messages that register nothing, and its child ends; the parent says
// so in one line.  A client that registers at once is never hit and is
// served on.
TEST_F(Vantreld, AConnectionThatRegistersNoApplicationIsClosedAtTheDeadline) {
    test_support::TempDir dir("vantreld");
    test_support::WriteFile(dir.File("config.json"), R"({"registrationDeadlineSeconds": 2})");
    Process& daemon = start_ready({"-c", dir.File("config.json")});
    const auto begin = std::chrono::steady_clock::now();
    Log_client registered("EARL");
    ASSERT_TRUE(registered.connect_and_register());
    ASSERT_TRUE(registered.send_records(0, 5));
    Log_client silent("SLNT");
    ASSERT_TRUE(silent.connect());
    Log_client talking("TALK");
    ASSERT_TRUE(talking.connect());
    ASSERT_TRUE(talking.client().register_context_ll_ts(Log_client::context, "TCTX", "no application", 4));
    ASSERT_TRUE(talking.client().send({200}));

    EXPECT_TRUE(hung_up(silent, 20s)) << daemon.Output();
    EXPECT_TRUE(hung_up(talking, 20s)) << daemon.Output();
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 2s) << "closed before the deadline";
    const std::string line =
        "client of user 0 closed: no application registered within 2 s (registrationDeadlineSeconds)";
    EXPECT_TRUE(daemon.WaitForLine(line, 10s)) << daemon.Output();
    EXPECT_EQ(daemon.CountLines("client of user"), 1u) << daemon.Output();

    EXPECT_FALSE(hung_up(registered, 0ms)) << "the registered client was closed";
    ASSERT_TRUE(registered.send_records(5, 5));
    expect_all("EARL", 10);
    if (child_ends_are_reliable) {
        EXPECT_TRUE(WaitUntil([&] { return ChildrenOf(daemon.pid()).size() == 1; }, 10s));
    }
}

// A child that does not run at its client's deadline (stopped here, as a
// loaded machine may hold it back), while it starts or once it serves,
// first handles the register_app that waited meanwhile: a client that
// registered before the deadline is served on.
TEST_F(Vantreld, AClientThatRegisteredAtOnceIsServedWhenItsChildRunsLate) {
    test_support::TempDir dir("vantreld");
    // Long enough for a child to start serving on a loaded machine under a
    // sanitizer.
    test_support::WriteFile(dir.File("config.json"), R"({"registrationDeadlineSeconds": 4})");
    Process& daemon = start_ready({"-c", dir.File("config.json")});
    for (const bool serving : {false, true}) {
        const std::string app_id = serving ? "LAT1" : "LAT0";
        SCOPED_TRACE(app_id);
        Log_client client(app_id);
        ASSERT_TRUE(client.connect());
        ASSERT_TRUE(WaitUntil([&] { return ChildrenOf(daemon.pid()).size() == 1; }, 10s));
        // A child serves once its client has sent a first message (here
        // one that it drops), and then reports its own context's level.
        if (serving) {
            ASSERT_TRUE(client.client().send({200}));
            ASSERT_GT(client.client().poll_incoming(10000), 0);
        }
        const pid_t child = ChildrenOf(daemon.pid()).front();
        ASSERT_EQ(kill(child, SIGSTOP), 0);
        const auto stopped = std::chrono::steady_clock::now();
        ASSERT_TRUE(client.register_app());
        ASSERT_TRUE(client.send_records(0, 5));
        // Nothing to wait for but the time: the deadline passes while the
        // child is stopped.
        std::this_thread::sleep_until(stopped + 4500ms);
        ASSERT_EQ(kill(child, SIGCONT), 0);
        expect_all(app_id, 5);
        ASSERT_TRUE(client.send_records(5, 5));
        expect_all(app_id, 10);
        EXPECT_FALSE(hung_up(client, 0ms)) << daemon.Output();
        EXPECT_FALSE(daemon.FindLine("client of user")) << daemon.Output();
        client.close();
        if (child_ends_are_reliable) {
            EXPECT_TRUE(WaitUntil([&] { return ChildrenOf(daemon.pid()).empty(); }, 10s));
        } else {
            kill(child, SIGKILL);
            EXPECT_TRUE(WaitUntil([&] { return ChildrenOf(daemon.pid()).empty(); }, 10s));
        }
    }
}

// Sets the soft process limit (RLIMIT_NPROC) of process `pid` of user
// `owner`, as a process of that user: the test may not change another
// user's limits.  `soft` 0: as high as the hard limit.
bool set_process_limit(pid_t pid, const passwd& owner, rlim_t soft) {
    test_support::ForkedChild helper([pid, uid = owner.pw_uid, gid = owner.pw_gid, soft] {
        rlimit limit{};
        if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0 ||
            prlimit(pid, RLIMIT_NPROC, nullptr, &limit) != 0) {
            return 1;
        }
        limit.rlim_cur = soft == 0 ? limit.rlim_max : soft;
        return prlimit(pid, RLIMIT_NPROC, &limit, nullptr) == 0 ? 0 : 2;
    });
    const auto status = helper.WaitForExit(10s);
    return status && status->exited && status->code == 0;
}

// A fork that fails (here: the daemon's user is at its process limit)
// refuses that one client; the daemon goes on, says so once however many
// clients it refuses, and serves again once it can fork.
TEST_F(Vantreld, AFailedForkRefusesThatClientAndTheDaemonServesOn) {
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    // What the daemon, running as that user, needs: its socket directory,
    // the start signals and the DLT daemon's FIFO.
    ASSERT_EQ(mkdir("/var/run/adaptive", 0755), 0);
    ASSERT_EQ(mkdir("/var/run/adaptive/ara_DLT", 0755), 0);
    ASSERT_EQ(chown("/var/run/adaptive/ara_DLT", nobody->pw_uid, nobody->pw_gid), 0);
    signal_dlt_daemons();
    for (const char* name : {"/dev/shm/sem.dltsystemdaemonstarted", "/dev/shm/sem.dltdaemonstarted"}) {
        ASSERT_EQ(chown(name, nobody->pw_uid, nobody->pw_gid), 0) << name;
    }
    ASSERT_EQ(chmod((m_dlt->dir() + "/dlt").c_str(), 0666), 0);
    ASSERT_EQ(nobody->pw_uid, nobody->pw_gid);
    Process& daemon = start_as(nobody->pw_uid, {});
    ASSERT_TRUE(daemon.WaitForLine("vantreld: ready", 10s)) << daemon.Output();

    // No process more for the daemon's user.
    ASSERT_TRUE(set_process_limit(daemon.pid(), *nobody, 1));
    for (const char* app_id : {"REF1", "REF2", "REF3"}) {
        Log_client client(app_id);
        ASSERT_TRUE(client.connect()) << app_id;
        EXPECT_TRUE(refused(client)) << app_id << "\n" << daemon.Output();
    }
    const std::string warning = "fork() failed: Resource temporarily unavailable; client refused";
    EXPECT_TRUE(daemon.WaitForLine(warning, 10s)) << daemon.Output();
    EXPECT_TRUE(daemon.Running()) << daemon.Output();
    EXPECT_TRUE(ChildrenOf(daemon.pid()).empty());

    ASSERT_TRUE(set_process_limit(daemon.pid(), *nobody, 0));
    expect_served("SRVD");
    EXPECT_TRUE(daemon.Running());
    EXPECT_EQ(daemon.CountLines(warning), 1u) << daemon.Output();
}

// The daemon's own lines (here the warning for a malformed message) go to
// its standard error, which a child shares with the parent.
TEST_F(Vantreld, TheDaemonsOwnWarningsGoToStandardError) {
    test_support::TempDir dir("vantreld");
    test_support::WriteFile(dir.File("config.json"), R"({"daemonLogLevel": "kWarn"})");
    Process& daemon = start_ready({"-c", dir.File("config.json")});
    Log_client client("WARN");
    ASSERT_TRUE(client.connect());
    ASSERT_TRUE(client.client().send({200}));
    EXPECT_TRUE(daemon.WaitForLine("LOG warn Malformed or unexpected message received", 10s)) << daemon.Output();
}

TEST_F(Vantreld, BackgroundModeReturnsAtOnceAndServes) {
    signal_dlt_daemons();
    Process& starter = start({"-b"});
    const auto status = starter.WaitForExit(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exited && status->code == 0) << test_support::Describe(*status);
    ASSERT_TRUE(ready());

    std::vector<pid_t> daemons;
    for (const pid_t child : ChildrenOf(getpid())) {
        if (CommandOf(child) == "vantreld") {
            daemons.push_back(child);
        }
    }
    ASSERT_EQ(daemons.size(), 1u);
    EXPECT_EQ(getsid(daemons[0]), daemons[0]) << "a session of its own";

    expect_served("BACK");
}

// --- Start-up handshake ----------------------------------------------------

TEST_F(Vantreld, HandshakeReportsReadinessOnceBothDltDaemonsSignalled) {
    {
        posix::NamedSemaphore stale = posix::NamedSemaphore::Create(vantrel_daemon_started, 0600, 3);
        ASSERT_EQ(stale.value(), 3);
    }
    Process& daemon = start_ready();
    EXPECT_EQ(m_notify->Receive(10s), "READY=1") << daemon.Output();
    EXPECT_EQ(semaphore_value(vantrel_daemon_started), 1);
    // Removed right after "/vantreldaemonstarted" was posted.
    EXPECT_TRUE(WaitUntil(
        [] { return !semaphore_exists(dlt_daemon_started) && !semaphore_exists(dlt_system_daemon_started); }, 10s));
    EXPECT_EQ(m_notify->Receive(300ms), "") << "reported once";
}

// The real dlt-daemon, then the start-signal tool, then vantreld: the
// handshake passes at once.
TEST_F(Vantreld, HandshakePassesAtOnceAfterTheStartSignalTool) {
    ASSERT_TRUE(run_start_signal());
    const auto begin = std::chrono::steady_clock::now();
    Process& daemon = start({});
    EXPECT_EQ(m_notify->Receive(10s), "READY=1") << daemon.Output();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
    EXPECT_TRUE(ready());
}

// During the handshake the listening socket exists already: a client that
// connects waits in the backlog and is served once the handshake is over.
TEST_F(Vantreld, AClientConnectingDuringTheHandshakeIsServedAfterwards) {
    Process& daemon = start({});
    Log_client client("ERLY");
    ASSERT_TRUE(client.connect()) << daemon.Output();
    ASSERT_TRUE(client.register_app());
    ASSERT_TRUE(client.send_records(0, 5));
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(received("ERLY").empty()) << "served before the handshake ended";

    ASSERT_TRUE(run_start_signal());
    EXPECT_EQ(m_notify->Receive(10s), "READY=1");
    expect_all("ERLY", 5);
}

// With the system daemon's signal missing, the handshake ends at its
// deadline (3 s in this build of the program, 60 s in the product): no
// readiness report, both DLT semaphores removed, and the daemon serves.
TEST_F(Vantreld, HandshakeWithoutTheSystemDaemonEndsAtTheDeadlineAndServes) {
    post(dlt_daemon_started);
    start({}, VANTRELD_SHORT_HANDSHAKE_PATH);
    expect_served("LATE");
    EXPECT_EQ(m_notify->Receive(0ms), "");
    EXPECT_FALSE(semaphore_exists(vantrel_daemon_started));
    EXPECT_FALSE(semaphore_exists(dlt_daemon_started));
    EXPECT_FALSE(semaphore_exists(dlt_system_daemon_started));
}

// Any user may leave a file where a DLT start semaphore goes.  One that is
// not a sound semaphore of the daemon's user or root is not used (an empty
// one once ended the daemon with SIGBUS): one line says why, the handshake
// ends as for a semaphore that cannot be opened (no readiness report, the
// semaphores it opened removed), and the daemon serves at once.
TEST_F(Vantreld, ARefusedStartSemaphoreEndsTheHandshakeAndTheDaemonServes) {
    struct Case {
        const char* name;
        std::string content;
        mode_t mode;
        uid_t owner;
        std::string reason;
        const char* app_id;
    };
    const std::string semaphore_size(sizeof(sem_t), '\0');
    const Case cases[] = {
        {dlt_system_daemon_started, "", 0666, other_user, "belongs to another user (uid 65534)", "PLA1"},
        {dlt_daemon_started, "", 0600, 0, "holds 0 bytes, not the 32 of a semaphore", "PLA2"},
        {dlt_system_daemon_started, semaphore_size, 0666, 0, "is writable by other users (mode 0666)", "PLA3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + (" " + c.reason));
        std::filesystem::remove_all("/var/run/adaptive");
        for (const char* name : {dlt_system_daemon_started, dlt_daemon_started, vantrel_daemon_started}) {
            std::filesystem::remove("/dev/shm/sem." + std::string(name + 1));
        }
        const std::string planted = "/dev/shm/sem." + std::string(c.name + 1);
        test_support::WriteFile(planted, c.content);
        ASSERT_EQ(chmod(planted.c_str(), c.mode), 0);
        ASSERT_EQ(chown(planted.c_str(), c.owner, c.owner), 0);
        const bool system_planted = std::string(c.name) == dlt_system_daemon_started;
        const char* other = system_planted ? dlt_daemon_started : dlt_system_daemon_started;
        post(other);

        Process& daemon = start({});
        EXPECT_TRUE(daemon.WaitForLine(
            "start-up handshake: cannot use the semaphore " + std::string(c.name) + ": " + planted + " " + c.reason,
            10s))
            << daemon.Output();
        expect_served(c.app_id);
        EXPECT_EQ(m_notify->Receive(0ms), "");
        EXPECT_FALSE(semaphore_exists(vantrel_daemon_started));
        // "/dltdaemonstarted" is opened first, and removed; the other is
        // not opened when the first is refused.
        EXPECT_EQ(semaphore_exists(other), !system_planted);
        EXPECT_EQ(test_support::ReadFile(planted), c.content);
        EXPECT_EQ(daemon.CountLines("start-up handshake:"), 1u) << daemon.Output();
        kill_daemon(daemon);
    }
}

// When the deadline passes without both start signals, one line says which
// were missing (3 s in this build of the program, 60 s in the product).
TEST_F(Vantreld, AHandshakeThatTimesOutSaysWhichSignalsWereMissing) {
    struct Case {
        std::vector<const char*> posted;
        std::string missing;
        const char* app_id;
    };
    const Case cases[] = {
        {{dlt_daemon_started}, "/dltsystemdaemonstarted", "MIS1"},
        {{dlt_system_daemon_started}, "/dltdaemonstarted", "MIS2"},
        {{}, "/dltsystemdaemonstarted and /dltdaemonstarted", "MIS3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.missing);
        std::filesystem::remove_all("/var/run/adaptive");
        for (const char* name : c.posted) {
            post(name);
        }
        Process& daemon = start({}, VANTRELD_SHORT_HANDSHAKE_PATH);
        EXPECT_TRUE(daemon.WaitForLine(
            "start-up handshake: no start signal within 3 s on " + c.missing + "; serving without the readiness report",
            30s))
            << daemon.Output();
        expect_served(c.app_id);
        EXPECT_EQ(daemon.CountLines("start-up handshake:"), 1u) << daemon.Output();
        EXPECT_EQ(m_notify->Receive(0ms), "");
        kill_daemon(daemon);
    }
}

// A FIFO as the configuration file does not hold the start: no writer is
// waited for, it is refused as no regular file, and the daemon goes on.
TEST_F(Vantreld, AFifoAsTheConfigurationFileDoesNotHoldTheStart) {
    test_support::TempDir dir("vantreld");
    ASSERT_EQ(mkfifo(dir.File("config.json").c_str(), 0644), 0);
    Process& daemon = start_ready({"-c", dir.File("config.json")});
    // The line comes before the readiness report, but its reader may lag.
    EXPECT_TRUE(daemon.WaitForLine("Invalid manifest file format, parsing the file failed ... error: " +
                                       dir.File("config.json") + " is not a regular file but a FIFO",
                                   10s))
        << daemon.Output();
    expect_served("FIFO");
}

// --- The program file ------------------------------------------------------

TEST(VantreldProgram, ExportsTheSymbolsThatLibrariesReachAtRunTime) {
    FILE* symbols = popen((std::string("nm -D --defined-only ") + VANTRELD_PATH).c_str(), "r");
    ASSERT_NE(symbols, nullptr);
    std::string text;
    char buffer[4096];
    for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, symbols)) > 0;) {
        text.append(buffer, n);
    }
    ASSERT_EQ(pclose(symbols), 0);
    for (const char* symbol : {" _ZN7vantrel12close_daemonEi", " dlt_set_time_stamp_callback", " dlt_uptime"}) {
        EXPECT_NE(text.find(symbol), std::string::npos) << symbol;
    }
}

TEST(VantrelDaemon, InitWithoutSocketDirectoryFailsBeforeReadingTheConfiguration) {
    vantrel::Vantrel_daemon daemon;
    bool result = true;
    std::string text;
    {
        const test_support::StreamCapture output(std::cout);
        result = daemon.init(false, "", "/nonexistent/vantrel.json");
        text = output.Text();
    }
    EXPECT_FALSE(result);
    EXPECT_EQ(text, "");
    EXPECT_EQ(daemon.listen_socket, -1);
}

}  // namespace
