// The runtime uses a connection to the daemon only once its sends are
// bounded (a blocking socket with a send time-out); a socket that cannot be
// set up so is closed and the runtime tries again.  This program wraps
// fcntl and setsockopt (-Wl,--wrap) so that a test can make them fail.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <ostream>

#include "calc_interface.h"
#include "test_support/router_fixture.h"
#include "zn/com/runtime.h"

namespace {

std::atomic<bool> g_fail_blocking{false};      // fcntl(F_SETFL) that clears O_NONBLOCK of a socket
std::atomic<bool> g_fail_send_timeout{false};  // setsockopt(SO_SNDTIMEO)
std::atomic<int> g_failures{0};

bool is_socket(int fd) {
    struct stat status {};
    return ::fstat(fd, &status) == 0 && S_ISSOCK(status.st_mode);
}

int fail(int error) {
    ++g_failures;
    errno = error;
    return -1;
}

}  // namespace

// The linker's --wrap names: reserved identifiers by design.
// NOLINTBEGIN(bugprone-reserved-identifier)
extern "C" {

int __real_fcntl(int fd, int cmd, ...);
int __real_setsockopt(int fd, int level, int name, const void* value, socklen_t length);

int __wrap_fcntl(int fd, int cmd, ...) {
    switch (cmd) {
        case F_GETFD:
        case F_GETFL:
        case F_GETOWN:
        case F_GETSIG:
        case F_GETLEASE:
        case F_GETPIPE_SZ:
        case F_GET_SEALS:
            return __real_fcntl(fd, cmd);
        case F_GETLK:
        case F_SETLK:
        case F_SETLKW:
        case F_OFD_GETLK:
        case F_OFD_SETLK:
        case F_OFD_SETLKW:
        case F_GETOWN_EX:
        case F_SETOWN_EX: {
            va_list arguments;
            va_start(arguments, cmd);
            // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): va_start above initializes it
            void* pointer = va_arg(arguments, void*);
            va_end(arguments);
            return __real_fcntl(fd, cmd, pointer);
        }
        default: {
            va_list arguments;
            va_start(arguments, cmd);
            // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): va_start above initializes it
            const int value = va_arg(arguments, int);
            va_end(arguments);
            if (cmd == F_SETFL && (value & O_NONBLOCK) == 0 && g_fail_blocking && is_socket(fd)) {
                return fail(EINVAL);
            }
            return __real_fcntl(fd, cmd, value);
        }
    }
}

int __wrap_setsockopt(int fd, int level, int name, const void* value, socklen_t length) {
    if (level == SOL_SOCKET && name == SO_SNDTIMEO && g_fail_send_timeout) {
        return fail(ENOPROTOOPT);
    }
    return __real_setsockopt(fd, level, name, value, length);
}

}  // extern "C"
// NOLINTEND(bugprone-reserved-identifier)

namespace {

using namespace std::chrono_literals;
using test_support::Calc;
using test_support::Child;

struct Failing_call {
    const char* name;
    std::atomic<bool>* failure;
};

void PrintTo(const Failing_call& call, std::ostream* out) { *out << call.name; }

class SendBound : public testing::TestWithParam<Failing_call> {};

TEST_P(SendBound, AConnectionWhoseSendsCannotBeBoundedIsNotUsed) {
    test_support::RouterFixture router;
    Child provider(COM_TEST_PEER_PATH, {}, router.FifoPath());
    ASSERT_FALSE(provider.WaitForLine("ready").empty());
    provider.WriteLine("offer a");
    ASSERT_FALSE(provider.WaitForLine("offered").empty());

    g_failures = 0;
    GetParam().failure->store(true);
    zn::com::runtime::Component_singleton runtime(false, "");
    // The runtime tries again and again; meanwhile it serves the process as
    // when the daemon cannot be reached.
    ASSERT_TRUE(test_support::WaitUntil([] { return g_failures >= 2; }, 10s));
    EXPECT_TRUE(zn::com::runtime::find_service(Calc::service_id, "a").empty());

    GetParam().failure->store(false);
    EXPECT_TRUE(
        test_support::WaitUntil([] { return zn::com::runtime::find_service(Calc::service_id, "a").size() == 1; }, 10s));
}

INSTANTIATE_TEST_SUITE_P(Calls, SendBound,
                         testing::Values(Failing_call{"Blocking", &g_fail_blocking},
                                         Failing_call{"SendTimeout", &g_fail_send_timeout}),
                         [](const testing::TestParamInfo<Failing_call>& test) { return test.param.name; });

}  // namespace
