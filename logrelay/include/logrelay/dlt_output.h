// How a daemon child hands its client's records to libdlt, and so to the DLT
// daemon, and what it does with those it cannot hand on.
//
// libdlt writes a record into the DLT daemon's FIFO, keeps it in its own
// buffer while the FIFO is full, and drops it when that buffer is full too.
// A child keeps a finished record while libdlt's buffer has no room for it
// and waits, as long as the DLT daemon makes progress: its client's further
// messages wait in the socket meanwhile, so the pressure reaches the client.
// Only a DLT daemon that has taken no record at all (of this child or of
// any other child of the daemon) for the progress time is taken for stuck: the child then drops records while
// libdlt's buffer is full, counts them, and reports the count on standard
// error and, once the DLT daemon takes records again, into DLT.
//
// Everything here runs on the child's main thread.
#pragma once

#include <dlt/dlt.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace vantrel {

// How long the DLT daemon may take no record at all, while a child has
// records waiting, before the child takes it for stuck.
constexpr std::chrono::seconds default_dlt_progress_time{10};

// How long a child whose client has gone goes on handing what libdlt still
// holds to the DLT daemon, at most (while the DLT daemon makes progress).
constexpr std::chrono::seconds exit_flush_limit{120};

// Context of the child's loss reports in DLT (under the process's one
// application, the client's once it has registered).
constexpr const char* loss_report_context_id = "VRLD";

// Sets the progress time (a build for tests shortens it); before serving.
void set_dlt_progress_time(std::chrono::milliseconds time);

// Tells the records' path that libdlt is in use (an application was
// registered, named `app_id`): only then can records wait in its buffer.
void note_application(const std::string& app_id);

// Hands a finished record to libdlt (dlt_user_log_write_finish_w_given_buffer):
// waits while libdlt's buffer has no room for it and the DLT daemon makes
// progress, drops it (and counts it) when the DLT daemon is taken for stuck
// or libdlt refuses it.  The record keeps its buffer; the caller releases it.
void send_record(DltContextData& record);

// A child whose client has gone: hands what libdlt still holds to the DLT
// daemon until its buffer is empty, the DLT daemon has taken nothing for the
// progress time, or exit_flush_limit has passed; what is left then is
// counted as dropped.  Reports on standard error every drop not yet
// reported.  Does nothing (but the report) when libdlt was never used.
void flush_library_buffer();

// Whether the DLT daemon has made progress, from the used size of libdlt's
// buffer seen now and then.  Progress: the buffer shrank, or a
// record went to the DLT daemon at once.  Time counts only while someone
// looks: a look after a long gap (the child did not run, or had nothing to
// hand on) restarts the count, so the DLT daemon is never blamed for time
// in which nobody watched it.
class Dlt_progress {
public:
    using Clock = std::chrono::steady_clock;
    // Looks further apart than this restart the count.
    static constexpr std::chrono::seconds look_gap{1};

    // `shared`, when given, is the time of the last progress that any of
    // the daemon's children saw (steady clock, its count since the epoch):
    // each writes its own there, and none takes the DLT daemon for stuck
    // while another saw it take records.
    explicit Dlt_progress(Clock::duration progress_time, std::atomic<std::int64_t>* shared = nullptr)
        : m_progress_time(progress_time), m_shared(shared) {}

    // A look at libdlt's buffer: `used` bytes at `now`.  True on progress.
    bool look(int used, Clock::time_point now);
    // The child has handed a record to libdlt, whose buffer held `before`
    // bytes before and holds `after` bytes now.  True on progress.
    bool handed_on(int before, int after, Clock::time_point now);
    // True when nothing was taken for the progress time.
    bool stuck(Clock::time_point now) const;

private:
    void progress(Clock::time_point now);

    Clock::duration m_progress_time;
    std::atomic<std::int64_t>* m_shared;
    bool m_looked = false;
    int m_used = 0;
    Clock::time_point m_last_look{};
    Clock::time_point m_last_progress{};
};

}  // namespace vantrel
