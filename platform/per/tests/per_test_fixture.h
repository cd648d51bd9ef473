// A private storage directory for the tests of the persistency stand-in:
// ARA_PER_DIR names it while the fixture lives.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "test_support/temp_dir.h"

namespace per_test {

class StorageDirectoryTest : public ::testing::Test {
protected:
    StorageDirectoryTest() { ::setenv("ARA_PER_DIR", dir.path().c_str(), 1); }
    ~StorageDirectoryTest() override { ::unsetenv("ARA_PER_DIR"); }

    std::string StorageFile(const std::string& name) const { return dir.file(name + ".json"); }

    // Every file of the directory with its content (other entries by name).
    std::map<std::string, std::string> Snapshot() const {
        std::map<std::string, std::string> files;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
            if (!entry.is_regular_file()) {
                files[entry.path().filename().string()] = "<not a regular file>";
                continue;
            }
            std::ifstream in(entry.path(), std::ios::binary);
            files[entry.path().filename().string()] =
                std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        return files;
    }

    test_support::TempDir dir{"ara-per"};
};

}  // namespace per_test
