#include "logrelay/dlt_output.h"

#include <fcntl.h>
#include <poll.h>
#include <posix/unique_fd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <new>
#include <optional>
#include <thread>

#include <ara/log/logging.h>

#include "logrelay/rate_limit.h"

namespace vantrel {

namespace {

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds progress_time = default_dlt_progress_time;
// Set once an application is registered: libdlt is initialised and may
// hold records for the DLT daemon.
bool library_in_use = false;
std::string application;

// What libdlt's buffer takes for a record besides its payload: its own block
// header, the user header and the message headers, generously.
constexpr int record_overhead = 64;

struct Library_buffer {
    bool known = false;
    int total = 0;
    int used = 0;

    static Library_buffer now() {
        Library_buffer buffer;
        buffer.known = dlt_user_check_buffer(&buffer.total, &buffer.used) == DLT_RETURN_OK;
        return buffer;
    }
    bool has_room_for(int payload) const { return !known || total - used >= payload + record_overhead; }
};

// When any of the daemon's children last saw the DLT daemon take a record
// (steady clock, which is the same in every process): mapped shared at
// program start, before the parent forks its first child, so that a child
// takes the DLT daemon for stuck only when it has taken nothing at all, not
// just none of this child's records while it served others.
static_assert(std::atomic<std::int64_t>::is_always_lock_free, "the shared time must work across processes");
std::atomic<std::int64_t>* map_shared_progress() {
    void* page =
        mmap(nullptr, sizeof(std::atomic<std::int64_t>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    return page == MAP_FAILED ? nullptr : new (page) std::atomic<std::int64_t>(0);
}
std::atomic<std::int64_t>* const shared_progress = map_shared_progress();

// The pause between two looks while records wait, when the DLT daemon's
// FIFO cannot be watched: 1 ms, doubled after each look that saw no
// progress, up to 16 ms.
class Pause {
public:
    void wait() {
        std::this_thread::sleep_for(m_pause);
        m_pause = std::min(m_pause * 2, longest);
    }
    void reset() { m_pause = shortest; }

private:
    static constexpr std::chrono::milliseconds shortest{1};
    static constexpr std::chrono::milliseconds longest{16};
    std::chrono::milliseconds m_pause = shortest;
};

// Waits until the DLT daemon's FIFO may take data again: the child watches
// the FIFO that libdlt writes to (its own descriptor of it, never written)
// and wakes when the DLT daemon has read enough to free room, or after
// 50 ms at most.  So many waiting children cost the DLT daemon no CPU, and
// whichever runs first takes the room.  Falls back to the pause when the
// FIFO cannot be watched, or reports room that libdlt could not use.
class Room_wait {
public:
    void wait() {
        const auto now = Clock::now();
        if (!m_fifo && now >= m_next_open) {
            m_next_open = now + std::chrono::seconds(1);
            open_fifo();
        }
        if (m_fifo) {
            pollfd entry{m_fifo.get(), POLLOUT, 0};
            int ready = poll(&entry, 1, 0);
            if (ready == 0) {
                // Full: wait for the DLT daemon to free room; room that
                // comes now is new.
                ready = poll(&entry, 1, longest_wait_ms);
                if (ready == 0) {
                    return;
                }
                m_room_seen = false;
            }
            if (ready > 0 && (entry.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
                // No reader: the DLT daemon has gone (a new one makes a new FIFO).
                m_fifo.reset();
            } else if (ready > 0 && !m_room_seen) {
                m_room_seen = true;
                return;
            }
        }
        m_pause.wait();
    }
    // Something was handed on: the next room is worth a look at once.
    void progress() {
        m_room_seen = false;
        m_pause.reset();
    }

private:
    static constexpr int longest_wait_ms = 50;

    // The FIFO where libdlt finds it: in DLT_PIPE_DIR, else in /tmp.
    void open_fifo() {
        const char* directory = std::getenv("DLT_PIPE_DIR");
        const std::string path = std::string(directory != nullptr ? directory : "/tmp") + "/dlt";
        m_fifo.reset(open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat info {};
        if (m_fifo && (fstat(m_fifo.get(), &info) != 0 || !S_ISFIFO(info.st_mode))) {
            m_fifo.reset();
        }
    }

    posix::UniqueFd m_fifo;
    Clock::time_point m_next_open{};
    bool m_room_seen = false;
    Pause m_pause;
};

Room_wait room_wait;

std::optional<Dlt_progress> progress_tracker;
Dlt_progress& tracker() {
    if (!progress_tracker) {
        progress_tracker.emplace(progress_time, shared_progress);
    }
    return *progress_tracker;
}

// Set while the DLT daemon is taken for stuck: records that find no room
// are dropped at once, until libdlt's buffer has room again.
bool dlt_daemon_stuck = false;
Rate_limit waiting_warnings{warning_interval};
Rate_limit stuck_warnings{warning_interval};

std::string seconds(std::chrono::milliseconds time) {
    const auto count = time.count();
    return count % 1000 == 0 ? std::to_string(count / 1000) + " s" : std::to_string(count) + " ms";
}

// What the child dropped: in all, not yet on standard error, not yet in DLT.
struct Losses {
    std::uint64_t total = 0;
    std::uint64_t unreported = 0;
    std::uint64_t not_in_dlt = 0;
    std::string reason;
    Rate_limit reports{warning_interval};
    bool context_registered = false;
    DltContext context{};
} losses;

// One line on standard error for the drops not yet reported: at most once
// per warning interval while serving, and once more when the child ends.
void report_on_standard_error(bool at_end) {
    std::size_t held_back = 0;
    if (losses.unreported == 0 || (!at_end && !losses.reports.allow(held_back))) {
        return;
    }
    std::cerr << "vantreld child " << getpid() << ": dropped " << losses.unreported
              << (losses.unreported == 1 ? " record" : " records") << " of application \"" << application << "\" ("
              << losses.total << " in all): " << losses.reason << std::endl;
    losses.unreported = 0;
}

// One record into DLT, under the process's application, for the drops that
// DLT has not heard of: made once the DLT daemon takes records again, as
// libdlt reports its own losses.
void report_into_dlt() {
    if (losses.not_in_dlt == 0) {
        return;
    }
    const std::string text = "vantreld dropped " + std::to_string(losses.not_in_dlt) +
                             " records of this application: the DLT daemon took none for " + seconds(progress_time);
    // The argument's type, length and end besides the text.
    constexpr int argument_overhead = 8;
    if (!Library_buffer::now().has_room_for(static_cast<int>(text.size()) + argument_overhead)) {
        return;
    }
    if (!losses.context_registered) {
        dlt_register_context(&losses.context, loss_report_context_id, "records that vantreld dropped");
        losses.context_registered = true;
    }
    DltContextData data{};
    const DltReturnValue started = dlt_user_log_write_start(&losses.context, &data, DLT_LOG_WARN);
    if (started != DLT_RETURN_TRUE) {
        // Below the context's level the report is not wanted; on an error it
        // is tried again later.
        if (started == DLT_RETURN_OK) {
            losses.not_in_dlt = 0;
        }
        return;
    }
    dlt_user_log_write_string(&data, text.c_str());
    // Sent, or kept in libdlt's buffer while the FIFO is full.
    const DltReturnValue finished = dlt_user_log_write_finish(&data);
    if (finished == DLT_RETURN_OK || finished == DLT_RETURN_PIPE_FULL || finished == DLT_RETURN_PIPE_ERROR) {
        losses.not_in_dlt = 0;
    }
}

void count_dropped(std::uint64_t count, std::string reason, bool into_dlt) {
    losses.total += count;
    losses.unreported += count;
    if (into_dlt) {
        losses.not_in_dlt += count;
    }
    losses.reason = std::move(reason);
    report_on_standard_error(false);
}

// The DLT daemon took records: reports what waits for it.
void after_progress() {
    report_on_standard_error(false);
    report_into_dlt();
}

}  // namespace

bool Dlt_progress::look(int used, Clock::time_point now) {
    const bool moved = m_looked && used < m_used;
    if (moved) {
        progress(now);
    } else if (!m_looked || now - m_last_look > look_gap) {
        // Nobody watched meanwhile: the count starts here, for this child
        // alone (the other children learn only of real progress).
        m_last_progress = now;
    }
    m_looked = true;
    m_used = used;
    m_last_look = now;
    return moved;
}

bool Dlt_progress::handed_on(int before, int after, Clock::time_point now) {
    const bool moved = after <= before;
    if (moved) {
        progress(now);
    }
    m_looked = true;
    m_used = after;
    m_last_look = now;
    return moved;
}

void Dlt_progress::progress(Clock::time_point now) {
    m_last_progress = now;
    if (m_shared != nullptr) {
        const std::int64_t at = now.time_since_epoch().count();
        std::int64_t last = m_shared->load();
        while (last < at && !m_shared->compare_exchange_weak(last, at)) {
        }
    }
}

bool Dlt_progress::stuck(Clock::time_point now) const {
    if (!m_looked) {
        return false;
    }
    Clock::time_point last = m_last_progress;
    if (m_shared != nullptr) {
        last = std::max(last, Clock::time_point(Clock::duration(m_shared->load())));
    }
    return now - last >= m_progress_time;
}

void set_dlt_progress_time(std::chrono::milliseconds time) {
    progress_time = time;
    progress_tracker.reset();
}

void note_application(const std::string& app_id) {
    library_in_use = true;
    application = app_id;
}

void send_record(DltContextData& record) {
    bool waiting = false;
    for (;;) {
        const auto now = Clock::now();
        const Library_buffer before = Library_buffer::now();
        if (tracker().look(before.used, now)) {
            after_progress();
        }
        if (before.has_room_for(record.size)) {
            const DltReturnValue result = dlt_user_log_write_finish_w_given_buffer(&record);
            // A full buffer here means that libdlt's own records took the
            // room meanwhile: the record waits on.
            if (result != DLT_RETURN_BUFFER_FULL) {
                dlt_daemon_stuck = false;
                // A full FIFO (or none) is no loss: libdlt then keeps the
                // record in its buffer.  These it never sends, and a record
                // it refused tells nothing of the DLT daemon.
                const bool refused = result == DLT_RETURN_WRONG_PARAMETER || result == DLT_RETURN_FILESZERR ||
                                     result == DLT_RETURN_LOGGING_DISABLED;
                if (!refused && tracker().handed_on(before.used, Library_buffer::now().used, Clock::now())) {
                    report_on_standard_error(false);
                }
                // The DLT daemon takes records (there was room): the count of
                // what was dropped goes with them.
                report_into_dlt();
                if (refused) {
                    count_dropped(1, "the DLT library refused them", false);
                }
                return;
            }
        }
        if (dlt_daemon_stuck || tracker().stuck(now)) {
            std::size_t held_back = 0;
            if (!dlt_daemon_stuck && stuck_warnings.allow(held_back)) {
                ara::log::LogWarn() << "The DLT daemon takes no records: it took none for "
                                    << seconds(progress_time).c_str()
                                    << "; records are dropped and counted while the DLT library's buffer is full"
                                    << held_back_note(held_back).c_str();
            }
            dlt_daemon_stuck = true;
            count_dropped(
                1, "the DLT daemon took none for " + seconds(progress_time) + " and the DLT library's buffer is full",
                true);
            return;
        }
        std::size_t held_back = 0;
        if (!waiting && waiting_warnings.allow(held_back)) {
            ara::log::LogWarn() << "The DLT daemon falls behind: records wait for room in the DLT library's buffer"
                                << held_back_note(held_back).c_str();
        }
        waiting = true;
        const int used = Library_buffer::now().used;
        if (dlt_user_log_resend_buffer() == DLT_RETURN_OK || Library_buffer::now().used < used) {
            room_wait.progress();
            continue;
        }
        room_wait.wait();
    }
}

void flush_library_buffer() {
    if (library_in_use) {
        const auto deadline = Clock::now() + exit_flush_limit;
        std::string gave_up;
        for (;;) {
            const auto now = Clock::now();
            const Library_buffer buffer = Library_buffer::now();
            if (tracker().look(buffer.used, now)) {
                after_progress();
                room_wait.progress();
            }
            if (!buffer.known || buffer.used <= 0) {
                break;
            }
            if (tracker().stuck(now)) {
                gave_up = "its client had gone and the DLT daemon took none for " + seconds(progress_time);
                break;
            }
            if (now >= deadline) {
                gave_up = "its client had gone and they were not handed on within " +
                          seconds(std::chrono::duration_cast<std::chrono::milliseconds>(exit_flush_limit));
                break;
            }
            if (dlt_user_log_resend_buffer() != DLT_RETURN_OK) {
                room_wait.wait();
            }
        }
        if (!gave_up.empty()) {
            // libdlt's own exit-time wait is switched off (when the client
            // registered its application): this only counts what its buffer
            // still holds.
            const int left = dlt_user_atexit_blow_out_user_buffer();
            if (left > 0) {
                count_dropped(static_cast<std::uint64_t>(left), gave_up, false);
            }
        }
    }
    report_on_standard_error(true);
}

}  // namespace vantrel
