// vantreld as a process: options, single instance, socket and directories,
// clients and their children, the start-up handshake (the fixture is in
// vantreld_fixture.h).
#include <fcntl.h>
#include <grp.h>
#include <posix/named_semaphore.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vantrel/vantrel.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "logrelay/vantrel_daemon.h"
#include "posix/unique_fd.h"
#include "test_support/forked_child.h"
#include "test_support/process.h"
#include "test_support/temp_dir.h"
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
    ASSERT_EQ(read(locked.read.get(), &byte, 1), 1) << "the other user's lock: " << *holder.Wait(10s);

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

// A file where a directory level should be: start-up fails with status 1.
TEST_F(Vantreld, EndsWithStatusOneWhenTheSocketCannotBeMade) {
    struct Case {
        const char* file;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"/var/run/adaptive", {"mkdir() failed: Not a directory", "could not create path to unix domain socket"}},
        // A level that exists as any kind of file is left as it is; the
        // lock in that directory comes before the socket.
        {"/var/run/adaptive/ara_DLT",
         {"cannot take the single-instance lock /var/run/adaptive/ara_DLT/vantreld.lock: Not a directory"}},
    };
    signal_dlt_daemons();
    for (const Case& c : cases) {
        std::filesystem::remove_all("/var/run/adaptive");
        if (std::string(c.file) != "/var/run/adaptive") {
            ASSERT_EQ(mkdir("/var/run/adaptive", 0755), 0);
        }
        test_support::WriteFile(c.file, "a file, not a directory");
        Process& program = start({});
        const auto status = program.WaitForExit(10s);
        ASSERT_TRUE(status) << c.file;
        EXPECT_TRUE(status->exited && status->code == 1) << c.file << ": " << test_support::Describe(*status);
        for (const std::string& line : c.lines) {
            EXPECT_TRUE(program.FindLine(line)) << c.file << ": " << line << "\n" << program.Output();
        }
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
    ASSERT_TRUE(victim.Wait(10s).has_value());
    if (child_ends_are_reliable) {
        EXPECT_TRUE(WaitUntil([&] { return ChildrenOf(daemon.pid()).size() == 1; }, 10s));
    }

    ASSERT_TRUE(survivor.send_records(10, 10));
    expect_served("NEW");
    expect_all("LIVE", 20);
    EXPECT_TRUE(received("GONE").empty());
    EXPECT_TRUE(daemon.Running());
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

// More records than the DLT daemon's FIFO holds, fewer than libdlt's buffer.
constexpr int stalled_records = 3000;

// Connects and registers the client and waits for its child; then stops the
// DLT daemon (SIGSTOP), sends `stalled_records` records and closes the
// client.  Returns the DLT daemon's process id, -1 on failure.
pid_t stall_and_close(const test_support::Dlt_daemon& dlt_daemon, Process& daemon, Log_client& client) {
    const pid_t dlt = dlt_daemon.daemon_pid();
    if (dlt <= 0 || !client.connect_and_register() ||
        !WaitUntil([&] { return ChildrenOf(daemon.pid()).size() == 1; }, 10s) || kill(dlt, SIGSTOP) != 0) {
        return -1;
    }
    const bool sent = client.send_records(0, stalled_records);
    client.close();
    return sent ? dlt : -1;
}

// While the DLT daemon stalls, a child's libdlt keeps what does not fit into
// the daemon's FIFO; a child whose client has gone hands that on for up to
// two seconds before it ends, instead of dropping it.
TEST_F(Vantreld, AChildHandsOnBufferedRecordsAfterItsClientHasGone) {
    Process& daemon = start_ready();
    Log_client client("BUFD");
    const pid_t dlt = stall_and_close(*m_dlt, daemon, client);
    ASSERT_GT(dlt, 0);
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(kill(dlt, SIGCONT), 0);
    expect_all("BUFD", stalled_records);
}

// With the DLT daemon stuck for good, that wait is bounded.
TEST_F(Vantreld, AChildEndsSoonWhenTheDltDaemonIsStuck) {
    if (!child_ends_are_reliable) {
        GTEST_SKIP() << "a child's end is not reliable under ThreadSanitizer";
    }
    Process& daemon = start_ready();
    Log_client client("STCK");
    const pid_t dlt = stall_and_close(*m_dlt, daemon, client);
    const auto closed = std::chrono::steady_clock::now();
    ASSERT_GT(dlt, 0);
    const bool ended = WaitUntil([&] { return ChildrenOf(daemon.pid()).empty(); }, 8s, 10ms);
    const auto took = std::chrono::steady_clock::now() - closed;
    kill(dlt, SIGCONT);
    EXPECT_TRUE(ended);
    EXPECT_LT(took, 8s);
}

// The daemon's own lines (here the warning for a malformed message) go to
// its standard error, which a child shares with the parent.
TEST_F(Vantreld, TheDaemonsOwnWarningsGoToStandardError) {
    test_support::TempDir dir("vantreld");
    test_support::WriteFile(dir.file("config.json"), R"({"daemonLogLevel": "kWarn"})");
    Process& daemon = start_ready({"-c", dir.file("config.json")});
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
    ASSERT_EQ(mkfifo(dir.file("config.json").c_str(), 0644), 0);
    Process& daemon = start_ready({"-c", dir.file("config.json")});
    EXPECT_TRUE(daemon.FindLine("Invalid manifest file format, parsing the file failed ... error: not a regular file"))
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
    std::ostringstream output;
    std::streambuf* saved = std::cout.rdbuf(output.rdbuf());
    vantrel::Vantrel_daemon daemon;
    const bool result = daemon.init(false, "", "/nonexistent/vantrel.json");
    std::cout.rdbuf(saved);
    EXPECT_FALSE(result);
    EXPECT_EQ(output.str(), "");
    EXPECT_EQ(daemon.listen_socket, -1);
}

}  // namespace
