// The VM roles of tessary and the host names that select them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace linkcheck {

enum class VmRole : std::uint8_t {
    HOUSEKEEPING = 0,
    ADAPTIVE = 1,
    JAVA = 2,
    OTHER = 3,
};

// Host names of the three VMs, fixed at build time (cmake/Settings.cmake).
extern const char* const kHousekeepingHostName;
extern const char* const kAdaptiveHostName;
extern const char* const kJavaHostName;

// The role of the VM with this host name.  Exact comparison of the whole
// name: case-sensitive, no trimming, no domain suffix; anything else is OTHER.
VmRole role_from_host_name(const std::string& hostName);

// Channels (see channels.h) whose skeletons a role creates, offers and stops,
// in that order; the self-test channel comes first for every role.
const std::vector<std::size_t>& offered_channels(VmRole role);

// Channels that a role finds and subscribes, in that order; the self-test
// channel first.
const std::vector<std::size_t>& found_channels(VmRole role);

}  // namespace linkcheck
