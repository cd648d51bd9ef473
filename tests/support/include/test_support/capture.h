// Capturing what the test process itself writes: its standard-error
// descriptor into a file, or a C++ stream into memory.
#pragma once

#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "posix/unique_fd.h"

namespace test_support {

// Everything read from the descriptor (a pipe's read end, say) until its
// end, or until a read fails with another error than EINTR.
std::string ReadToEnd(int fd);

// Redirects this process's standard error (descriptor 2) into a file while
// it lives; the file is removed at the end.
class StderrCapture {
public:
    explicit StderrCapture(const std::string& path);
    ~StderrCapture();
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    std::string Text() const;

private:
    std::string m_path;
    posix::UniqueFd m_saved;
};

// What is written to a stream (std::cout, std::cerr) while it lives, kept
// in memory instead of reaching the stream's own buffer.
class StreamCapture {
public:
    explicit StreamCapture(std::ostream& stream) : m_stream(stream), m_saved(stream.rdbuf(m_text.rdbuf())) {}
    ~StreamCapture() { m_stream.rdbuf(m_saved); }
    StreamCapture(const StreamCapture&) = delete;
    StreamCapture& operator=(const StreamCapture&) = delete;

    std::string Text() const { return m_text.str(); }
    std::vector<std::string> Lines() const {
        std::vector<std::string> result;
        std::istringstream in(m_text.str());
        for (std::string line; std::getline(in, line);) {
            result.push_back(line);
        }
        return result;
    }

private:
    std::ostream& m_stream;
    std::ostringstream m_text;
    std::streambuf* m_saved;
};

}  // namespace test_support
