#include "dlt_ext/dlt_ext.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>

extern "C" {
sem_t dlt_mutex;
}

namespace {

// Sets dlt_mutex up as a free binary semaphore before main runs.
struct Dlt_mutex_init {
    Dlt_mutex_init() noexcept { sem_init(&dlt_mutex, 0, 1); }
};
Dlt_mutex_init dlt_mutex_init;

std::atomic<int> write_to_flash{0};
std::atomic<int> remote_disabled{0};

}  // namespace

extern "C" {

void dlt_ext_mutex_lock(void) {
    while (sem_wait(&dlt_mutex) == -1 && errno == EINTR) {
    }
}

void dlt_ext_mutex_unlock(void) { sem_post(&dlt_mutex); }

DltReturnValue dlt_user_log_write_start_tmsp(DltContext* handle, DltContextData* log, DltLogLevelType loglevel,
                                             uint32_t timestamp) {
    const dlt_ext::Dlt_mutex_hold hold;
    DltReturnValue result = dlt_user_log_write_start(handle, log, loglevel);
    if (result == DLT_RETURN_TRUE) {
        // Must follow the start: the start resets both fields.
        log->use_timestamp = DLT_USER_TIMESTAMP;
        log->user_timestamp = timestamp;
    }
    return result;
}

DltReturnValue dlt_user_log_write_finish_wMsgType(DltContextData* log, int message_type) {
    if (log == nullptr) {
        return DLT_RETURN_WRONG_PARAMETER;
    }
    if (message_type < DLT_TYPE_LOG || message_type > DLT_TYPE_CONTROL) {
        // Not sent, but the record ends here: release what the start took.
        std::free(log->buffer);
        log->buffer = nullptr;
        return DLT_RETURN_WRONG_PARAMETER;
    }
    const dlt_ext::Dlt_mutex_hold hold;
    // The stock library sends every user record as a log message at the
    // record's level; it has no public way to choose another type.
    return dlt_user_log_write_finish(log);
}

DltReturnValue dlt_disable_remote(void) {
    DltReturnValue result = dlt_set_log_mode(DLT_USER_MODE_INTERNAL);
    if (result >= DLT_RETURN_OK) {
        remote_disabled.store(1);
    }
    return result;
}

DltReturnValue dlt_enable_write_to_flash_file_system(int enable) {
    if (enable != 0 && enable != 1) {
        return DLT_RETURN_WRONG_PARAMETER;
    }
    write_to_flash.store(enable);
    return DLT_RETURN_OK;
}

int dlt_ext_write_to_flash_file_system_enabled(void) { return write_to_flash.load(); }

int dlt_ext_remote_disabled(void) { return remote_disabled.load(); }

}  // extern "C"
