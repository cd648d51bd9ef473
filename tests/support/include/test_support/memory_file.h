#pragma once

#include <string>

#include "posix/unique_fd.h"

namespace test_support {

// An anonymous file in memory (memfd_create): a place for what a child
// process or a redirected stream writes, read back whole at any time.
class MemoryFile {
public:
    // Throws std::runtime_error when the file cannot be made.
    explicit MemoryFile(const char* name = "test-output");

    // Close-on-exec; a dup2 onto a standard stream makes a copy without it.
    int fd() const noexcept { return m_fd.get(); }
    // Everything written so far.
    std::string Text() const;

private:
    posix::UniqueFd m_fd;
};

}  // namespace test_support
