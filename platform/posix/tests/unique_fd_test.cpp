/*
 * Checks that posix::UniqueFd closes its descriptor when destroyed, reset or move-assigned over,
 * and that release hands the descriptor back still open.
 */
#include "posix/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>

namespace {

// F_GETFD fails only for a descriptor that is not open, so -1 here means closed.
bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesOnDestructionResetAndMoveAssignment) {
    posix::Pipe pipe;
    ASSERT_TRUE(posix::MakePipe(pipe, O_CLOEXEC));
    const int read_end = pipe.read.get();
    const int write_end = pipe.write.get();
    {
        posix::UniqueFd moved(std::move(pipe.read));
        EXPECT_FALSE(pipe.read.valid());
        EXPECT_TRUE(IsOpen(read_end));
    }
    EXPECT_FALSE(IsOpen(read_end));

    posix::UniqueFd other(::dup(write_end));
    const int duplicate = other.get();
    // Move assignment closes the dup held before and takes over write_end.
    other = std::move(pipe.write);
    EXPECT_FALSE(IsOpen(duplicate));
    EXPECT_TRUE(IsOpen(write_end));
    other.reset();
    EXPECT_FALSE(IsOpen(write_end));
    EXPECT_FALSE(other);
}

TEST(UniqueFd, ReleaseGivesUpOwnership) {
    posix::UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    const int raw = fd.release();
    EXPECT_FALSE(fd.valid());
    EXPECT_TRUE(IsOpen(raw));
    ::close(raw);
}

}  // namespace
