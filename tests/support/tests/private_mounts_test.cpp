#include "test_support/private_mounts.h"

#include <fcntl.h>
#include <semaphore.h>

#include <gtest/gtest.h>

#include <filesystem>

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

}  // namespace
