#include "test_support/private_mounts.h"

#include <fcntl.h>
#include <semaphore.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "test_support/forked_child.h"
#include "test_support/process.h"
#include "test_support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// What the test writes to /tmp, /etc and /dev/shm is seen by the processes
// it starts, and not by a process that stayed in the machine's namespace.
TEST(PrivateMountsTest, WritesReachTheTestsProcessesAndNothingElse) {
    test_support::Process outside("/bin/sleep", {{"30"}, {}, "", ""});
    test_support::EnterPrivateMounts(true);
    test_support::WriteFile("/tmp/private-marker", "tmp");
    test_support::WriteFile("/etc/private-marker", "etc");
    sem_t* semaphore = sem_open("/private-marker", O_CREAT, 0600, 0);
    ASSERT_NE(semaphore, SEM_FAILED);
    sem_close(semaphore);

    test_support::Process inside("/bin/cat", {{"/tmp/private-marker", "/etc/private-marker"}, {}, "", ""});
    ASSERT_TRUE(inside.WaitForExit(5s));
    EXPECT_EQ(inside.Lines(), (std::vector<std::string>{"tmpetc"}));
    const std::string outside_root = "/proc/" + std::to_string(outside.pid()) + "/root";
    for (const char* path : {"/tmp/private-marker", "/etc/private-marker", "/dev/shm/sem.private-marker"}) {
        EXPECT_TRUE(std::filesystem::exists(path)) << path;
        EXPECT_FALSE(std::filesystem::exists(outside_root + path)) << path;
    }
}

// A checkout in /tmp stays reachable at its path: the entry of /tmp that
// holds the working directory is bound back, its neighbours are not.
TEST(PrivateMountsTest, TheEntryOfTmpThatHoldsTheWorkingDirectoryStays) {
    test_support::TempDir checkout("private-checkout", "/tmp");
    test_support::TempDir neighbour("private-neighbour", "/tmp");
    std::filesystem::create_directories(checkout.path() + "/build/bin");
    test_support::WriteFile(checkout.File("build/bin/program"), "kept");
    test_support::WriteFile(neighbour.File("file"), "gone");
    ASSERT_EQ(checkout.path().rfind("/tmp/", 0), 0u) << checkout.path();

    test_support::ForkedChild child([&] {
        if (chdir((checkout.path() + "/build").c_str()) != 0) {
            return 10;
        }
        test_support::EnterPrivateMounts();
        if (!std::filesystem::exists(checkout.File("build/bin/program"))) {
            return 11;
        }
        if (std::filesystem::exists(neighbour.File("file"))) {
            return 12;
        }
        // Writes into the private /tmp stay there.
        test_support::WriteFile("/tmp/private-checkout-marker", "tmp");
        return 0;
    });
    const auto status = child.WaitForExit(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->exited && status->code == 0)
        << *status << " (11: the checkout was hidden, 12: a neighbour was not)";
    EXPECT_FALSE(std::filesystem::exists("/tmp/private-checkout-marker"));
}

}  // namespace
