// comrouterd's start as its operator sees it: the policy file, named with
// -p or at the default path, and the command line.  The cases run in a
// private mount namespace with a writable /etc, so that
// /etc/comrouterd/policy.json is the test's and never the machine's.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "test_support/private_mounts.h"
#include "test_support/process.h"
#include "test_support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// Generous: the refusals come before anything is opened but the file, so
// they take milliseconds; the bound only tells a hang from a slow machine.
constexpr auto kBound = 20s;
constexpr uid_t kOtherUser = 65534;
const std::string kDefaultPath = "/etc/comrouterd/policy.json";
const std::string kPolicy = R"({"offer": {"calc": ["nobody"]}})";

// Private mounts with a writable /etc, entered once by a process that runs
// several cases (overlays on /etc stack only twice).
void enter_private_etc_once() {
    static const bool entered = [] {
        test_support::EnterPrivateMounts(true);
        return true;
    }();
    (void)entered;
}

// Leaves nothing at the default path, and its directory in place.
void clear_default_path() {
    std::filesystem::create_directories("/etc/comrouterd");
    std::error_code ignored;
    std::filesystem::remove_all(kDefaultPath, ignored);
}

void write(const std::string& path, const std::string& text, mode_t mode = 0644, uid_t owner = 0) {
    test_support::WriteFile(path, text);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
}

// What is planted at a policy path, and how the daemon refuses it.
struct Planted {
    const char* name;
    // Makes it at `path`; `dir` is a scratch directory of the test.
    std::function<void(const std::string& path, const std::string& dir)> plant;
    // The daemon's line continues "comrouterd: policy <path>" with this.
    std::string reason;
};

void PrintTo(const Planted& planted, std::ostream* out) { *out << planted.name; }

const Planted kPlanted[] = {
    {"a FIFO", [](const std::string& path, const std::string&) { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); },
     " is not a regular file but a FIFO"},
    {"the zero device",
     [](const std::string& path, const std::string&) { ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0); },
     " is not a regular file but a character device"},
    {"a file of 93 MB",
     [](const std::string& path, const std::string&) {
         write(path, kPolicy);
         ASSERT_EQ(::truncate(path.c_str(), 93'000'000), 0);
     },
     " is larger than 1048576 bytes (93000000 bytes)"},
    {"a directory", [](const std::string& path, const std::string&) { ASSERT_EQ(::mkdir(path.c_str(), 0755), 0); },
     " is not a regular file but a directory"},
    {"another user's file", [](const std::string& path, const std::string&) { write(path, kPolicy, 0644, kOtherUser); },
     " belongs to another user (uid 65534)"},
    {"a file that its group may write", [](const std::string& path, const std::string&) { write(path, kPolicy, 0664); },
     " is writable by other users (mode 0664)"},
    {"a file that others may write", [](const std::string& path, const std::string&) { write(path, kPolicy, 0646); },
     " is writable by other users (mode 0646)"},
    {"a dangling symbolic link",
     [](const std::string& path, const std::string& dir) {
         ASSERT_EQ(::symlink((dir + "/gone.json").c_str(), path.c_str()), 0);
     },
     " is a dangling symbolic link (to "},
    {"a link to another user's file",
     [](const std::string& path, const std::string& dir) {
         write(dir + "/theirs.json", kPolicy, 0644, kOtherUser);
         ASSERT_EQ(::symlink((dir + "/theirs.json").c_str(), path.c_str()), 0);
     },
     " belongs to another user (uid 65534)"},
    {"no JSON", [](const std::string& path, const std::string&) { write(path, "{\"offer\": "); }, ": not JSON: "},
};

class ComrouterdPolicyFile : public ::testing::TestWithParam<Planted> {};

// Whether the file is named with -p or lies at the default path, the daemon
// ends at once with status 1 and the reason, and makes no socket.
TEST_P(ComrouterdPolicyFile, ARefusedPolicyEndsTheStartWithTheReasonWhicheverWayItIsNamed) {
    const Planted& planted = GetParam();
    enter_private_etc_once();
    for (const bool named : {true, false}) {
        SCOPED_TRACE(named ? "named with -p" : "at the default path");
        clear_default_path();
        test_support::TempDir dir("comrouterd_policy");
        const std::string policy = named ? dir.File("policy.json") : kDefaultPath;
        planted.plant(policy, dir.path());
        const std::string socket = dir.File("router.sock");

        test_support::ProcessOptions options;
        options.args = {"-s", socket};
        if (named) {
            options.args.insert(options.args.end(), {"-p", policy});
        }
        const auto started = std::chrono::steady_clock::now();
        test_support::Process daemon(COMROUTERD_PATH, options);
        const auto status = daemon.WaitForExit(kBound);
        ASSERT_TRUE(status.has_value()) << "still running after " << kBound.count() << " s\n" << daemon.Output();
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        EXPECT_EQ(*status, test_support::ExitedWith(1)) << daemon.Output();
        EXPECT_TRUE(daemon.FindLine("comrouterd: policy " + policy + planted.reason)) << daemon.Output();
        EXPECT_FALSE(daemon.FindLine("ready")) << daemon.Output();
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(socket)));
        std::printf("%s, %s: ended after %lld ms\n", planted.name, named ? "-p" : "default path",
                    static_cast<long long>(took.count()));
    }
    clear_default_path();
}

std::string case_name(const ::testing::TestParamInfo<Planted>& info) {
    std::string name;
    for (const char* p = info.param.name; *p != '\0'; ++p) {
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Planted, ComrouterdPolicyFile, ::testing::ValuesIn(kPlanted), case_name);

// Nothing at all at the default path means no policy; a file named with -p
// must be there.  A sound file at the default path is taken.
TEST(ComrouterdPolicyFileAbsent, NothingAtTheDefaultPathMeansNoPolicyButANamedFileMustExist) {
    enter_private_etc_once();
    clear_default_path();
    test_support::TempDir dir("comrouterd_policy");
    {
        test_support::ProcessOptions options;
        options.args = {"-s", dir.File("router.sock")};
        test_support::Process daemon(COMROUTERD_PATH, options);
        EXPECT_TRUE(daemon.WaitForLine("comrouterd ready", kBound)) << daemon.Output();
        EXPECT_TRUE(daemon.FindLine("comrouterd: no policy file")) << daemon.Output();
    }
    {
        write(kDefaultPath, kPolicy);
        test_support::ProcessOptions options;
        options.args = {"-s", dir.File("router2.sock")};
        test_support::Process daemon(COMROUTERD_PATH, options);
        EXPECT_TRUE(daemon.WaitForLine("comrouterd ready", kBound)) << daemon.Output();
        EXPECT_TRUE(daemon.FindLine("comrouterd: policy " + kDefaultPath)) << daemon.Output();
    }
    {
        const std::string missing = dir.File("missing.json");
        test_support::ProcessOptions options;
        options.args = {"-s", dir.File("router3.sock"), "-p", missing};
        test_support::Process daemon(COMROUTERD_PATH, options);
        const auto status = daemon.WaitForExit(kBound);
        ASSERT_TRUE(status.has_value()) << daemon.Output();
        EXPECT_EQ(*status, test_support::ExitedWith(1)) << daemon.Output();
        EXPECT_TRUE(daemon.FindLine("comrouterd: policy " + missing + " does not exist")) << daemon.Output();
    }
    clear_default_path();
}

// An option without a value, or with an empty one, is a usage error: the
// usage text and status 2, before anything is read or made.
TEST(ComrouterdCommandLine, AnOptionWithoutAValueOrWithAnEmptyOneIsAUsageError) {
    enter_private_etc_once();
    clear_default_path();
    test_support::TempDir dir("comrouterd_options");
    const std::string socket = dir.File("router.sock");
    const std::string policy = dir.File("policy.json");
    write(policy, kPolicy);
    const std::vector<std::vector<std::string>> kUsage = {
        {"-s", ""},
        {"-p", ""},
        {"-s", socket, "-p", ""},
        {"-p", "", "-s", socket},
        {"-p", policy, "-s", ""},
        {"-s"},
        {"-s", socket, "-p"},
        {"-x"},
        {"-s", socket, "extra"},
    };
    for (const auto& args : kUsage) {
        std::string shown;
        for (const auto& arg : args) {
            shown += " '" + arg + "'";
        }
        SCOPED_TRACE("comrouterd" + shown);
        test_support::ProcessOptions options;
        options.args = args;
        test_support::Process daemon(COMROUTERD_PATH, options);
        const auto status = daemon.WaitForExit(kBound);
        ASSERT_TRUE(status.has_value()) << daemon.Output();
        EXPECT_EQ(*status, test_support::ExitedWith(2)) << daemon.Output();
        EXPECT_TRUE(daemon.FindLine("usage: comrouterd")) << daemon.Output();
        EXPECT_FALSE(daemon.FindLine("comrouterd: policy")) << daemon.Output();
        EXPECT_FALSE(daemon.FindLine("comrouterd: no policy")) << daemon.Output();
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(socket)));
    }
}

}  // namespace
