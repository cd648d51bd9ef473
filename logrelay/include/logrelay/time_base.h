// Time base of the log proxy daemon: feeds the DLT library's uptime from the
// platform's time synchronisation and writes the time-base records that
// accompany finished client records.
#pragma once

#include <dlt/dlt.h>

#include <cstdint>
#include <memory>
#include <string>

#include <ara/time/slave_time_base.h>
#include <vantrel/wire.h>

#include <time.h>

extern "C" {
// Timestamp source of dlt_uptime, in units of 0.1 ms.
typedef int64_t (*dlt_time_stamp_callback)(void);

// Installs the timestamp source; a later call replaces it, NULL restores the
// monotonic clock.
void dlt_set_time_stamp_callback(dlt_time_stamp_callback callback);

// Current time for the DLT library, in units of 0.1 ms: the low 32 bits of the
// callback's value, or the monotonic clock without a callback (0 when the
// clock cannot be read).  Replaces libdlt's own definition at run time.
uint32_t dlt_uptime(void);
}

namespace vantrel {

enum class Time_base_kind : std::uint8_t {
    synchronized = 0,
    pure_local = 1,
    none = 2,
};

struct Time_base {
    bool type_logged = false;
    bool skip_next_update = false;
    Time_base_kind kind = Time_base_kind::none;
    bool status_1 = false;
    bool status_0 = false;
    std::uint8_t sync_state = 0;
    std::uint8_t status_0_state = 0;
    std::unique_ptr<ara::time::SlaveTimeBaseResourceProxy> resource;
};

// The process's time base.
extern Time_base time_base;

// Sets the kind from the configured resource name ("SynchronizedSlaveTimeBase",
// "PureLocalTimeBase", anything else: none) and connects.
void setup_time_base(const std::string& resource_name);

// Finds the resource of the current kind, installs the matching timestamp
// callback and switches the library's timestamps on.
void connect_time_base();

// Timestamp callbacks, in units of 0.1 ms.
std::int64_t vantrel_get_time_ss();
std::int64_t vantrel_get_time_ps();

void update_sync_state();
void update_status_0_state();
void update_time_base_state();

bool is_time_base_type_logged();

// Called while a client record is finished: before the first finish, and
// after each finish.
void log_time_base_type(DltContextData& record);
void log_time_base_sync_state(DltContextData& record);

// Writes one record "<name>" <value> on the context of `record`, with the
// given trace info, as an application-trace message.  Nothing is written when
// the context filters out level info.
void log_time_base_value(DltContextData& record, const char* name, std::int8_t value, int trace_info);

}  // namespace vantrel
