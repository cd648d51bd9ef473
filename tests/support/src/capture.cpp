/*
 * StderrCapture points stderr at a file until it is destroyed, then restores the saved descriptor
 * and deletes the file; ReadToEnd drains a descriptor.
 */
#include "test_support/capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "test_support/temp_dir.h"

namespace test_support {

StderrCapture::StderrCapture(const std::string& path) : m_path(path) {
    // Pending stdio output is flushed first so it still reaches the old stderr.
    std::fflush(stderr);
    m_saved.reset(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0));
    // `file` closes when the constructor ends; stderr keeps its own duplicate.
    const posix::UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ::dup2(file.get(), STDERR_FILENO);
}

StderrCapture::~StderrCapture() {
    std::fflush(stderr);
    ::dup2(m_saved.get(), STDERR_FILENO);
    ::unlink(m_path.c_str());
}

std::string StderrCapture::Text() const { return ReadFile(m_path); }

std::string ReadToEnd(int fd) {
    std::string text;
    char chunk[4096];
    // Stops at end-of-file or on any error but EINTR, returning what was read so far.
    for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) != 0;) {
        if (n > 0) {
            text.append(chunk, static_cast<std::size_t>(n));
        } else if (errno != EINTR) {
            break;
        }
    }
    return text;
}

}  // namespace test_support
