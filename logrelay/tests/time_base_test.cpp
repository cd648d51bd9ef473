// Time base: state machines, dlt_uptime and the time-base records that
// accompany finished client records.  Whatever initialises libdlt
// (connect_time_base, registrations) runs in a forked child against a
// private dlt-daemon.
#include "logrelay/time_base.h"

#include <dlt_ext/dlt_ext.h>

#include "test_support/dlt_daemon.h"
#include "test_support/temp_dir.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

using namespace std::chrono_literals;
using test_support::Record;
using vantrel::time_base;
using vantrel::Time_base_kind;

// Private ara::time state directory and a clean time base for every test.
class TimeBase : public ::testing::Test {
protected:
    // Points the state directory at this test's private temp dir before clearing the global time
    // base, so every resource lookup reads only files this test writes.
    void SetUp() override {
        setenv("ARA_TIME_DIR", m_dir.c_str(), 1);
        reset();
    }
    // Clears the global state again after each test, so a callback or machine state set here does
    // not carry over to the next test in the same process.
    void TearDown() override {
        reset();
        unsetenv("ARA_TIME_DIR");
    }
    // Returns every field of the global time_base to its starting value: both machines at state 0,
    // both flags false, no kind and no resource. It also removes the timestamp callback, so
    // dlt_uptime reads the monotonic clock again.
    static void reset() {
        time_base.type_logged = false;
        time_base.skip_next_update = false;
        time_base.kind = Time_base_kind::none;
        time_base.status_1 = false;
        time_base.status_0 = false;
        time_base.sync_state = 0;
        time_base.status_0_state = 0;
        time_base.resource.reset();
        dlt_set_time_stamp_callback(nullptr);
    }
    // Replaces the whole state file of the given instance. The callback under test reads it on its
    // next call, so a test can change flags or time between calls.
    void write_state(const std::string& instance, const std::string& content) {
        std::ofstream(m_dir + "/" + instance, std::ios::trunc) << content;
    }
    // Attaches a found resource without touching libdlt.
    void attach(Time_base_kind kind) {
        // Any kind other than synchronized, including none, maps to the pure_local instance.
        const char* instance = kind == Time_base_kind::synchronized ? "synchronized" : "pure_local";
        time_base.kind = kind;
        // Installs the found resource straight into the global time_base, without going through
        // setup_time_base or any libdlt registration in the test process.
        time_base.resource = std::make_unique<ara::time::SlaveTimeBaseResourceProxy>(
            ara::time::SlaveTimeBaseResourceProxy::FindResource(ara::time::InstanceIdentifier(instance)));
    }
    // Declared before m_dir so it is constructed first: members initialise in declaration order,
    // and m_dir reads this directory's path.
    const test_support::TempDir m_temp{"time_base_test"};
    const std::string m_dir{m_temp.path()};
};

TEST_F(TimeBase, SyncStateMachineFollowsItsTable) {
    struct Case {
        std::uint8_t state;
        bool flag;
        std::uint8_t next;
    };
    // Each row is one step of the first machine: from state, with the first flag equal to flag, it
    // must move to next. A true flag always leads to 3 or 4 and a false one to 1 or 2; for example
    // 2,false stays at 2 and 3,false falls back to 1.
    const Case cases[] = {
        {0, false, 1}, {0, true, 4},  {1, false, 2}, {1, true, 3},  {2, false, 2},
        {2, true, 3},  {3, false, 1}, {3, true, 4},  {4, false, 1}, {4, true, 4},
    };
    for (const Case& c : cases) {
        time_base.sync_state = c.state;
        time_base.status_1 = c.flag;
        vantrel::update_sync_state();
        EXPECT_EQ(time_base.sync_state, c.next) << int(c.state) << " " << c.flag;
    }
}

TEST_F(TimeBase, Status0StateMachineFollowsItsTable) {
    struct Case {
        std::uint8_t state;
        bool flag;
        std::uint8_t next;
    };
    // Same table form for the second machine, whose states are 0 and 5 to 8. A true flag always
    // leads to 7 or 8 and a false one to 5 or 6.
    const Case cases[] = {
        {0, false, 6}, {0, true, 7},  {5, false, 6}, {5, true, 7},  {6, false, 6},
        {6, true, 7},  {7, false, 5}, {7, true, 8},  {8, false, 5}, {8, true, 8},
    };
    for (const Case& c : cases) {
        time_base.status_0_state = c.state;
        time_base.status_0 = c.flag;
        vantrel::update_status_0_state();
        EXPECT_EQ(time_base.status_0_state, c.next) << int(c.state) << " " << c.flag;
    }
}

// The second machine runs only for a synchronized slave whose first flag is
// (now) true.
TEST_F(TimeBase, SecondMachineRunsOnlyWhileTheFirstFlagHolds) {
    struct Case {
        Time_base_kind kind;
        std::uint8_t sync_state;
        bool status_1;
        std::uint8_t sync_next;
        std::uint8_t status_0_next;
    };
    // status_0 is forced true and status_0_state to 0, so a second-machine result of 7 shows it
    // ran (0,true→7) and 0 shows it did not. The first machine advances for every kind: pure_local
    // from 0 with a true flag still reaches 4 while the second machine stays at 0.
    const Case cases[] = {
        {Time_base_kind::synchronized, 0, true, 4, 7},  {Time_base_kind::synchronized, 2, true, 3, 7},
        {Time_base_kind::synchronized, 4, false, 1, 0}, {Time_base_kind::synchronized, 0, false, 1, 0},
        {Time_base_kind::pure_local, 0, true, 4, 0},    {Time_base_kind::none, 0, true, 4, 0},
    };
    for (const Case& c : cases) {
        time_base.kind = c.kind;
        time_base.sync_state = c.sync_state;
        time_base.status_1 = c.status_1;
        time_base.status_0 = true;
        time_base.status_0_state = 0;
        vantrel::update_time_base_state();
        EXPECT_EQ(time_base.sync_state, c.sync_next) << int(c.kind) << " " << int(c.sync_state);
        EXPECT_EQ(time_base.status_0_state, c.status_0_next) << int(c.kind) << " " << int(c.sync_state);
    }
}

TEST_F(TimeBase, UptimeFromClockUsesTenthsOfMillisecondsAndWraps) {
    struct Case {
        time_t seconds;
        long nanoseconds;
        std::uint32_t expected;
    };
    // One unit is 100000 ns. 12 s and 345670000 ns give 12*10000 + 3456 = 123456, and 99999 ns
    // truncates to 0. 429496.7295 s is 4294967295 units, the largest 32-bit value; one unit more
    // wraps to 0, and 500000 s (5000000000 units) keeps only its low 32 bits.
    const Case cases[] = {
        {12, 345670000, 123456},
        {0, 99999, 0},
        {0, 100000, 1},
        {429496, 729599999, 0xffffffffu},  // last value before the wrap
        {429496, 729600000, 0},            // 2^32 units
        {500000, 0, static_cast<std::uint32_t>(5000000000ULL & 0xffffffffULL)},
    };
    for (const Case& c : cases) {
        timespec clock{};
        clock.tv_sec = c.seconds;
        clock.tv_nsec = c.nanoseconds;
        EXPECT_EQ(vantrel::uptime_from_clock(clock), c.expected) << c.seconds << "." << c.nanoseconds;
    }
}

TEST_F(TimeBase, UptimeCountsTheMonotonicClockWithoutCallback) {
    timespec before{};
    timespec after{};
    clock_gettime(CLOCK_MONOTONIC, &before);
    // Read between two clock samples, so without a callback the result must lie within their
    // converted values.
    const std::uint32_t uptime = dlt_uptime();
    clock_gettime(CLOCK_MONOTONIC, &after);
    EXPECT_GE(uptime, vantrel::uptime_from_clock(before));
    EXPECT_LE(uptime, vantrel::uptime_from_clock(after));
}

// Global so that a plain function pointer can return whatever a test stores here; a forked client
// sets its own copy.
std::int64_t callback_value = 0;
std::int64_t fixed_callback() { return callback_value; }

TEST_F(TimeBase, UptimeReturnsLow32BitsOfTheCallback) {
    // The 64-bit callback value is cut to its low 32 bits: 2^32 + 5 gives 5, -1 gives all ones,
    // and INT64_MAX also has all of its low 32 bits set.
    const std::pair<std::int64_t, std::uint32_t> cases[] = {
        {5, 5},
        {(std::int64_t{1} << 32) + 5, 5},
        {-1, 0xffffffffu},
        {-2, 0xfffffffeu},
        {std::int64_t{0x7fffffffffffffff}, 0xffffffffu},
    };
    dlt_set_time_stamp_callback(&fixed_callback);
    for (const auto& [value, expected] : cases) {
        callback_value = value;
        EXPECT_EQ(dlt_uptime(), expected) << value;
    }
    // An empty callback restores the clock.
    dlt_set_time_stamp_callback(nullptr);
    // With the callback gone, dlt_uptime reads the monotonic clock, so the stored 5 no longer
    // appears unless the clock happens to be at exactly 5 units.
    callback_value = 5;
    EXPECT_NE(dlt_uptime(), 5u);
}

// libdlt can only reach the daemon's definitions through the executable's
// dynamic symbol table.
TEST_F(TimeBase, TimestampSymbolsAreExportedByTheExecutable) {
    // RTLD_DEFAULT resolves to the first global definition. Equal addresses show that the
    // executable's own functions are the ones a shared library binding these names would reach.
    EXPECT_EQ(dlsym(RTLD_DEFAULT, "dlt_uptime"), reinterpret_cast<void*>(&dlt_uptime));
    EXPECT_EQ(dlsym(RTLD_DEFAULT, "dlt_set_time_stamp_callback"),
              reinterpret_cast<void*>(&dlt_set_time_stamp_callback));
}

TEST_F(TimeBase, CallbacksDivideNanosecondsTowardZero) {
    struct Case {
        Time_base_kind kind;
        const char* instance;
        std::int64_t (*callback)();
        std::int64_t time_ns;
        std::int64_t expected;
    };
    // Callbacks return whole int64 units of 100000 ns, truncated toward zero. 1234567890 ns gives
    // 12345, -250000 gives -2 (not -3), and ±99999 give 0. 429496729600000 + 700000 ns gives
    // 4294967303, above 32 bits, because the callback itself does not wrap.
    const Case cases[] = {
        {Time_base_kind::synchronized, "synchronized", &vantrel::vantrel_get_time_ss, 1234567890, 12345},
        {Time_base_kind::synchronized, "synchronized", &vantrel::vantrel_get_time_ss, -250000, -2},
        {Time_base_kind::pure_local, "pure_local", &vantrel::vantrel_get_time_ps, 99999, 0},
        {Time_base_kind::pure_local, "pure_local", &vantrel::vantrel_get_time_ps, -99999, 0},
        {Time_base_kind::pure_local, "pure_local", &vantrel::vantrel_get_time_ps, 429496729600000 + 700000, 4294967303},
    };
    for (const Case& c : cases) {
        // Each row writes its state before attaching, so the resource starts with that row's time;
        // flags=0 leaves both flags false.
        write_state(c.instance, "flags=0 time_ns=" + std::to_string(c.time_ns));
        attach(c.kind);
        EXPECT_EQ(c.callback(), c.expected) << c.time_ns;
    }
    // Through dlt_uptime: the negative time wraps after the division.
    write_state("synchronized", "time_ns=-250000");
    attach(Time_base_kind::synchronized);
    dlt_set_time_stamp_callback(&vantrel::vantrel_get_time_ss);
    // -250000 ns first divides to -2 units, and only then does dlt_uptime cut it to 32 bits,
    // giving 0xfffffffe.
    EXPECT_EQ(dlt_uptime(), 0xfffffffeu);
}

TEST_F(TimeBase, CallbacksReadTheirFlagsAndHonourTheSkip) {
    // flags=3 sets both flags, so one call advances both machines from 0: the first to 4, then,
    // because the first flag is now true, the second to 7.
    write_state("synchronized", "flags=3 time_ns=0");
    attach(Time_base_kind::synchronized);
    vantrel::vantrel_get_time_ss();
    EXPECT_TRUE(time_base.status_1);
    EXPECT_TRUE(time_base.status_0);
    EXPECT_EQ(time_base.sync_state, 4);
    EXPECT_EQ(time_base.status_0_state, 7);

    // A request after a time-base record only clears the skip.
    write_state("synchronized", "flags=0 time_ns=0");
    // With the skip set, the next call clears it and leaves flags and states untouched, even
    // though the file now says flags=0. Only the call after that reads the zero flags and moves
    // the first machine from 4 to 1.
    time_base.skip_next_update = true;
    vantrel::vantrel_get_time_ss();
    EXPECT_FALSE(time_base.skip_next_update);
    EXPECT_TRUE(time_base.status_1);
    EXPECT_EQ(time_base.sync_state, 4);
    vantrel::vantrel_get_time_ss();
    EXPECT_FALSE(time_base.status_1);
    EXPECT_EQ(time_base.sync_state, 1);
    EXPECT_EQ(time_base.status_0_state, 7);  // first flag false: second machine holds

    // The pure-local callback reads only the first flag.
    reset();
    write_state("pure_local", "flags=2 time_ns=0");
    attach(Time_base_kind::pure_local);
    // The file is rewritten to flags=3 after status_0 is cleared. status_0 is still false after
    // the call, which shows the pure-local callback does not update it, and the second machine
    // stays at 0.
    time_base.status_0 = false;
    write_state("pure_local", "flags=3 time_ns=0");
    vantrel::vantrel_get_time_ps();
    EXPECT_TRUE(time_base.status_1);
    EXPECT_FALSE(time_base.status_0);
    EXPECT_EQ(time_base.sync_state, 4);
    EXPECT_EQ(time_base.status_0_state, 0);
}

TEST_F(TimeBase, FailingTimeBaseMakesTheCallbackReturnZero) {
    struct Case {
        Time_base_kind kind;
        const char* instance;
        std::int64_t (*callback)();
        const char* text;
    };
    const Case cases[] = {
        {Time_base_kind::synchronized, "synchronized", &vantrel::vantrel_get_time_ss,
         "Caught unexpected exception in vantrel_get_time_ss().\n"},
        {Time_base_kind::pure_local, "pure_local", &vantrel::vantrel_get_time_ps,
         "Caught unexpected exception in vantrel_get_time_ps().\n"},
    };
    for (const Case& c : cases) {
        // A valid time is written first so that attach finds the resource. The file is then
        // switched to fail=1, so the next read inside the callback fails.
        write_state(c.instance, "time_ns=777777");
        attach(c.kind);
        write_state(c.instance, "fail=1");
        ::testing::internal::CaptureStderr();
        // The failure is caught inside the callback: it prints exactly the line given in the case
        // to stderr and returns 0.
        EXPECT_EQ(c.callback(), 0);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.text);
        // Without a resource at all (never connected) it fails the same way.
        time_base.resource.reset();
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(c.callback(), 0);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.text);
    }
}

// --- Against a real dlt-daemon -------------------------------------------

// Steps a child runs: "F" finishes a client record (at level warn) as the
// finish handler does, "R" is a timestamp request of the library,
// "S<flags>" rewrites the status flags of the resource.
int run_steps(const std::string& resource, const std::string& instance, const std::string& dir,
              DltLogLevelType context_level, const std::vector<std::string>& steps) {
    // Runs in the forked child. It registers an app and a context whose level decides which
    // records libdlt lets through, then passes the resource name to setup_time_base before any
    // step runs.
    DltContext context{};
    dlt_register_app("TBAS", "time base test");
    dlt_register_context_ll_ts(&context, "TBC", "time base", context_level, DLT_TRACE_STATUS_OFF);
    vantrel::setup_time_base(resource);
    int finished = 0;
    for (const std::string& step : steps) {
        if (step == "F") {
            DltContextData record{};
            // Each client record carries its own timestamp 777 at warn level. A pending type
            // record is handled before the finish and the sync-state record after it, which fixes
            // their order around the client text in the expected lists.
            dlt_user_log_write_start_tmsp(&context, &record, DLT_LOG_WARN, 777);
            const std::string text = "client" + std::to_string(++finished);
            dlt_user_log_write_string(&record, text.c_str());
            if (!vantrel::is_time_base_type_logged()) {
                vantrel::log_time_base_type(record);
            }
            dlt_user_log_write_finish(&record);
            vantrel::log_time_base_sync_state(record);
        } else if (step == "R") {
            dlt_uptime();
        } else if (step[0] == 'S') {
            // time_ns stays at 123450000, which is 1234 units, so every time-base record the
            // daemon receives carries timestamp 1234.
            std::ofstream(dir + "/" + instance, std::ios::trunc) << "time_ns=123450000 flags=" << step.substr(1);
        }
    }
    // Exit status 3 means the type was never marked as logged. Every case expects 0, including
    // cases where no type record reaches the daemon.
    const bool logged = vantrel::is_time_base_type_logged();
    dlt_unregister_context(&context);
    dlt_unregister_app();
    return logged ? 0 : 3;
}

// Turns the daemon's records of context TBC into comparable strings. Client records appear by
// their text, records whose second argument is a one-byte signed int appear as name=value, and
// anything else appears as ?name, so an unexpected record still fails the comparison.
std::vector<std::string> describe(const std::vector<Record>& records) {
    std::vector<std::string> out;
    for (const auto& record : records) {
        if (record.context_id != "TBC") {
            continue;
        }
        const std::string name = record.FirstString();
        if (name.rfind("client", 0) == 0) {
            out.push_back(name);
        } else if (record.arguments.size() == 2 && record.arguments[1].kind == test_support::Argument::Kind::sint &&
                   record.arguments[1].width == 1) {
            out.push_back(name + "=" + std::to_string(record.arguments[1].sint));
        } else {
            out.push_back("?" + name);
        }
    }
    return out;
}

// Steps of a child against a private daemon and the records that the daemon
// receives from the context "TBC" (client records by their text, time-base
// records as name=value).
struct Records_case {
    // Also used as the gtest case name, through PrintTo and the instantiation's name generator.
    const char* name;  // test name suffix
    const char* resource;
    const char* instance;  // state file written before the child starts; empty: none
    std::vector<std::string> steps;
    std::vector<std::string> expected;
    DltLogLevelType context_level = DLT_LOG_INFO;
};
// The NoTimeBaseConfigured and ResourceNotPresent cases expect only client records, with no type
// or sync-state record among them.
const Records_case records_cases[] = {
    {"SynchronizedFirstFlagFalseAtTheFirstRequest",
     "SynchronizedSlaveTimeBase",
     "synchronized",
     {"S0", "F", "R", "F", "R", "R", "F", "S2", "R", "F", "R", "F"},
     {"time_base_type=0", "client1", "client2", "time_base_sync_state=1", "client3", "client4",
      "time_base_sync_state=0", "client5"}},
    {"SynchronizedBothFlagsTrueAtTheFirstRequest",
     "SynchronizedSlaveTimeBase",
     "synchronized",
     {"S3", "R", "F", "R", "F", "S2", "R", "F"},
     {"time_base_type=0", "client1", "time_base_sync_state=2", "client2", "client3", "time_base_sync_state=3"}},
    {"PureLocal",
     "PureLocalTimeBase",
     "pure_local",
     {"S0", "R", "F", "S3", "R", "F", "S1", "R", "F"},
     {"time_base_type=1", "client1", "time_base_sync_state=1", "client2", "time_base_sync_state=0", "client3",
      "time_base_sync_state=1"}},
    {"NoTimeBaseConfigured", "Other", "synchronized", {"S0", "R", "F", "R", "F"}, {"client1", "client2"}},
    {"ResourceNotPresent", "SynchronizedSlaveTimeBase", "", {"R", "F", "R", "F"}, {"client1", "client2"}},
    // The context lets the client's records through but filters the
    // info-level time-base records: those are dropped, nothing else.
    {"ContextLevelBelowInfo",
     "SynchronizedSlaveTimeBase",
     "synchronized",
     {"S0", "F", "R", "F", "S2", "R", "F"},
     {"client1", "client2", "client3"},
     DLT_LOG_WARN},
};

// Lets gtest print a case by its name rather than dumping the struct's bytes.
void PrintTo(const Records_case& c, std::ostream* out) { *out << c.name; }

// One case per private daemon, so that the cases run side by side.
class TimeBaseRecords : public TimeBase, public ::testing::WithParamInterface<Records_case> {};

TEST_P(TimeBaseRecords, FollowFinishedClientRecords) {
    const Records_case& c = GetParam();
    test_support::DltDaemon daemon;
    // An empty instance writes no state file, so the configured resource is absent (the
    // ResourceNotPresent case).
    if (*c.instance != '\0') {
        write_state(c.instance, "time_ns=123450000 flags=0");
    }
    const std::string resource = c.resource;
    const std::string instance = c.instance;
    const std::string dir = m_dir;
    const std::vector<std::string> steps = c.steps;
    const DltLogLevelType context_level = c.context_level;
    auto child = daemon.StartClient([&] { return run_steps(resource, instance, dir, context_level, steps); });
    const std::string last = c.expected.back();
    std::vector<Record> records;
    // Waits up to 5 s until the last described record equals the case's last expected entry and at
    // least as many entries have arrived. An extra or reordered record still fails the exact
    // comparison below.
    daemon.WaitFor(
        [&](const auto& all) {
            const auto seen = describe(all);
            return !seen.empty() && seen.back() == last && seen.size() >= c.expected.size();
        },
        5s, &records);
    // 0 means the child ran every step and ended with the type marked as logged.
    EXPECT_EQ(child.Finish(), test_support::ExitedWith(0));
    EXPECT_EQ(describe(records), c.expected);
    for (const auto& record : records) {
        if (record.context_id != "TBC") {
            continue;
        }
        if (record.FirstString().rfind("client", 0) == 0) {
            EXPECT_EQ(record.timestamp, 777u);  // the client's own timestamp
        } else {
            EXPECT_EQ(record.timestamp, 1234u);  // the time base's: 123450000 ns
            // Time-base records are sent at info level whatever the client record's level was,
            // which is why a warn-level context drops them.
            EXPECT_EQ(record.message_info, DLT_LOG_INFO);
        }
    }
}

// Names each instantiated test after its case's name field.
INSTANTIATE_TEST_SUITE_P(Cases, TimeBaseRecords, ::testing::ValuesIn(records_cases),
                         [](const auto& test) { return std::string(test.param.name); });

// With no time base, libdlt's own timestamps come from the monotonic clock
// through the executable's dlt_uptime; with a callback, from the callback.
TEST_F(TimeBase, LibdltTimestampsComeFromTheDaemonsUptime) {
    test_support::DltDaemon daemon;
    // Taken before the client starts: it may log before this thread runs again.
    timespec before{};
    clock_gettime(CLOCK_MONOTONIC, &before);
    auto child = daemon.StartClient([] {
        DltContext context{};
        dlt_register_app("UPT", "uptime");
        dlt_register_context(&context, "UPT", "uptime");
        dlt_with_timestamp(1);
        // 2^32 + 4242 should give a record timestamp of 4242, which shows that libdlt keeps only
        // the low 32 bits of the callback's value.
        callback_value = (std::int64_t{1} << 32) + 4242;
        dlt_set_time_stamp_callback(&fixed_callback);
        DLT_LOG(context, DLT_LOG_INFO, DLT_STRING("from callback"));
        // With the callback cleared, the second record's timestamp comes from the monotonic clock
        // again.
        dlt_set_time_stamp_callback(nullptr);
        DLT_LOG(context, DLT_LOG_INFO, DLT_STRING("from clock"));
        dlt_unregister_context(&context);
        dlt_unregister_app();
        return 0;
    });
    std::vector<Record> records;
    daemon.WaitFor(
        [](const auto& all) {
            for (const auto& record : all) {
                if (record.FirstString() == "from clock") {
                    return true;
                }
            }
            return false;
        },
        5s, &records);
    timespec after{};
    // Sampled after the records arrived, so the clock record's timestamp, in uptime units, must
    // lie between the two samples.
    clock_gettime(CLOCK_MONOTONIC, &after);
    EXPECT_EQ(child.Finish(), test_support::ExitedWith(0));
    int seen = 0;
    for (const auto& record : records) {
        if (record.FirstString() == "from callback") {
            EXPECT_EQ(record.timestamp, 4242u);
            ++seen;
        } else if (record.FirstString() == "from clock") {
            EXPECT_GE(record.timestamp, vantrel::uptime_from_clock(before));
            EXPECT_LE(record.timestamp, vantrel::uptime_from_clock(after));
            ++seen;
        }
    }
    // Exactly two matching records in total, one from the callback and one from the clock.
    EXPECT_EQ(seen, 2);
}

}  // namespace
