#pragma once

#include <string>

namespace test_support {

// A fresh directory under $TMPDIR (or /tmp), removed with its contents on destruction.
class TempDir {
public:
    // Under `base`, or else under TMPDIR, or /tmp.
    explicit TempDir(const std::string& prefix = "supervision", const std::string& base = "");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return m_path; }
    std::string File(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// Creates (or truncates) a file with the given content.
void WriteFile(const std::string& path, const std::string& content);
// The whole content of a file; empty when it cannot be read.
std::string ReadFile(const std::string& path);

}  // namespace test_support
