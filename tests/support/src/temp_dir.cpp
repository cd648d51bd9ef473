/*
 * Makes a unique directory with mkdtemp and removes it with all its content on destruction;
 * WriteFile and ReadFile move whole files as raw bytes.
 */
#include "test_support/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

namespace test_support {

TempDir::TempDir(const std::string& prefix, const std::string& base) {
    const char* tmpdir = std::getenv("TMPDIR");
    // base comes first, then a non-empty TMPDIR, then /tmp; e.g. prefix "router" under /tmp gives
    // /tmp/router-XXXXXX, with mkdtemp replacing the X's.
    const std::string under = !base.empty() ? base : tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
    std::string pattern = under + "/" + prefix + "-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed for " + pattern);
    }
    m_path = buffer.data();
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A missing or unreadable file reads as an empty string.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace test_support
