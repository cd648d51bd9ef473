// Test helpers around the persistency stand-in: a private storage directory
// (ARA_PER_DIR names it while the fixture lives), the failure of a call, and
// runs of the kvs-provision program.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "ara/per/per_error.h"
#include "test_support/process.h"
#include "test_support/temp_dir.h"

namespace test_support {

class StorageDirectoryTest : public ::testing::Test {
protected:
    StorageDirectoryTest() { ::setenv("ARA_PER_DIR", dir.path().c_str(), 1); }
    ~StorageDirectoryTest() override { ::unsetenv("ARA_PER_DIR"); }

    std::string StorageFile(const std::string& name) const { return dir.File(name + ".json"); }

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

// The PerException that the call throws; fails the test when it throws none.
inline ara::per::PerException Failure(const std::function<void()>& call) {
    try {
        call();
    } catch (const ara::per::PerException& error) {
        return error;
    }
    ADD_FAILURE() << "no PerException";
    return ara::per::PerException(ara::per::PerErrc::kStorageAccess, "none");
}

struct ProvisionResult {
    int status = -1;     // the exit status; -1 when it did not exit in time
    std::string output;  // standard output and standard error
};

// Runs the kvs-provision program at `path` on the storage directory until it ends.
inline ProvisionResult RunProvision(const std::string& path, const std::string& directory,
                                    std::vector<std::string> args) {
    test_support::ProcessOptions options;
    options.args = std::move(args);
    options.env = {{"ARA_PER_DIR", directory}};
    test_support::Process process(path, options);
    const auto status = process.WaitForExit(std::chrono::seconds(20));
    EXPECT_TRUE(status.has_value() && status->exited) << process.Output();
    return ProvisionResult{status && status->exited ? status->code : -1, process.Output()};
}

}  // namespace test_support
