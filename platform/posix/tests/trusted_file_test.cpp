// The reader of files that a daemon takes orders from: whatever is at the
// path, it answers at once, reads no more than its bound, and reads only a
// regular file that no other user could have written.  Each case reads in a
// forked child with a time limit, so that a read that would wait fails the
// case instead of holding up the suite.
#include "posix/trusted_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "test_support/forked_child.h"
#include "test_support/temp_dir.h"

namespace {

using posix::FileRefusal;
using posix::Oversize;

// Runs ReadTrustedFile against a table of cases, each making something in a fresh temporary
// directory and naming the refusal, a fragment of the reason, the text and the truncation flag it
// expects. The read happens in a forked child, which may first switch to another user, then prints
// reason, flag and text and exits with the refusal as its status. The parent splits that output at
// its first two newlines and compares each part. A child still reading after twenty seconds is
// killed, which fails the case.
constexpr uid_t other_user = 65534;
// Kept small so the boundary cases need only strings of 64 and 65 bytes.
constexpr std::size_t bound = 64;

// Every field after `refusal` has a default, so most entries list only name, maker, refusal,
// reason and text.
struct Case {
    const char* name;
    // Makes what is at the path (in the directory `dir`) and returns the path.
    std::function<std::string(const std::string& dir)> make;
    FileRefusal refusal;
    // The reason must contain this (empty when read).
    std::string reason = {};
    // The text read (when read).
    std::string text = {};
    Oversize oversize = Oversize::refuse;
    bool truncated = false;
    std::size_t max_bytes = bound;
    // The reader runs as this user (0: as the test).
    uid_t user = 0;
};

// Lets gtest show a failing parameter by its name rather than as raw bytes.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// The mode and owner are set after writing, so they are exactly what the case asks for. EXPECT is
// used because gtest's ASSERT cannot sit in a function that returns a value.
std::string file(const std::string& dir, const std::string& content, mode_t mode = 0644, uid_t owner = 0) {
    std::string path = dir + "/file";
    test_support::WriteFile(path, content);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    EXPECT_EQ(::chown(path.c_str(), owner, owner), 0);
    return path;
}

// Always named "link", so a case that points it at d + "/link" makes a link to itself, the loop
// case.
std::string link_to(const std::string& dir, const std::string& target) {
    std::string path = dir + "/link";
    EXPECT_EQ(::symlink(target.c_str(), path.c_str()), 0);
    return path;
}

std::string fifo(const std::string& dir) {
    std::string path = dir + "/fifo";
    EXPECT_EQ(::mkfifo(path.c_str(), 0644), 0);
    return path;
}

// Shorter than the bound, so the plain cases read it whole.
const std::string json = R"({"offer": {}})";

const Case cases[] = {
    {"a regular file", [](const std::string& d) { return file(d, json); }, FileRefusal::none, "", json},
    {"an empty file", [](const std::string& d) { return file(d, ""); }, FileRefusal::none, "", ""},
    {"a file of exactly the bound", [](const std::string& d) { return file(d, std::string(bound, 'x')); },
     FileRefusal::none, "", std::string(bound, 'x')},
    {"a file one byte beyond the bound", [](const std::string& d) { return file(d, std::string(bound + 1, 'x')); },
     FileRefusal::too_large, "is larger than 64 bytes (65 bytes)"},
    {"a file of 93 MB",
     [](const std::string& d) {
         std::string path = file(d, "");
         // Makes the file 93000000 bytes long without writing them; the size from stat refuses it
         // before it is opened, so no byte is read.
         EXPECT_EQ(::truncate(path.c_str(), 93'000'000), 0);
         return path;
     },
     FileRefusal::too_large, "is larger than 64 bytes (93000000 bytes)"},
    {"a file beyond the bound, its first bytes taken",
     [](const std::string& d) { return file(d, std::string(bound, 'a') + "bc"); }, FileRefusal::none, "",
     std::string(bound, 'a'), Oversize::read_prefix, true},
    // /proc files report no size: the bound holds while reading.
    {"a file that reports size 0 but holds more", [](const std::string&) { return std::string("/proc/self/status"); },
     FileRefusal::too_large, "is larger than 16 bytes", "", Oversize::refuse, false, 16},
    {"a FIFO without a writer", fifo, FileRefusal::untrusted, "is not a regular file but a FIFO"},
    {"/dev/zero", [](const std::string&) { return std::string("/dev/zero"); }, FileRefusal::untrusted,
     "is not a regular file but a character device"},
    {"a directory", [](const std::string& d) { return d; }, FileRefusal::untrusted,
     "is not a regular file but a directory"},
    {"nothing", [](const std::string& d) { return d + "/none"; }, FileRefusal::missing, "does not exist"},
    {"a dangling symbolic link", [](const std::string& d) { return link_to(d, d + "/none"); },
     FileRefusal::dangling_link, "is a dangling symbolic link (to /"},
    {"a symbolic link to a trusted file", [](const std::string& d) { return link_to(d, file(d, json)); },
     FileRefusal::none, "", json},
    {"a symbolic link to a FIFO", [](const std::string& d) { return link_to(d, fifo(d)); }, FileRefusal::untrusted,
     "is not a regular file but a FIFO"},
    {"a symbolic link to another user's file",
     [](const std::string& d) { return link_to(d, file(d, json, 0644, other_user)); }, FileRefusal::untrusted,
     "belongs to another user (uid 65534)"},
    {"a loop of symbolic links", [](const std::string& d) { return link_to(d, d + "/link"); }, FileRefusal::cannot_open,
     "cannot be opened: Too many levels of symbolic links"},
    {"a path through a file", [](const std::string& d) { return file(d, json) + "/x"; }, FileRefusal::cannot_open,
     "cannot be opened: Not a directory"},
    {"a file of another user", [](const std::string& d) { return file(d, json, 0644, other_user); },
     FileRefusal::untrusted, "belongs to another user (uid 65534)"},
    {"a file that its group may write", [](const std::string& d) { return file(d, json, 0664); },
     FileRefusal::untrusted, "is writable by other users (mode 0664)"},
    {"a file that others may write", [](const std::string& d) { return file(d, json, 0606); }, FileRefusal::untrusted,
     "is writable by other users (mode 0606)"},
    {"a file of the reader's own user", [](const std::string& d) { return file(d, json, 0600, other_user); },
     FileRefusal::none, "", json, Oversize::refuse, false, bound, other_user},
    {"a file of root, read by another user", [](const std::string& d) { return file(d, json, 0644, 0); },
     FileRefusal::none, "", json, Oversize::refuse, false, bound, other_user},
    {"a file of a third user, read by another user", [](const std::string& d) { return file(d, json, 0644, 1); },
     FileRefusal::untrusted, "belongs to another user (uid 1)", "", Oversize::refuse, false, bound, other_user},
};

// The fixture's name is only for the test names; the reader's own result type is always written as
// posix::TrustedFile.
class TrustedFile : public ::testing::TestWithParam<Case> {};

TEST_P(TrustedFile, AnswersAtOnceAndReadsOnlyATrustedFileWithinItsBound) {
    const Case& c = GetParam();
    test_support::TempDir dir("trusted_file");
    // A child that has switched to another user must still be able to search the directory to
    // reach the file.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    // Made by the parent before the fork, so ownership changes are done with the test's own
    // rights, not the child's.
    const std::string path = c.make(dir.path());

    // The child writes the reason, a line with the truncation flag, and the
    // text; its exit status is the refusal.
    const test_support::ChildResult result = test_support::RunInChild(
        [&] {
            // The group goes first, since after setuid the process may no longer change it. 100 is
            // none of FileRefusal's values, so a failed switch fails the status check.
            if (c.user != 0 && (::setgid(c.user) != 0 || ::setuid(c.user) != 0)) {
                std::_Exit(100);
            }
            const posix::TrustedFile read = posix::ReadTrustedFile(path, c.max_bytes, c.oversize);
            // The text comes last with no newline after it, so everything after the second newline
            // is the text.
            std::printf("%s\n%d\n%s", read.reason.c_str(), read.truncated ? 1 : 0, read.text.c_str());
            std::fflush(stdout);
            // stdout is flushed by hand because _Exit runs no exit handlers and flushes nothing.
            std::_Exit(static_cast<int>(read.refusal));
        },
        std::chrono::seconds(20));
    // Not exited means the time limit killed the child, i.e. the read waited.
    ASSERT_TRUE(result.status.exited) << result.status << " (killed: the read waited)";
    EXPECT_EQ(result.status.code, static_cast<int>(c.refusal)) << result.output;

    const std::size_t first = result.output.find('\n');
    ASSERT_NE(first, std::string::npos) << result.output;
    const std::size_t second = result.output.find('\n', first + 1);
    ASSERT_NE(second, std::string::npos) << result.output;
    const std::string reason = result.output.substr(0, first);
    // Only a fragment is checked, since error texts and the dangling link's target depend on the
    // system and the temporary path.
    if (c.reason.empty()) {
        EXPECT_EQ(reason, "");
    } else {
        EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
    }
    EXPECT_EQ(result.output.substr(first + 1, second - first - 1), c.truncated ? "1" : "0");
    EXPECT_EQ(result.output.substr(second + 1), c.text);
}

// Every character that is not a letter or digit becomes '_', e.g. "/dev/zero" becomes "_dev_zero",
// so each case name is one gtest accepts.
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
    std::string name;
    for (const char* p = info.param.name; *p != '\0'; ++p) {
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Cases, TrustedFile, ::testing::ValuesIn(cases), case_name);

// /dev/null is a character device, so the stat check refuses it before any open; error() joins
// path and reason with one space.
TEST(TrustedFileError, NamesThePathAndTheReason) {
    const posix::TrustedFile read = posix::ReadTrustedFile("/dev/null", 16);
    EXPECT_FALSE(read);
    EXPECT_EQ(read.error(), "/dev/null is not a regular file but a character device");
}

}  // namespace
