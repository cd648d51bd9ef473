// The daemon's configuration file, read through Vantrel_daemon::read_config.
// The cases run in a private mount namespace with a writable /etc, so that
// "/etc/vantrel.json" is the test's and never the machine's.
#include "logrelay/config_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "logrelay/vantrel_daemon.h"
#include "test_support/capture.h"
#include "test_support/forked_child.h"
#include "test_support/private_mounts.h"
#include "test_support/temp_dir.h"

namespace {

const std::string location_line = "Invalid manifest file location, parsing the file failed ...";
const std::string format_line = "Invalid manifest file format, parsing the file failed ... error: ";
const std::string time_base_line = "Required variable (timeBaseResource) not found ... error: ";
const std::string flash_line = "Required variable (enableWriteToFlashFileSystem) not found ... error: ";
const std::string level_line = "Required variable (daemonLogLevel) not found ... error: ";

struct Settings {
    std::string time_base_resource;
    bool enable_write_to_flash_file_system;
    int daemon_log_level;
};

// The values that remain when no key is read: an empty time base, flash writing off, and level 2.
const Settings built_in{"", false, 2};

struct Case {
    const char* name;
    // Content of the file given with "-c"; nullopt: "-c" names a missing file.
    std::optional<std::string> given;
    // Content of "/etc/vantrel.json"; nullopt: there is none.
    std::optional<std::string> fallback;
    // Each output line must begin with its entry.
    std::vector<std::string> lines;
    // The settings expected on the daemon once read_config returns.
    Settings settings;
    // Run without "-c" at all.
    bool without_option = false;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// A valid file whose extra key "other" is ignored; "kDebug" gives level 5 and the string "1" turns
// flash writing on.
const std::string full = R"({"timeBaseResource": "PureLocalTimeBase", "enableWriteToFlashFileSystem": "1",
                             "daemonLogLevel": "kDebug", "other": 5})";
const Settings full_settings{"PureLocalTimeBase", true, 5};
// The fallback's content, which differs from full in every value, so the result shows which file
// was used; "kVerbose" gives level 6.
const std::string etc = R"({"timeBaseResource": "SynchronizedSlaveTimeBase", "enableWriteToFlashFileSystem": "1",
                            "daemonLogLevel": "kVerbose"})";
const Settings etc_settings{"SynchronizedSlaveTimeBase", true, 6};

// The cases show that the fallback is read only when the given file cannot be loaded or parsed. A
// parsed "{}" yields the built-in values even though the fallback is valid. A missing file prints
// a location line and an unparsable one prints a format line. With neither file readable and "-c"
// given, the location line appears twice, once per file. Each missing or mistyped key prints its
// own line and keeps its built-in value. Unknown strings such as "true" or "kinfo" print nothing
// and also keep the built-in values.
const Case cases[] = {
    {"given file valid: the fallback is not read", full, "not json", {}, full_settings},
    {"given file missing, fallback valid", std::nullopt, etc, {location_line}, etc_settings},
    {"no option, fallback valid", std::nullopt, etc, {}, etc_settings, true},
    {"neither readable, option given", std::nullopt, std::nullopt, {location_line, location_line}, built_in},
    {"neither readable, no option", std::nullopt, std::nullopt, {location_line}, built_in, true},
    {"empty given file, no fallback", "", std::nullopt, {format_line, location_line}, built_in},
    {"empty given file, fallback valid", "", etc, {format_line}, etc_settings},
    {"empty object", "{}", etc, {time_base_line, flash_line, level_line}, built_in},
    {"document not an object", R"(["kInfo"])", std::nullopt, {time_base_line, flash_line, level_line}, built_in},
    {"wrong types",
     R"({"timeBaseResource": 1, "enableWriteToFlashFileSystem": true, "daemonLogLevel": 4})",
     std::nullopt,
     {time_base_line, flash_line, level_line},
     built_in},
    {"flash as the number 1",
     R"({"timeBaseResource": "", "enableWriteToFlashFileSystem": 1, "daemonLogLevel": "kOff"})",
     std::nullopt,
     {flash_line},
     {"", false, 0}},
    {"flash and level strings that mean nothing",
     R"({"timeBaseResource": "none", "enableWriteToFlashFileSystem": "true", "daemonLogLevel": "kinfo"})",
     std::nullopt,
     {},
     {"none", false, 2}},
    {"level names in other case or without k",
     R"({"timeBaseResource": "x", "enableWriteToFlashFileSystem": "0", "daemonLogLevel": "Info"})",
     std::nullopt,
     {},
     {"x", false, 2}},
    {"key names in other case",
     R"({"TimeBaseResource": "PureLocalTimeBase", "enableWriteToFlashFileSystem": "1", "DAEMONLOGLEVEL": "kInfo"})",
     std::nullopt,
     {time_base_line, level_line},
     {"", true, 2}},
    {"trailing text after the value is ignored",
     R"({"timeBaseResource": "PureLocalTimeBase", "enableWriteToFlashFileSystem": "1", "daemonLogLevel": "kInfo"}
        trailing, not JSON {)",
     std::nullopt,
     {},
     {"PureLocalTimeBase", true, 4}},
    {"syntax error", R"({"timeBaseResource": )", etc, {format_line}, etc_settings},
};

// The private mounts with a writable /etc, entered once by a process that
// runs several cases: each entry lays another overlay on /etc, and overlays
// stack only twice.  Each case places or removes the fallback file itself.
void enter_private_etc_once() {
    // A static initialised by a lambda runs the entry only once per process, however many cases
    // call this function.
    static const bool entered = [] {
        test_support::EnterPrivateMounts(true);
        return true;
    }();
    (void)entered;
}

void remove_fallback() {
    // std::filesystem::remove reports no error for a path that does not exist, so this succeeds
    // whether or not an earlier case left a fallback behind.
    std::error_code error;
    std::filesystem::remove(vantrel::fallback_config_path, error);
    ASSERT_FALSE(error) << error.message();
}

class ConfigFile : public ::testing::TestWithParam<Case> {};

TEST_P(ConfigFile, ReadsTheGivenFileOrTheFallback) {
    const Case& c = GetParam();
    enter_private_etc_once();
    test_support::TempDir dir("config");
    const std::string given = dir.File("given.json");
    // Without content the path names a file that is never created, which is how "-c" with a
    // missing file is set up.
    if (c.given) {
        test_support::WriteFile(given, *c.given);
    }
    // The fallback is written or removed every time, because the private /etc persists across the
    // cases in this process.
    if (c.fallback) {
        test_support::WriteFile(vantrel::fallback_config_path, *c.fallback);
    } else {
        remove_fallback();
    }

    // A new daemon is made for each case, so no setting carries over from a previous read.
    vantrel::Vantrel_daemon daemon;
    std::vector<std::string> lines;
    {
        // Output is collected while the capture is in scope, so Lines is taken before the capture
        // ends.
        test_support::StreamCapture output(std::cout);
        // An empty path stands for running without "-c".
        daemon.read_config(c.without_option ? "" : given);
        lines = output.Lines();
    }

    // The number of lines must match before each one is checked, so missing and extra lines both
    // fail the test.
    ASSERT_EQ(lines.size(), c.lines.size()) << ::testing::PrintToString(lines);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // rfind with position 0 returns 0 only when the line begins with the expected prefix.
        EXPECT_EQ(lines[i].rfind(c.lines[i], 0), 0u) << lines[i];
    }
    EXPECT_EQ(daemon.time_base_resource, c.settings.time_base_resource);
    EXPECT_EQ(daemon.enable_write_to_flash_file_system, c.settings.enable_write_to_flash_file_system);
    EXPECT_EQ(int(daemon.daemon_log_level), c.settings.daemon_log_level);
}

// A case's name as a test name.
std::string identifier(const char* text) {
    std::string name;
    for (const char* p = text; *p != '\0'; ++p) {
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    }
    return name;
}

std::string case_name(const ::testing::TestParamInfo<Case>& info) { return identifier(info.param.name); }

// Each case is named from its own text rather than its index in the table.
INSTANTIATE_TEST_SUITE_P(Cases, ConfigFile, ::testing::ValuesIn(cases), case_name);

// The bounds on clients are optional whole numbers: without them (or
// without a file) their defaults and no line; a value that is no whole
// number within the key's range gives the default and one line.  The keys
// are read independently of each other.
TEST(ConfigFileClientBounds, TakeWholeNumbersInRangeAndOtherwiseTheDefaults) {
    // The defaults come from the daemon's constants; the cases spell them out as 128, 16 and 10.
    struct Bounds {
        std::size_t max_clients = vantrel::default_max_clients;
        std::size_t per_user = vantrel::default_max_clients_per_user;
        long deadline = vantrel::default_registration_deadline.count();
        bool operator==(const Bounds& other) const {
            return max_clients == other.max_clients && per_user == other.per_user && deadline == other.deadline;
        }
    };
    struct Bounds_case {
        std::optional<std::string> file;
        Bounds bounds;
        // Keys whose value draws the line.
        std::vector<std::string> invalid;
    };
    // Valid values for the three other keys, so the only lines these cases can print come from the
    // bounds keys or a missing file.
    const std::string others =
        R"("timeBaseResource": "", "enableWriteToFlashFileSystem": "0", "daemonLogLevel": "kWarn")";
    auto with = [&others](const std::string& keys) { return "{" + others + ", " + keys + "}"; };
    const Bounds defaults;
    // Values one step beyond a range, such as 0, 65536 and 3601, fall back to the default. So do
    // non-integers such as 12.5, 8.0, "12", null and true. The last two cases show that a bad key
    // leaves the other keys' values in place.
    const Bounds_case bounds_cases[] = {
        {std::nullopt, defaults, {}},
        {"{" + others + "}", defaults, {}},
        {R"(["maxClients", "maxClientsPerUser", "registrationDeadlineSeconds"])", defaults, {}},
        {with(R"("maxClients": 1)"), {1, 16, 10}, {}},
        {with(R"("maxClients": 300)"), {300, 16, 10}, {}},
        {with(R"("maxClients": 65535)"), {65535, 16, 10}, {}},
        {with(R"("maxClients": 0)"), defaults, {"maxClients"}},
        {with(R"("maxClients": -4)"), defaults, {"maxClients"}},
        {with(R"("maxClients": 65536)"), defaults, {"maxClients"}},
        {with(R"("maxClients": 18446744073709551615)"), defaults, {"maxClients"}},
        {with(R"("maxClients": 12.5)"), defaults, {"maxClients"}},
        {with(R"("maxClients": "12")"), defaults, {"maxClients"}},
        {with(R"("maxClients": null)"), defaults, {"maxClients"}},
        {with(R"("maxClientsPerUser": 1)"), {128, 1, 10}, {}},
        // Above maxClients it is allowed; maxClients then bounds first.
        {with(R"("maxClientsPerUser": 128, "maxClients": 64)"), {64, 128, 10}, {}},
        {with(R"("maxClientsPerUser": 65535)"), {128, 65535, 10}, {}},
        {with(R"("maxClientsPerUser": 0)"), defaults, {"maxClientsPerUser"}},
        {with(R"("maxClientsPerUser": 65536)"), defaults, {"maxClientsPerUser"}},
        {with(R"("maxClientsPerUser": 8.0)"), defaults, {"maxClientsPerUser"}},
        {with(R"("maxClientsPerUser": true)"), defaults, {"maxClientsPerUser"}},
        {with(R"("registrationDeadlineSeconds": 1)"), {128, 16, 1}, {}},
        {with(R"("registrationDeadlineSeconds": 3600)"), {128, 16, 3600}, {}},
        {with(R"("registrationDeadlineSeconds": 0)"), defaults, {"registrationDeadlineSeconds"}},
        {with(R"("registrationDeadlineSeconds": 3601)"), defaults, {"registrationDeadlineSeconds"}},
        {with(R"("registrationDeadlineSeconds": -1)"), defaults, {"registrationDeadlineSeconds"}},
        {with(R"("registrationDeadlineSeconds": "10")"), defaults, {"registrationDeadlineSeconds"}},
        {with(R"("maxClients": 0, "maxClientsPerUser": 4, "registrationDeadlineSeconds": 2)"),
         {128, 4, 2},
         {"maxClients"}},
        {with(R"("maxClients": 32, "maxClientsPerUser": {}, "registrationDeadlineSeconds": [])"),
         {32, 16, 10},
         {"maxClientsPerUser", "registrationDeadlineSeconds"}},
    };
    // The text of each key's range as it appears in its invalid line.
    const std::map<std::string, std::string> ranges = {{"maxClients", "1 to 65535"},
                                                       {"maxClientsPerUser", "1 to 65535"},
                                                       {"registrationDeadlineSeconds", "1 to 3600"}};
    enter_private_etc_once();
    // The fallback is removed once, so a missing given file ends with the defaults. The location
    // lines this prints are ignored by the key matching below.
    remove_fallback();
    test_support::TempDir dir("config");
    const std::string given = dir.File("given.json");
    for (const Bounds_case& c : bounds_cases) {
        const std::string name = c.file.value_or("no file");
        // The given file is deleted before each case, so the no-file case finds none even after
        // earlier cases wrote one.
        std::remove(given.c_str());
        if (c.file) {
            test_support::WriteFile(given, *c.file);
        }
        vantrel::Vantrel_daemon daemon;
        std::vector<std::string> lines;
        {
            test_support::StreamCapture output(std::cout);
            daemon.read_config(given);
            lines = output.Lines();
        }
        // The deadline is compared as its count, in the same units as the constant's count.
        const Bounds read{daemon.max_clients, daemon.max_clients_per_user, daemon.registration_deadline.count()};
        EXPECT_TRUE(read == c.bounds) << name << ": " << read.max_clients << " " << read.per_user << " "
                                      << read.deadline;
        std::vector<std::string> invalid;
        // Only lines that begin with an invalid-variable prefix for a known key are counted; every
        // other line is skipped.
        for (const std::string& line : lines) {
            for (const auto& [key, range] : ranges) {
                if (line.rfind("Invalid variable (" + key + ") ... error: not a whole number from " + range + ": ",
                               0) == 0) {
                    invalid.push_back(key);
                }
            }
        }
        // Both lists are sorted, so the order in which the daemon reports the keys is not checked.
        std::vector<std::string> expected = c.invalid;
        std::sort(expected.begin(), expected.end());
        std::sort(invalid.begin(), invalid.end());
        EXPECT_EQ(invalid, expected) << name << ": " << ::testing::PrintToString(lines);
    }
}

// A line that begins with `begins` and holds `holds`; a string alone is
// the line's beginning.
struct Expected_line {
    // Not explicit, so a plain string or a brace pair can stand for an expected line in the
    // tables.
    Expected_line(std::string begins_with, std::string holding = {})
        : begins(std::move(begins_with)), holds(std::move(holding)) {}
    std::string begins;
    std::string holds;
};

// Files that must not hold up the start or fill the memory: a FIFO (no
// writer is waited for), and a first JSON value larger than the part of the
// file that is read.  Each case runs in a child, so that a read that hangs
// fails the case instead of stopping the suite.
struct Special_case {
    const char* name;
    // Makes the file given with "-c" at the path.
    std::function<void(const std::string&)> make_given;
    // Makes "/etc/vantrel.json"; none when empty.
    std::function<void(const std::string&)> make_fallback;
    // The expected output lines, without the settings line the child prints at the end.
    std::vector<Expected_line> lines;
    Settings settings;
};

void PrintTo(const Special_case& c, std::ostream* out) { *out << c.name; }

// mkfifo must succeed, otherwise the case would test an ordinary missing file.
void make_fifo(const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0644), 0) << path; }
void write_etc(const std::string& path) { test_support::WriteFile(path, etc); }

// A JSON array of about 1 MB.
std::string large_array() {
    std::string text = "[0";
    while (text.size() < 1024 * 1024) {
        text += ",0";
    }
    return text + "]";
}

// A format line that names the FIFO as the reason for refusing the file.
const Expected_line not_regular{format_line, " is not a regular file but a FIFO"};

// A file at the path, with the mode and the owner.
std::function<void(const std::string&)> write_full(mode_t mode, uid_t owner) {
    return [mode, owner](const std::string& path) {
        test_support::WriteFile(path, full);
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
        ASSERT_EQ(chown(path.c_str(), owner, owner), 0);
    };
}

// Creates a symbolic link at the given path that points to the target.
std::function<void(const std::string&)> link_to(const std::string& target) {
    return [target](const std::string& path) { ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path; };
}
// The message expected in a format line when the first JSON value does not end within the bytes
// read.
const std::string beyond_bound = "(only the first 65536 bytes of the file are read)";

// In this table, a refused given file falls back to /etc just as a missing one does. A link to a
// regular file is followed and read, while a dangling link counts as missing. A valid first value
// ends the read, so text beyond the bound after it is not an error.
const Special_case special_cases[] = {
    {"given FIFO, fallback valid", make_fifo, write_etc, {not_regular}, etc_settings},
    {"given missing, fallback FIFO", nullptr, make_fifo, {location_line, not_regular}, built_in},
    {"a first value beyond the bound",
     [](const std::string& path) { test_support::WriteFile(path, large_array()); },
     write_etc,
     {format_line},
     etc_settings},
    // Only a file that no other user could have written is taken.
    {"given file of another user, fallback valid",
     write_full(0644, 65534),
     write_etc,
     {{format_line, " belongs to another user (uid 65534)"}},
     etc_settings},
    {"given file that its group may write, fallback valid",
     write_full(0664, 0),
     write_etc,
     {{format_line, " is writable by other users (mode 0664)"}},
     etc_settings},
    {"given file that others may write, no fallback",
     write_full(0666, 0),
     nullptr,
     {{format_line, " is writable by other users (mode 0666)"}, location_line},
     built_in},
    {"given missing, fallback of another user",
     nullptr,
     write_full(0644, 65534),
     {location_line, {format_line, " belongs to another user (uid 65534)"}},
     built_in},
    {"given directory, fallback valid",
     [](const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0755), 0); },
     write_etc,
     {{format_line, " is not a regular file but a directory"}},
     etc_settings},
    {"given link to the zero device, fallback valid",
     link_to("/dev/zero"),
     write_etc,
     {{format_line, " is not a regular file but a character device"}},
     etc_settings},
    {"given dangling link, fallback valid",
     link_to("/nonexistent/vantrel.json"),
     write_etc,
     {location_line},
     etc_settings},
    {"given link to a valid file",
     [](const std::string& path) {
         // The target gets mode 0644 and owner 0, so the only thing tested is reading through the
         // link.
         write_full(0644, 0)(path + ".target");
         link_to(path + ".target")(path);
     },
     nullptr,
     {},
     full_settings},
    {"a small value followed by more text than the bound",
     [](const std::string& path) { test_support::WriteFile(path, full + large_array()); },
     nullptr,
     {},
     full_settings},
};

class ConfigFileSpecial : public ::testing::TestWithParam<Special_case> {};

TEST_P(ConfigFileSpecial, IsRefusedAtOnceOrReadWithinTheBound) {
    const Special_case& c = GetParam();
    enter_private_etc_once();
    test_support::TempDir dir("config");
    const std::string given = dir.File("given.json");
    if (c.make_given) {
        c.make_given(given);
    }
    // The fallback is cleared first so that a file left by an earlier case does not stand in for a
    // case that makes none.
    remove_fallback();
    if (c.make_fallback) {
        c.make_fallback(vantrel::fallback_config_path);
    }

    // The child reads the configuration and prints the settings as its final line. The 20-second
    // limit turns a read that blocks, such as on a FIFO, into a failed case.
    const test_support::ChildResult result = test_support::RunInChild(
        [&given] {
            vantrel::Vantrel_daemon daemon;
            daemon.read_config(given);
            std::cout << "settings: " << daemon.time_base_resource << " " << daemon.enable_write_to_flash_file_system
                      << " " << int(daemon.daemon_log_level) << std::endl;
        },
        std::chrono::seconds(20));
    // Output is checked only after a clean exit, since a killed or failed child's output is
    // incomplete.
    ASSERT_TRUE(result.ExitedWith(0)) << result.status << "\n" << result.output;

    std::vector<std::string> lines;
    std::istringstream in(result.output);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    // The +1 accounts for the settings line that always comes last.
    ASSERT_EQ(lines.size(), c.lines.size() + 1) << result.output;
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
        EXPECT_EQ(lines[i].rfind(c.lines[i].begins, 0), 0u) << lines[i];
        EXPECT_NE(lines[i].find(c.lines[i].holds), std::string::npos) << lines[i];
    }
    // Only this case checks that the bound is mentioned in its single format line.
    if (std::string(c.name) == "a first value beyond the bound") {
        EXPECT_NE(lines[0].find(beyond_bound), std::string::npos) << lines[0];
    }
    // The expected line is built with the same stream formatting the child used, so the bool
    // prints as 0 or 1 on both sides.
    std::ostringstream settings;
    settings << "settings: " << c.settings.time_base_resource << " " << c.settings.enable_write_to_flash_file_system
             << " " << c.settings.daemon_log_level;
    EXPECT_EQ(lines.back(), settings.str());
}

std::string special_case_name(const ::testing::TestParamInfo<Special_case>& info) {
    return identifier(info.param.name);
}

INSTANTIATE_TEST_SUITE_P(Cases, ConfigFileSpecial, ::testing::ValuesIn(special_cases), special_case_name);

// A file that opens but holds no JSON text (a directory) is a format
// problem; a failed read leaves the document of the last good one.
TEST(ConfigFileLoad, KeepsTheDocumentOfTheLastSuccessfulRead) {
    // This test calls Config_file directly, without the daemon's fallback logic.
    test_support::TempDir dir("config");
    vantrel::Config_file config;
    config.path = dir.File("a.json");
    test_support::WriteFile(config.path, R"({"daemonLogLevel": "kWarn"})");
    // "kWarn" gives level 3.
    ASSERT_TRUE(config.load());
    EXPECT_EQ(vantrel::get_daemon_log_level(config), 3);
    // The path now names the temporary directory itself.
    config.path = dir.path();
    std::vector<std::string> lines;
    {
        test_support::StreamCapture output(std::cout);
        EXPECT_FALSE(config.load());
        lines = output.Lines();
    }
    // The directory yields exactly one line, a format line rather than a location line.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind(format_line, 0), 0u) << lines[0];
    // The level still comes from the document that loaded successfully before the failed read.
    EXPECT_EQ(vantrel::get_daemon_log_level(config), 3);
}

}  // namespace
