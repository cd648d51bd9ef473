// Time synchronisation of the adaptive platform (ara::time): the slave time
// base resources that a process can find and read.
//
// Two resources exist, "synchronized" (a time base synchronised to a master)
// and "pure_local" (a local time base).  Their time and status come from a
// state file per resource, <dir>/<instance>, where <dir> is the environment
// variable ARA_TIME_DIR or "/var/run/ara_time" without it.  The file holds
// whitespace-separated key=value pairs, read anew at every query:
//
//   time_ns=<n>    current time in nanoseconds (signed 64-bit); without it
//                  the time is the monotonic clock plus offset_ns
//   offset_ns=<n>  added to the monotonic clock when time_ns is absent
//   flags=<n>      status flag bits: flag i is set when bit i is (0x.. ok)
//   fail=1         every status and time query throws TimeBaseError
//
// A resource is present while its file exists: FindResource of an absent
// resource, or of an instance name other than the two above, throws
// ResourceNotFound; a query whose file has vanished or cannot be parsed
// throws TimeBaseError.  Both derive from std::runtime_error.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace ara {
namespace time {

class ResourceNotFound : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class TimeBaseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Name of a time base resource.
class InstanceIdentifier {
public:
    explicit InstanceIdentifier(std::string name);
    const std::string& ToString() const noexcept { return m_name; }

private:
    std::string m_name;
};

// Status of a time base at the moment it was queried.
class TimeBaseStatus {
public:
    explicit TimeBaseStatus(std::uint64_t flags) noexcept : m_flags(flags) {}
    // True when status flag number `flag` (0..63) was set; false for others.
    bool HasFlag(int flag) const noexcept;
    std::uint64_t Flags() const noexcept { return m_flags; }

private:
    std::uint64_t m_flags;
};

// A read-only view of a time base resource.
class TimeBaseView {
public:
    explicit TimeBaseView(std::string path) : m_path(std::move(path)) {}
    // Status now; the caller owns the returned object.
    std::unique_ptr<TimeBaseStatus> GetTimeBaseStatus() const;
    // Current time in nanoseconds.
    std::int64_t GetCurrentTimeNs() const;

private:
    std::string m_path;
};

class SynchronizedSlaveTimeBase : public TimeBaseView {
public:
    using TimeBaseView::TimeBaseView;
};

class PureLocalTimeBase : public TimeBaseView {
public:
    using TimeBaseView::TimeBaseView;
};

class SlaveTimeBaseResourceProxy {
public:
    // Identifies a found resource.
    struct HandleType {
        std::string instance;
        std::string path;
    };

    // Throws ResourceNotFound when the resource is not present.
    static HandleType FindResource(const InstanceIdentifier& instance);

    explicit SlaveTimeBaseResourceProxy(const HandleType& handle);

    // Views of the resource; they never throw.
    SynchronizedSlaveTimeBase& asSynchSlave() noexcept { return m_synch; }
    PureLocalTimeBase& asPureLocal() noexcept { return m_local; }

    const std::string& Instance() const noexcept { return m_instance; }

private:
    std::string m_instance;
    SynchronizedSlaveTimeBase m_synch;
    PureLocalTimeBase m_local;
};

// Directory of the state files as the library resolves it now.
std::string StateDirectory();

}  // namespace time
}  // namespace ara
