// The extra DLT entry points against a real dlt-daemon.  Every libdlt user
// runs in a forked child: this process must never initialise the library.
#include "dlt_ext/dlt_ext.h"

#include "test_support/dlt_daemon.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace {

using namespace std::chrono_literals;
using test_support::Record;

// Returns the first record whose context id and first string argument both match, or nullptr when
// none does; the pointer points into `records`, so it is only usable while that vector stays
// unchanged.
const Record* find_record(const std::vector<Record>& records, const std::string& context, const std::string& text) {
    for (const auto& record : records) {
        if (record.context_id == context && record.FirstString() == text) {
            return &record;
        }
    }
    return nullptr;
}

TEST(DltExtStartTmsp, RecordCarriesTheClientTimestamp) {
    // Both ends of the uint32 range are included, so a stamp of 0 and the largest one must each
    // come back exactly.
    const std::uint32_t stamps[] = {0u, 1u, 123456u, 0xffffffffu};
    test_support::DltDaemon daemon;
    auto client = daemon.StartClient([&] {
        DltContext context{};
        dlt_register_app("TMSP", "start with timestamp");
        dlt_register_context_ll_ts(&context, "TMSP", "timestamps", DLT_LOG_INFO, DLT_TRACE_STATUS_OFF);
        int index = 0;
        for (std::uint32_t stamp : stamps) {
            DltContextData data{};
            // dlt_user_log_write_start_tmsp returns DLT_RETURN_TRUE only when the level passes the
            // context's filter. The exit codes 10+index, 20+index and 30+index tell the parent
            // which stamp failed at which step.
            if (dlt_user_log_write_start_tmsp(&context, &data, DLT_LOG_WARN, stamp) != DLT_RETURN_TRUE) {
                return 10 + index;
            }
            if (data.handle != &context) {
                return 20 + index;
            }
            dlt_user_log_write_string(&data, ("stamp" + std::to_string(index)).c_str());
            dlt_user_log_write_uint32(&data, stamp);
            // A positive size shows that the string and the uint32 were written into the record's
            // buffer.
            if (data.size <= 0) {
                return 30 + index;
            }
            dlt_user_log_write_finish(&data);
            ++index;
        }
        // A level the context filters out: no record, nothing to finish.
        DltContextData filtered{};
        // DEBUG is below the context's INFO threshold, so the start returns DLT_RETURN_OK rather
        // than TRUE. start_tmsp then leaves the timestamp fields alone, which the next check
        // confirms.
        if (dlt_user_log_write_start_tmsp(&context, &filtered, DLT_LOG_DEBUG, 99) != DLT_RETURN_OK) {
            return 40;
        }
        if (filtered.use_timestamp == DLT_USER_TIMESTAMP || filtered.buffer != nullptr) {
            return 41;
        }
        dlt_unregister_context(&context);
        dlt_unregister_app();
        return 0;
    });
    std::vector<Record> records;
    // Waits for the last record the child sends. `records` receives everything collected so far,
    // for the checks below.
    const bool arrived =
        daemon.WaitFor([](const auto& all) { return find_record(all, "TMSP", "stamp3") != nullptr; }, 5s, &records);
    // The child's exit code is checked first, so a failure inside the child is reported before a
    // missing record.
    ASSERT_EQ(client.Finish(), test_support::ExitedWith(0));
    ASSERT_TRUE(arrived);
    for (int i = 0; i < 4; ++i) {
        const Record* record = find_record(records, "TMSP", "stamp" + std::to_string(i));
        ASSERT_NE(record, nullptr) << i;
        EXPECT_EQ(record->app_id, "TMSP");
        EXPECT_TRUE(record->has_timestamp);
        // The header timestamp must equal the stamp, and argument 1 carries the same stamp as
        // payload, so each record is matched to the value the child passed for it.
        EXPECT_EQ(record->timestamp, stamps[i]) << i;
        // The record keeps the level given to the start, DLT_LOG_WARN, not the context's default.
        EXPECT_EQ(record->message_info, DLT_LOG_WARN);
        ASSERT_EQ(record->arguments.size(), 2u);
        EXPECT_EQ(record->arguments[1].uint, stamps[i]);
    }
}

TEST(DltExtFinishWithMessageType, SendsRecordAndRejectsUnknownTypes) {
    test_support::DltDaemon daemon;
    auto client = daemon.StartClient([] {
        DltContext context{};
        dlt_register_app("FMT", "finish with type");
        dlt_register_context(&context, "FMT", "finish");
        struct Case {
            int type;
            DltReturnValue expected;
            const char* text;
        };
        // Types from DLT_TYPE_LOG to DLT_TYPE_CONTROL are accepted. -1 and 4 fall outside that
        // range and must come back as WRONG_PARAMETER.
        const Case cases[] = {
            {DLT_TYPE_LOG, DLT_RETURN_OK, "as log"},
            {DLT_TYPE_APP_TRACE, DLT_RETURN_OK, "as trace"},
            {-1, DLT_RETURN_WRONG_PARAMETER, "negative"},
            {4, DLT_RETURN_WRONG_PARAMETER, "too large"},
        };
        int index = 0;
        for (const Case& c : cases) {
            DltContextData data{};
            dlt_user_log_write_start(&context, &data, DLT_LOG_INFO);
            dlt_user_log_write_string(&data, c.text);
            data.trace_status = DLT_TRACE_STATE;
            if (dlt_user_log_write_finish_wMsgType(&data, c.type) != c.expected) {
                return 10 + index;
            }
            // Whether the type was accepted or rejected, the record's buffer must be null
            // afterwards.
            if (data.buffer != nullptr) {
                return 20 + index;  // the record's buffer must be released either way
            }
            ++index;
        }
        // A null record is rejected at once, before the type is looked at.
        if (dlt_user_log_write_finish_wMsgType(nullptr, DLT_TYPE_LOG) != DLT_RETURN_WRONG_PARAMETER) {
            return 30;
        }
        dlt_unregister_context(&context);
        dlt_unregister_app();
        return 0;
    });
    std::vector<Record> records;
    const bool arrived = daemon.WaitFor(
        [](const auto& all) {
            return find_record(all, "FMT", "as log") != nullptr && find_record(all, "FMT", "as trace") != nullptr;
        },
        5s, &records);
    ASSERT_EQ(client.Finish(), test_support::ExitedWith(0));
    ASSERT_TRUE(arrived);
    // Rejected records are never sent, so the daemon must not have them.
    EXPECT_EQ(find_record(records, "FMT", "negative"), nullptr);
    EXPECT_EQ(find_record(records, "FMT", "too large"), nullptr);
    const Record* trace = find_record(records, "FMT", "as trace");
    ASSERT_NE(trace, nullptr);
    // The record finished as DLT_TYPE_APP_TRACE still arrives with exactly its one string
    // argument.
    EXPECT_EQ(trace->arguments.size(), 1u);
}

// The parent records the flash setting without touching libdlt, so a child
// forked afterwards still logs, and it inherits the setting.
TEST(DltExtWriteToFlash, SettingReachesForkedChildrenAndLeavesLibdltUntouched) {
    test_support::DltDaemon daemon;
    // Out-of-range values (2 here, -1 below) are refused and leave the flag as it was: 0 before
    // the valid call, 1 after it.
    EXPECT_EQ(dlt_enable_write_to_flash_file_system(2), DLT_RETURN_WRONG_PARAMETER);
    EXPECT_EQ(dlt_ext_write_to_flash_file_system_enabled(), 0);
    ASSERT_EQ(dlt_enable_write_to_flash_file_system(1), DLT_RETURN_OK);
    EXPECT_EQ(dlt_enable_write_to_flash_file_system(-1), DLT_RETURN_WRONG_PARAMETER);
    EXPECT_EQ(dlt_ext_write_to_flash_file_system_enabled(), 1);

    auto client = daemon.StartClient([] {
        // The child sees the parent's 1 because fork copies the process memory, including the
        // atomic flag.
        if (dlt_ext_write_to_flash_file_system_enabled() != 1) {
            return 2;
        }
        DltContext context{};
        dlt_register_app("FLSH", "flash");
        dlt_register_context(&context, "FLSH", "flash");
        DLT_LOG(context, DLT_LOG_INFO, DLT_STRING("after flash setting"));
        dlt_unregister_context(&context);
        dlt_unregister_app();
        return 0;
    });
    EXPECT_TRUE(daemon.WaitFor([](const auto& all) { return find_record(all, "FLSH", "after flash setting"); }, 5s));
    EXPECT_EQ(client.Finish(), test_support::ExitedWith(0));
    // The flag is reset to 0 so later tests in this process start from the default.
    ASSERT_EQ(dlt_enable_write_to_flash_file_system(0), DLT_RETURN_OK);
    EXPECT_EQ(dlt_ext_write_to_flash_file_system_enabled(), 0);
}

TEST(DltExtMutex, StartWaitsWhileAnotherThreadHoldsTheLock) {
    test_support::DltDaemon daemon;
    auto client = daemon.StartClient([] {
        DltContext context{};
        dlt_register_app("MTX", "mutex");
        dlt_register_context(&context, "MTX", "mutex");
        // The lock is taken before the writer thread starts. The writer's
        // dlt_user_log_write_start_tmsp must then block in sem_wait until the unlock below.
        dlt_ext_mutex_lock();
        std::atomic<bool> started{false};
        std::thread writer([&] {
            DltContextData data{};
            dlt_user_log_write_start_tmsp(&context, &data, DLT_LOG_INFO, 5);
            started = true;
            dlt_user_log_write_string(&data, "after unlock");
            dlt_user_log_write_finish(&data);
        });
        // If `started` is already true after 50 ms, the start did not wait for the lock, and the
        // child reports this with exit code 2.
        std::this_thread::sleep_for(50ms);
        const bool ran_early = started.load();
        dlt_ext_mutex_unlock();
        writer.join();
        // The lock is free again afterwards.
        if (sem_trywait(&dlt_mutex) != 0) {
            return 3;
        }
        dlt_ext_mutex_unlock();
        dlt_unregister_context(&context);
        dlt_unregister_app();
        return ran_early ? 2 : 0;
    });
    EXPECT_TRUE(daemon.WaitFor([](const auto& all) { return find_record(all, "MTX", "after unlock"); }, 5s));
    EXPECT_EQ(client.Finish(), test_support::ExitedWith(0));
}

TEST(DltExtMutex, FreeBeforeMainRuns) {
    // The first trywait takes the semaphore's single count, so the second must fail; the unlock
    // gives the count back for later tests.
    ASSERT_EQ(sem_trywait(&dlt_mutex), 0);
    EXPECT_NE(sem_trywait(&dlt_mutex), 0);
    dlt_ext_mutex_unlock();
}

TEST(DltExtMutex, HoldKeepsTheLockUntilItsScopeEnds) {
    {
        const dlt_ext::Dlt_mutex_hold hold;
        // While `hold` lives the count is 0, so a trywait fails.
        EXPECT_NE(sem_trywait(&dlt_mutex), 0);
    }
    ASSERT_EQ(sem_trywait(&dlt_mutex), 0);
    dlt_ext_mutex_unlock();
}

TEST(DltExtDisableRemote, MarksRemoteDisabledInTheCallingProcessOnly) {
    test_support::DltDaemon daemon;
    auto client = daemon.StartClient([] {
        dlt_register_app("REM", "remote");
        if (dlt_ext_remote_disabled() != 0) {
            return 2;
        }
        // The remote-disabled flag is set only when switching to the internal log mode returns
        // DLT_RETURN_OK or better.
        if (dlt_disable_remote() < DLT_RETURN_OK) {
            return 3;
        }
        const int result = dlt_ext_remote_disabled() == 1 ? 0 : 4;
        dlt_unregister_app();
        return result;
    });
    EXPECT_EQ(client.Finish(), test_support::ExitedWith(0));
    // The child set its flag in its own copy of memory after the fork, so the parent's flag stays
    // 0.
    EXPECT_EQ(dlt_ext_remote_disabled(), 0);
}

}  // namespace
