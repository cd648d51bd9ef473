/*
 * Provides the 32-bit uptime that the DLT library stamps on records, and tracks the
 * synchronisation status of an ara::time time base. setup_time_base picks the time base kind from
 * a resource name, and connect_time_base finds the resource proxy and installs the matching reader
 * as the timestamp callback that dlt_uptime prefers over the monotonic clock. Each reader updates
 * small state machines from the time base status flags. The log functions report the states that
 * mark a change and set skip_next_update, so the next reading returns the time without reading the
 * status.
 */
#include "logrelay/time_base.h"

#include <dlt_ext/dlt_ext.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <iostream>

namespace {

// Shared between threads without a lock; while it is null, dlt_uptime falls back to the monotonic
// clock.
std::atomic<dlt_time_stamp_callback> time_stamp_callback{nullptr};

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void dlt_set_time_stamp_callback(dlt_time_stamp_callback callback) {
    time_stamp_callback.store(callback);
}

__attribute__((visibility("default"))) uint32_t dlt_uptime(void) {
    const dlt_time_stamp_callback callback = time_stamp_callback.load();
    if (callback != nullptr) {
        // Keeps the low 32 bits of the callback's value: 0x100000005 gives 5, and -1 gives
        // 0xFFFFFFFF.
        return static_cast<uint32_t>(static_cast<uint64_t>(callback()));
    }
    timespec now{};
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
        return 0;
    }
    return vantrel::uptime_from_clock(now);
}

}  // extern "C"

namespace vantrel {

Time_base time_base;

namespace {

// Any failure, including a missing resource, prints failure_text and yields 0 instead of throwing
// through the C callback.
template <typename View_of>
std::int64_t read_time_base(View_of view_of, bool read_status_0, const char* failure_text) {
    try {
        if (!time_base.resource) {
            throw std::logic_error("no time base resource");
        }
        auto& view = view_of(*time_base.resource);
        // The flag is consumed by this single reading, so only one status update is skipped
        // however many log calls set it.
        if (time_base.skip_next_update) {
            time_base.skip_next_update = false;
        } else {
            const std::unique_ptr<ara::time::TimeBaseStatus> status = view.GetTimeBaseStatus();
            time_base.status_1 = status->HasFlag(1);
            if (read_status_0) {
                time_base.status_0 = status->HasFlag(0);
            }
            update_time_base_state();
        }
        // Nanoseconds divided by 100000 give ticks of 0.1 ms: one second reads as 10000.
        return view.GetCurrentTimeNs() / 100000;
    } catch (...) {
        std::cerr << failure_text << std::endl;
        return 0;
    }
}

}  // namespace

void setup_time_base(const std::string& resource_name) {
    // Any other name leaves the kind none, and connect_time_base then installs no callback.
    time_base.kind = Time_base_kind::none;
    if (resource_name == "SynchronizedSlaveTimeBase") {
        time_base.kind = Time_base_kind::synchronized;
    } else if (resource_name == "PureLocalTimeBase") {
        time_base.kind = Time_base_kind::pure_local;
    }
    connect_time_base();
}

void connect_time_base() {
    if (time_base.kind == Time_base_kind::none) {
        return;
    }
    const bool synchronized = time_base.kind == Time_base_kind::synchronized;
    const ara::time::InstanceIdentifier instance(synchronized ? "synchronized" : "pure_local");
    try {
        const auto handle = ara::time::SlaveTimeBaseResourceProxy::FindResource(instance);
        time_base.resource = std::make_unique<ara::time::SlaveTimeBaseResourceProxy>(handle);
        // This is reached only after FindResource and the proxy construction succeeded; if either
        // throws, the catch below sets the kind to none and no callback is installed.
        dlt_set_time_stamp_callback(synchronized ? &vantrel_get_time_ss : &vantrel_get_time_ps);
        if (dlt_with_timestamp(1) != DLT_RETURN_OK) {
            time_base.kind = Time_base_kind::none;
            std::cout << "Time Stamp enable failed, no time stamp will be sent." << std::endl;
        }
    } catch (const std::exception&) {
        time_base.kind = Time_base_kind::none;
    }
}

std::int64_t vantrel_get_time_ss() {
    return read_time_base(
        [](ara::time::SlaveTimeBaseResourceProxy & proxy) -> auto& { return proxy.asSynchSlave(); }, true,
        "Caught unexpected exception in vantrel_get_time_ss().");
}

std::int64_t vantrel_get_time_ps() {
    return read_time_base(
        [](ara::time::SlaveTimeBaseResourceProxy & proxy) -> auto& { return proxy.asPureLocal(); }, false,
        "Caught unexpected exception in vantrel_get_time_ps().");
}

// States 1 and 3 mark the first reading after the flag turned false or true, and 2 and 4 mark it
// staying so. For example, from 0 a false flag gives 1, another false gives 2, and then a true
// flag gives 3.
void update_sync_state() {
    const bool flag = time_base.status_1;
    switch (time_base.sync_state) {
        case 1:
        case 2:
            time_base.sync_state = flag ? 3 : 2;
            break;
        default:  // 0, 3, 4
            time_base.sync_state = flag ? 4 : 1;
            break;
    }
}

// States 5 and 7 mark status_0 having just turned false or true, and 6 and 8 mark it unchanged.
// From 0, the first reading gives 7 or 6.
void update_status_0_state() {
    const bool flag = time_base.status_0;
    switch (time_base.status_0_state) {
        case 7:
        case 8:
            time_base.status_0_state = flag ? 8 : 5;
            break;
        default:  // 0, 5, 6
            time_base.status_0_state = flag ? 7 : 6;
            break;
    }
}

void update_time_base_state() {
    update_sync_state();
    // status_0 advances only on a synchronized base whose status_1 flag is currently set.
    if (time_base.kind == Time_base_kind::synchronized && (time_base.sync_state == 3 || time_base.sync_state == 4)) {
        update_status_0_state();
    }
}

bool is_time_base_type_logged() { return time_base.type_logged; }

void log_time_base_value(DltContextData& record, const char* name, std::int8_t value, int trace_info) {
    if (record.handle == nullptr) {
        return;
    }
    DltContextData data{};
    // A context whose level is below info filters the record out: the
    // library then leaves it without a buffer, and its write calls would
    // write through the missing buffer.
    if (dlt_user_log_write_start(record.handle, &data, DLT_LOG_INFO) != DLT_RETURN_TRUE || data.buffer == nullptr) {
        std::free(data.buffer);
        return;
    }
    dlt_user_log_write_string(&data, name);
    dlt_user_log_write_int8(&data, value);
    data.trace_status = trace_info;
    dlt_user_log_write_finish_wMsgType(&data, DLT_TYPE_APP_TRACE);
}

void log_time_base_type(DltContextData& record) {
    if (time_base.kind != Time_base_kind::none) {
        // Set before the value is logged, so that the next reading skips the status update.
        time_base.skip_next_update = true;
        log_time_base_value(record, "time_base_type", static_cast<std::int8_t>(time_base.kind), 1);
    }
    // Set even when the kind is none, so the type counts as logged either way.
    time_base.type_logged = true;
}

void log_time_base_sync_state(DltContextData& record) {
    if (time_base.kind == Time_base_kind::none) {
        return;
    }
    if (time_base.sync_state == 1 || time_base.sync_state == 3) {
        time_base.skip_next_update = true;
        // Sync state 1 is logged as 1 and state 3 as 0; status_0 state 5 is logged as 3 and state
        // 7 as 2.
        log_time_base_value(record, "time_base_sync_state", time_base.sync_state == 1 ? 1 : 0, 4);
    }
    if (time_base.status_0_state == 5 || time_base.status_0_state == 7) {
        time_base.skip_next_update = true;
        log_time_base_value(record, "time_base_sync_state", time_base.status_0_state == 5 ? 3 : 2, 4);
    }
}

}  // namespace vantrel
