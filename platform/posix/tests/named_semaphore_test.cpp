// Named semaphores: made so that the C library's sem_open can share them,
// and never mapped from a file that could end the process (SIGBUS) or that
// another user could change.  Each case runs in a mount namespace of its
// own, so /dev/shm is the test's alone.
#include "posix/named_semaphore.h"

#include <fcntl.h>
#include <semaphore.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "test_support/private_mounts.h"
#include "test_support/temp_dir.h"

namespace {

// Checks NamedSemaphore against the C library's own sem_open and against things planted at its
// file's path. The first case makes a semaphore and shows that both sides share one counter, that
// Create opens an existing semaphore instead of remaking it, and that bad names fail with EINVAL.
// The second plants one thing after another at the path, then requires both Create and
// OpenExisting to fail with an error that starts with the path and names the problem, leaving the
// planted entry's size as it was. `name` and `path` must agree, since the class turns
// "/posix_test" into "sem.posix_test" under /dev/shm.
constexpr uid_t other_user = 65534;
const std::string name = "/posix_test";
const std::string path = "/dev/shm/sem.posix_test";

using CSemaphore = std::unique_ptr<sem_t, int (*)(sem_t*)>;

// A failed sem_open becomes an empty handle; otherwise sem_close runs when the handle goes. The
// mode and value only matter when `flags` holds O_CREAT.
CSemaphore c_open(const std::string& semaphore, int flags, unsigned value = 0) {
    sem_t* opened = sem_open(semaphore.c_str(), flags, 0600, value);
    return CSemaphore(opened == SEM_FAILED ? nullptr : opened, sem_close);
}

// lstat measures a symbolic link itself, not what it leads to, and gives -1 when nothing is there,
// so a later comparison shows whether the entry was grown, shrunk or replaced.
off_t size_of(const std::string& file) {
    struct stat info {};
    return lstat(file.c_str(), &info) == 0 ? info.st_size : -1;
}

class NamedSemaphoreFile : public ::testing::Test {
protected:
    void SetUp() override { test_support::EnterPrivateMounts(); }
};

TEST_F(NamedSemaphoreFile, MakesSemaphoresThatTheCLibrarySharesBothWays) {
    // A mask of 022 clears no bit of 0640, so the file must end up with exactly 0640; the old mask
    // is put back at once.
    const mode_t mask = umask(022);
    posix::NamedSemaphore made = posix::NamedSemaphore::Create(name, 0640, 2);
    umask(mask);
    ASSERT_TRUE(made.valid()) << made.error();
    struct stat info {};
    ASSERT_EQ(lstat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(info.st_size, static_cast<off_t>(sizeof(sem_t)));

    const CSemaphore theirs = c_open(name, 0);
    ASSERT_TRUE(theirs);
    // Taking one through the C library's handle turns 2 into 1, which `made` must see; its post
    // then makes it 2 again on the other side.
    EXPECT_EQ(sem_trywait(theirs.get()), 0);
    EXPECT_EQ(made.value(), 1);
    EXPECT_TRUE(made.post());
    int value = -1;
    ASSERT_EQ(sem_getvalue(theirs.get(), &value), 0);
    EXPECT_EQ(value, 2);
    // An existing semaphore is opened, not made anew.
    EXPECT_EQ(posix::NamedSemaphore::Create(name, 0600, 7).value(), 2);

    // The other direction: the C library makes the file with value 5, and OpenExisting must accept
    // it.
    const CSemaphore made_by_c = c_open("/posix_test_c", O_CREAT, 5);
    ASSERT_TRUE(made_by_c);
    EXPECT_EQ(posix::NamedSemaphore::OpenExisting("/posix_test_c").value(), 5);

    EXPECT_FALSE(posix::NamedSemaphore::OpenExisting("/posix_test_missing").valid());
    EXPECT_EQ(errno, ENOENT);
    // "" and "/" leave nothing after the leading slashes, and "/a/b" has a slash inside the name,
    // so path() refuses all three before the file system is touched.
    for (const char* invalid : {"", "/", "/a/b"}) {
        EXPECT_FALSE(posix::NamedSemaphore::Create(invalid, 0600, 0).valid()) << invalid;
        EXPECT_EQ(errno, EINVAL) << invalid;
    }
}

void plant(const std::string& content, mode_t mode, uid_t owner) {
    test_support::WriteFile(path, content);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
    ASSERT_EQ(chown(path.c_str(), owner, owner), 0);
}

struct Planted {
    const char* what;
    std::function<void()> plant;
    const char* error;
};

// Whatever is at the path, any user may have left it there: it is neither
// used nor changed, and nothing is made through it.
TEST_F(NamedSemaphoreFile, RefusesAFileThatIsNotASoundSemaphoreOfThisUserOrRoot) {
    // Exactly sizeof(sem_t) zero bytes passes the size check, so the cases that use it fail on
    // mode alone. The expected texts take sizeof(sem_t) to be 32, so 33 is one byte more.
    const std::string semaphore_size(sizeof(sem_t), '\0');
    const Planted cases[] = {
        {"an empty file of another user", [] { plant("", 0644, other_user); }, "belongs to another user (uid 65534)"},
        {"an empty file of this user", [] { plant("", 0600, 0); }, "holds 0 bytes, not the 32 of a semaphore"},
        {"a short file", [] { plant("short", 0600, 0); }, "holds 5 bytes"},
        {"a longer file", [&] { plant(semaphore_size + "x", 0600, 0); }, "holds 33 bytes"},
        {"a semaphore that others may write", [&] { plant(semaphore_size, 0666, 0); },
         "is writable by other users (mode 0666)"},
        {"a semaphore that its group may write", [&] { plant(semaphore_size, 0660, 0); },
         "is writable by other users (mode 0660)"},
        {"a semaphore of another user",
         [] {
             // Made by the class itself, then given away, so ownership is the only thing wrong
             // with it.
             ASSERT_TRUE(posix::NamedSemaphore::Create(name, 0600, 0).valid());
             ASSERT_EQ(chown(path.c_str(), other_user, other_user), 0);
         },
         "belongs to another user (uid 65534)"},
        {"a FIFO", [] { ASSERT_EQ(mkfifo(path.c_str(), 0666), 0); }, "is not a regular file"},
        {"a directory", [] { ASSERT_EQ(mkdir(path.c_str(), 0777), 0); }, "Is a directory"},
        {"a link to a semaphore",
         [] {
             // A sound semaphore under another name; the link to it is still refused because the
             // open uses O_NOFOLLOW, whose ELOOP is reported as "is a symbolic link".
             ASSERT_TRUE(posix::NamedSemaphore::Create("/posix_test_target", 0600, 0).valid());
             ASSERT_EQ(symlink("/dev/shm/sem.posix_test_target", path.c_str()), 0);
         },
         "is a symbolic link"},
        {"a link to nothing", [] { ASSERT_EQ(symlink("/dev/shm/made-through-the-link", path.c_str()), 0); },
         "is a symbolic link"},
    };
    for (const Planted& planted : cases) {
        SCOPED_TRACE(planted.what);
        planted.plant();
        const off_t size = size_of(path);
        for (bool create : {true, false}) {
            const posix::NamedSemaphore semaphore =
                create ? posix::NamedSemaphore::Create(name, 0600, 1) : posix::NamedSemaphore::OpenExisting(name);
            EXPECT_FALSE(semaphore.valid());
            // rfind at position 0 is 0 only when the error starts with the path.
            EXPECT_EQ(semaphore.error().rfind(path, 0), 0u) << semaphore.error();
            EXPECT_NE(semaphore.error().find(planted.error), std::string::npos) << semaphore.error();
            EXPECT_EQ(size_of(path), size);
        }
        // With O_NOFOLLOW the dangling link gives ELOOP, not ENOENT, so Create never gets to make
        // a file, and nothing may appear where the link points.
        EXPECT_FALSE(std::filesystem::exists("/dev/shm/made-through-the-link"));
        // Emptied after each case so the next one plants on a free path; this also removes the
        // empty directory.
        std::filesystem::remove(path);
    }
}

}  // namespace
