// Runs a function in a forked child process and collects what it writes to
// standard output and standard error, and how it ended.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

namespace child {

struct Result {
    int status = -1;  // as waitpid reports it
    std::string output;

    bool ExitedWith(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
    bool KilledBy(int signalNumber) const { return WIFSIGNALED(status) && WTERMSIG(status) == signalNumber; }
};

// The body runs in the child; returning from it ends the child with _exit(0).
inline Result Run(const std::function<void()>& body) {
    std::fflush(nullptr);
    int ends[2];
    if (::pipe(ends) != 0) {
        std::abort();
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ends[0]);
        ::dup2(ends[1], STDOUT_FILENO);
        ::dup2(ends[1], STDERR_FILENO);
        ::close(ends[1]);
        body();
        std::fflush(nullptr);
        ::_exit(0);
    }
    ::close(ends[1]);
    Result result;
    char buffer[4096];
    ssize_t count;
    while ((count = ::read(ends[0], buffer, sizeof(buffer))) != 0) {
        if (count > 0) {
            result.output.append(buffer, static_cast<std::size_t>(count));
        } else if (errno != EINTR) {
            break;
        }
    }
    ::close(ends[0]);
    while (::waitpid(pid, &result.status, 0) < 0 && errno == EINTR) {
    }
    return result;
}

}  // namespace child
