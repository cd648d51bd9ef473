// dlt_start_signal: posts the start signals of the DLT daemons.
//
// The stock dlt-daemon posts no named semaphore when it has started.  This
// tool waits until a dlt-daemon reads its application FIFO "<dir>/dlt" (the
// one libdlt writes to: <dir> is -d, else DLT_PIPE_DIR, else /tmp), which is
// when applications can register with it, and then posts each named
// semaphore given on the command line once (created when missing, mode
// 0600).  It registers nothing with the daemon.
//
//   dlt_start_signal [-d <FIFO directory>] [-t <seconds>] <semaphore>...
//
// Exit status: 0 when every semaphore was posted, 1 when no daemon read the
// FIFO within the time-out (default 60 s, at most 2147483647), at once when
// this process may not write the FIFO, or when a semaphore could not be
// posted (a file at its path that is not a sound semaphore of this user or
// root is not used), 2 on a usage error (an empty -d is one).
#include <fcntl.h>
#include <posix/named_semaphore.h>
#include <posix/unique_fd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char* usage_text = "usage: dlt_start_signal [-d <FIFO directory>] [-t <seconds>] <semaphore>...";
constexpr mode_t semaphore_mode = 0600;
constexpr auto poll_period = std::chrono::milliseconds(20);

// The longest time-out that -t takes, in seconds (about 68 years).
constexpr long max_timeout_seconds = 2147483647;

// A wrong command line: the usage, status 2.
int usage_error() {
    std::cerr << usage_text << std::endl;
    return 2;
}

enum class Fifo_state { read, not_read, not_writable };

// `read` when `fifo` is a FIFO that some process (the daemon) has open for
// reading: only then does a non-blocking open for writing succeed.
// `not_writable` when this process may not write it (errno set).
Fifo_state daemon_reads(const std::string& fifo) {
    struct stat info {};
    if (stat(fifo.c_str(), &info) != 0) {
        return errno == EACCES ? Fifo_state::not_writable : Fifo_state::not_read;
    }
    if (!S_ISFIFO(info.st_mode)) {
        return Fifo_state::not_read;
    }
    const posix::UniqueFd writer(open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    if (writer.valid()) {
        return Fifo_state::read;
    }
    return errno == EACCES || errno == EPERM ? Fifo_state::not_writable : Fifo_state::not_read;
}

}  // namespace

int main(int argc, char* argv[]) {
    const char* pipe_dir = std::getenv("DLT_PIPE_DIR");
    std::string directory = pipe_dir != nullptr && *pipe_dir != '\0' ? pipe_dir : "/tmp";
    long timeout_seconds = 60;
    for (int option; (option = getopt(argc, argv, "d:t:")) != -1;) {
        switch (option) {
            case 'd':
                directory = optarg;
                if (directory.empty()) {
                    return usage_error();
                }
                break;
            case 't': {
                char* end = nullptr;
                errno = 0;
                timeout_seconds = std::strtol(optarg, &end, 10);
                if (end == optarg || *end != '\0' || errno != 0 || timeout_seconds < 0 ||
                    timeout_seconds > max_timeout_seconds) {
                    return usage_error();
                }
                break;
            }
            default:
                return usage_error();
        }
    }
    const std::vector<std::string> names(argv + optind, argv + argc);
    if (names.empty()) {
        return usage_error();
    }

    const std::string fifo = directory + "/dlt";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
    for (Fifo_state state; (state = daemon_reads(fifo)) != Fifo_state::read;) {
        if (state == Fifo_state::not_writable) {
            std::cerr << "dlt_start_signal: may not write " << fifo << ": " << std::strerror(errno) << std::endl;
            return 1;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            std::cerr << "dlt_start_signal: no dlt-daemon reads " << fifo << " after " << timeout_seconds << " s"
                      << std::endl;
            return 1;
        }
        std::this_thread::sleep_for(poll_period);
    }
    int status = 0;
    for (const std::string& name : names) {
        posix::NamedSemaphore semaphore = posix::NamedSemaphore::Create(name, semaphore_mode, 0);
        if (!semaphore.valid()) {
            std::cerr << "dlt_start_signal: cannot post " << name << ": " << semaphore.error() << std::endl;
            status = 1;
            continue;
        }
        if (!semaphore.post()) {
            std::cerr << "dlt_start_signal: cannot post " << name << ": " << std::strerror(errno) << std::endl;
            status = 1;
            continue;
        }
        std::cout << "dlt_start_signal: dlt-daemon reads " << fifo << ", posted " << name << std::endl;
    }
    return status;
}
