/*
 * Entry points of the DLT user library that the log proxy daemon calls
 * beyond libdlt's public interface.  Built on the stock libdlt; what each
 * one can and cannot do there is described in platform/dlt_ext/README.md.
 *
 * Process rule: none of these functions initialises libdlt on its own
 * except where noted, so that a parent process that forks DLT users never
 * touches the library (libdlt is unusable in a child forked after the
 * parent initialised it).
 */
#ifndef DLT_EXT_DLT_EXT_H
#define DLT_EXT_DLT_EXT_H

#include <dlt/dlt.h>
#include <semaphore.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * The DLT library's lock as seen by its users.  Initialised to 1 (free)
 * before main runs.  Lock order: a caller that holds its own table lock
 * (contexts_mutex) takes dlt_mutex inside it, never the other way round.
 * dlt_user_log_write_start_tmsp and dlt_user_log_write_finish_wMsgType take
 * it around their libdlt calls; readers of a context's log level take it
 * around the read.
 */
extern sem_t dlt_mutex;

/* Waits for dlt_mutex, retrying when a signal interrupts the wait. */
void dlt_ext_mutex_lock(void);
/* Posts dlt_mutex. */
void dlt_ext_mutex_unlock(void);

/*
 * Starts a record on the context at the given level as
 * dlt_user_log_write_start does (the record's handle field is set, argument
 * writes count into its size, dlt_user_log_write_finish sends it), and
 * gives the record the timestamp (units of 0.1 ms) in place of the
 * library's own uptime.  Returns what dlt_user_log_write_start returns:
 * DLT_RETURN_TRUE when the record is ready, DLT_RETURN_OK when the level
 * is disabled for the context (the record stays empty), below zero on
 * errors.
 */
DltReturnValue dlt_user_log_write_start_tmsp(DltContext* handle, DltContextData* log, DltLogLevelType loglevel,
                                             uint32_t timestamp);

/*
 * Finishes and sends a record with the given DLT message type (the MSTP
 * value: 0 log, 1 application trace, 2 network trace, 3 control).  See the
 * README for what the stock library sends for types other than 0.
 */
DltReturnValue dlt_user_log_write_finish_wMsgType(DltContextData* log, int message_type);

/*
 * Asks the library to stop forwarding this application's records to the
 * daemon (records are then only printed locally when local print is on).
 * Initialises libdlt when it is not yet.
 */
DltReturnValue dlt_disable_remote(void);

/*
 * Records the process-wide request to write logs to the flash file system.
 * Does not touch libdlt; the setting is inherited by forked children.
 * Returns DLT_RETURN_OK for 0 and 1, DLT_RETURN_WRONG_PARAMETER otherwise.
 */
DltReturnValue dlt_enable_write_to_flash_file_system(int enable);

/* 1 when dlt_enable_write_to_flash_file_system(1) is in effect, else 0. */
int dlt_ext_write_to_flash_file_system_enabled(void);

/* 1 after dlt_disable_remote succeeded in this process, else 0. */
int dlt_ext_remote_disabled(void);

#ifdef __cplusplus
}

namespace dlt_ext {

/* Holds dlt_mutex from its construction to its destruction. */
class Dlt_mutex_hold {
public:
    Dlt_mutex_hold() noexcept { dlt_ext_mutex_lock(); }
    ~Dlt_mutex_hold() { dlt_ext_mutex_unlock(); }
    Dlt_mutex_hold(const Dlt_mutex_hold&) = delete;
    Dlt_mutex_hold& operator=(const Dlt_mutex_hold&) = delete;
};

}  // namespace dlt_ext
#endif

#endif /* DLT_EXT_DLT_EXT_H */
