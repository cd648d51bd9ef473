/*
 * Keeps a file in anonymous memory from memfd_create; Text reads it back from offset zero with
 * pread, whatever the descriptor's file position is.
 */
#include "test_support/memory_file.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace test_support {

MemoryFile::MemoryFile(const char* name) : m_fd(::memfd_create(name, MFD_CLOEXEC)) {
    if (!m_fd) {
        throw std::runtime_error(std::string("memfd_create failed: ") + std::strerror(errno));
    }
}

std::string MemoryFile::Text() const {
    std::string text;
    char buffer[4096];
    off_t offset = 0;
    for (;;) {
        const ssize_t n = ::pread(m_fd.get(), buffer, sizeof buffer, offset);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // End of file, or any error other than EINTR, returns what was read so far.
        if (n <= 0) {
            return text;
        }
        text.append(buffer, static_cast<std::size_t>(n));
        offset += n;
    }
}

}  // namespace test_support
