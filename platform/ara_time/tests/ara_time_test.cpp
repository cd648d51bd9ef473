/*
 * Exercises lookup, status flags, time and failure handling against state files in a temporary
 * directory. The fixture points ARA_TIME_DIR at that directory before each test and clears it
 * afterwards. Because the library resolves the directory on every call, the change takes effect
 * without any reset. Each test builds a proxy once and then rewrites the file between queries,
 * relying on the library re-reading it each time.
 */
#include "ara/time/slave_time_base.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "test_support/temp_dir.h"

namespace {

using ara::time::InstanceIdentifier;
using ara::time::SlaveTimeBaseResourceProxy;

class AraTime : public ::testing::Test {
protected:
    void SetUp() override { setenv("ARA_TIME_DIR", m_dir.c_str(), 1); }
    void TearDown() override { unsetenv("ARA_TIME_DIR"); }
    void write(const std::string& instance, const std::string& content) {
        // Truncating replaces the whole content, so keys from an earlier case never linger.
        std::ofstream(m_dir + "/" + instance, std::ios::trunc) << content;
    }
    const test_support::TempDir m_temp{"ara_time_test"};
    const std::string m_dir{m_temp.path()};
};

// Same formula as the library's fallback, so the bounds in the time test come from the same clock.
std::int64_t monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000000000 + now.tv_nsec;
}

TEST_F(AraTime, FindResourceFailsForUnknownOrAbsentResources) {
    write("synchronized", "flags=0");
    // pure_local exists, but as a directory, which FindResource treats as absent.
    std::filesystem::create_directory(m_dir + "/pure_local");  // not a regular file
    EXPECT_NO_THROW(SlaveTimeBaseResourceProxy::FindResource(InstanceIdentifier("synchronized")));
    // other and the empty name are unknown, and ../synchronized is refused by name before any file
    // lookup.
    for (const char* name : {"pure_local", "other", "", "../synchronized"}) {
        EXPECT_THROW(SlaveTimeBaseResourceProxy::FindResource(InstanceIdentifier(name)), ara::time::ResourceNotFound)
            << name;
    }
    // The failure is a standard exception: callers catching std::exception see it.
    EXPECT_THROW(SlaveTimeBaseResourceProxy::FindResource(InstanceIdentifier("other")), std::exception);
    // A hand-built handle with a valid path but an unknown instance is refused by the constructor.
    EXPECT_THROW(SlaveTimeBaseResourceProxy(SlaveTimeBaseResourceProxy::HandleType{"other", m_dir + "/synchronized"}),
                 ara::time::ResourceNotFound);
}

TEST_F(AraTime, StatusFlagsFollowTheStateFile) {
    struct Case {
        const char* content;
        bool flag0;
        bool flag1;
    };
    // 0x3 parses as hexadecimal and sets both flags, time_ns does not affect them, and an empty
    // file means no flag is set.
    const Case cases[] = {
        {"flags=0", false, false},           {"flags=1", true, false}, {"flags=2", false, true},
        {"flags=0x3 time_ns=5", true, true}, {"", false, false},
    };
    write("pure_local", "flags=0");
    SlaveTimeBaseResourceProxy proxy(SlaveTimeBaseResourceProxy::FindResource(InstanceIdentifier("pure_local")));
    for (const Case& c : cases) {
        write("pure_local", c.content);
        // Both views share the proxy's one path, so each must report the same flags.
        for (auto* view : {static_cast<ara::time::TimeBaseView*>(&proxy.asPureLocal()),
                           static_cast<ara::time::TimeBaseView*>(&proxy.asSynchSlave())}) {
            const auto status = view->GetTimeBaseStatus();
            ASSERT_NE(status, nullptr);
            EXPECT_EQ(status->HasFlag(0), c.flag0) << c.content;
            EXPECT_EQ(status->HasFlag(1), c.flag1) << c.content;
            // Out-of-range flag numbers report false instead of shifting past the value's width.
            EXPECT_FALSE(status->HasFlag(-1));
            EXPECT_FALSE(status->HasFlag(64));
        }
    }
}

TEST_F(AraTime, CurrentTimeIsFixedOrMonotonicPlusOffset) {
    write("synchronized", "time_ns=-1234567");
    SlaveTimeBaseResourceProxy proxy(SlaveTimeBaseResourceProxy::FindResource(InstanceIdentifier("synchronized")));
    // A fixed time_ns is returned exactly as written, negative values included.
    EXPECT_EQ(proxy.asSynchSlave().GetCurrentTimeNs(), -1234567);

    const std::int64_t offset = 1000000000000;  // 1000 s ahead
    write("synchronized", "offset_ns=" + std::to_string(offset));
    // Sampling the clock on both sides bounds the result between before + offset and after +
    // offset.
    const std::int64_t before = monotonic_ns();
    const std::int64_t now = proxy.asSynchSlave().GetCurrentTimeNs();
    const std::int64_t after = monotonic_ns();
    EXPECT_GE(now, before + offset);
    EXPECT_LE(now, after + offset);
}

TEST_F(AraTime, QueriesThrowWhenTheTimeBaseFails) {
    write("synchronized", "flags=3");
    SlaveTimeBaseResourceProxy proxy(SlaveTimeBaseResourceProxy::FindResource(InstanceIdentifier("synchronized")));
    // Covers fail=1, non-numeric and trailing text, a negative flags value, an item without '=',
    // and an empty number.
    for (const char* content : {"fail=1", "flags=abc", "time_ns=12x", "flags=-1", "garbage", "time_ns="}) {
        write("synchronized", content);
        EXPECT_THROW(proxy.asSynchSlave().GetTimeBaseStatus(), ara::time::TimeBaseError) << content;
        EXPECT_THROW(proxy.asSynchSlave().GetCurrentTimeNs(), ara::time::TimeBaseError) << content;
    }
    // Once the file is gone the open fails; the proxy keeps its path, so a rewritten file with
    // fail=0 is read normally again.
    std::filesystem::remove(m_dir + "/synchronized");
    EXPECT_THROW(proxy.asSynchSlave().GetCurrentTimeNs(), ara::time::TimeBaseError);
    write("synchronized", "fail=0 time_ns=7");
    EXPECT_EQ(proxy.asSynchSlave().GetCurrentTimeNs(), 7);
}

TEST_F(AraTime, StateDirectoryDefaultsWithoutEnvironment) {
    // StateDirectory appends a slash to m_dir; once the variable is unset, the default directory
    // applies.
    EXPECT_EQ(ara::time::StateDirectory(), m_dir + "/");
    unsetenv("ARA_TIME_DIR");
    EXPECT_EQ(ara::time::StateDirectory(), "/var/run/ara_time/");
}

}  // namespace
