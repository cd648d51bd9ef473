/*
 * Locates a time base resource by instance name under StateDirectory and answers status and time
 * queries by re-reading its state file each time. Every query goes through read_state, which
 * throws TimeBaseError for a missing, malformed or failing file before any value is used.
 * FindResource checks the name and the file, and the proxy's two views then share one path, so
 * both read the same file.
 */
#include "ara/time/slave_time_base.h"

#include <sys/stat.h>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

namespace ara {
namespace time {

namespace {

// has_time records that time_ns appeared, so time_ns=0 still counts as a fixed time instead of
// falling back to the clock.
struct State {
    bool has_time = false;
    std::int64_t time_ns = 0;
    std::int64_t offset_ns = 0;
    std::uint64_t flags = 0;
    bool fail = false;
};

bool parse_signed(const std::string& text, std::int64_t& value) {
    if (text.empty()) {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    // Base 0 accepts decimal, 0x hexadecimal and leading-0 octal; errno catches out-of-range
    // values and *end catches trailing text such as 12x.
    long long parsed = std::strtoll(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0') {
        return false;
    }
    value = parsed;
    return true;
}

bool parse_unsigned(const std::string& text, std::uint64_t& value) {
    // strtoull would accept -1 and wrap it to the largest value, so a leading minus is rejected
    // first.
    if (text.empty() || text[0] == '-') {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    unsigned long long parsed = std::strtoull(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0') {
        return false;
    }
    value = parsed;
    return true;
}

State read_state(const std::string& path) {
    std::ifstream in(path);
    if (!in) {
        throw TimeBaseError("time base state unavailable: " + path);
    }
    State state;
    std::string item;
    // Items are split on whitespace; an empty file yields the default State, with flags 0 and no
    // time.
    while (in >> item) {
        const auto eq = item.find('=');
        if (eq == std::string::npos) {
            throw TimeBaseError("malformed time base state: " + item);
        }
        const std::string key = item.substr(0, eq);
        const std::string value = item.substr(eq + 1);
        bool ok = false;
        if (key == "time_ns") {
            ok = parse_signed(value, state.time_ns);
            state.has_time = true;
        } else if (key == "offset_ns") {
            ok = parse_signed(value, state.offset_ns);
        } else if (key == "flags") {
            ok = parse_unsigned(value, state.flags);
        } else if (key == "fail") {
            // Any value but exactly 0 counts as failure, an empty one included.
            state.fail = value != "0";
            ok = true;
        }
        // An unknown key leaves ok false, so it is rejected like a bad number.
        if (!ok) {
            throw TimeBaseError("malformed time base state: " + item);
        }
    }
    if (in.bad()) {
        throw TimeBaseError("time base state unreadable: " + path);
    }
    // Checked only once the whole file has parsed, so a malformed item throws its own message
    // first.
    if (state.fail) {
        throw TimeBaseError("time base failure: " + path);
    }
    return state;
}

}  // namespace

InstanceIdentifier::InstanceIdentifier(std::string name) : m_name(std::move(name)) {}

bool TimeBaseStatus::HasFlag(int flag) const noexcept {
    // Shifting a 64-bit value by 64 or more is undefined behaviour, hence the range check.
    if (flag < 0 || flag > 63) {
        return false;
    }
    return ((m_flags >> flag) & 1u) != 0;
}

std::unique_ptr<TimeBaseStatus> TimeBaseView::GetTimeBaseStatus() const {
    return std::make_unique<TimeBaseStatus>(read_state(m_path).flags);
}

std::int64_t TimeBaseView::GetCurrentTimeNs() const {
    const State state = read_state(m_path);
    if (state.has_time) {
        return state.time_ns;
    }
    timespec now{};
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
        throw TimeBaseError("monotonic clock unreadable");
    }
    const std::int64_t mono = now.tv_sec * 1000000000 + now.tv_nsec;
    // The addition is done unsigned so it wraps modulo 2^64 instead of overflowing a signed value;
    // e.g. mono 5000000000 with offset_ns -1000000000 gives 4000000000.
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(mono) + static_cast<std::uint64_t>(state.offset_ns));
}

std::string StateDirectory() {
    const char* dir = std::getenv("ARA_TIME_DIR");
    // An empty ARA_TIME_DIR counts as unset, so result is never empty and back() is valid.
    std::string result = (dir != nullptr && *dir != '\0') ? dir : "/var/run/ara_time";
    if (result.back() != '/') {
        result += '/';
    }
    return result;
}

SlaveTimeBaseResourceProxy::HandleType SlaveTimeBaseResourceProxy::FindResource(const InstanceIdentifier& instance) {
    const std::string& name = instance.ToString();
    // The fixed name list keeps names such as ../synchronized from ever reaching the path.
    if (name != "synchronized" && name != "pure_local") {
        throw ResourceNotFound("unknown time base resource: " + name);
    }
    const std::string path = StateDirectory() + name;
    struct stat info {};
    // A directory or any other non-regular entry counts as absent.
    if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        throw ResourceNotFound("time base resource not present: " + name);
    }
    return HandleType{name, path};
}

SlaveTimeBaseResourceProxy::SlaveTimeBaseResourceProxy(const HandleType& handle)
    : m_instance(handle.instance), m_synch(handle.path), m_local(handle.path) {
    // HandleType is a plain struct that callers can build themselves, so the name is checked
    // again; the path is taken as given.
    if (m_instance != "synchronized" && m_instance != "pure_local") {
        throw ResourceNotFound("invalid time base handle: " + m_instance);
    }
}

}  // namespace time
}  // namespace ara
