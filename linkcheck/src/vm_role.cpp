/*
 * Picks this VM's role by comparing its host name with three build-time names, then maps each role
 * to the channels it offers and the channels it searches for. Channel 6, the self-test, is in
 * every list, so a VM of any role, including an unknown one, offers it and finds it.
 */
#include "linkcheck/vm_role.h"

namespace linkcheck {

const char* const kHousekeepingHostName = LINKCHECK_HOUSEKEEPING_HOST_NAME;
const char* const kAdaptiveHostName = LINKCHECK_ADAPTIVE_HOST_NAME;
const char* const kJavaHostName = LINKCHECK_JAVA_HOST_NAME;

VmRole role_from_host_name(const std::string& hostName) {
    if (hostName == kHousekeepingHostName) {
        return VmRole::HOUSEKEEPING;
    }
    if (hostName == kAdaptiveHostName) {
        return VmRole::ADAPTIVE;
    }
    if (hostName == kJavaHostName) {
        return VmRole::JAVA;
    }
    return VmRole::OTHER;
}

namespace {

// Channel numbers: 0 AP_HK, 1 HK_AP, 2 JP_HK, 3 HK_JP, 4 HK_AP2, 5 AP_HK2, 6 selftest.
struct RoleChannels {
    std::vector<std::size_t> offered;
    std::vector<std::size_t> found;
};

// Function-local statics are built once on the first call, so the references returned by
// offered_channels and found_channels stay valid for the rest of the program.
const RoleChannels& channels_of(VmRole role) {
    // Each of channels 0 to 5 is offered by exactly one role and found by another. For example,
    // channel 0 is offered by adaptive and found by housekeeping.
    static const RoleChannels housekeeping{{6, 1, 3, 4}, {6, 0, 2, 5}};
    static const RoleChannels adaptive{{6, 0, 5}, {6, 1, 4}};
    static const RoleChannels java{{6, 2}, {6, 3}};
    static const RoleChannels other{{6}, {6}};
    switch (role) {
        case VmRole::HOUSEKEEPING:
            return housekeeping;
        case VmRole::ADAPTIVE:
            return adaptive;
        case VmRole::JAVA:
            return java;
        case VmRole::OTHER:
            break;
    }
    return other;
}

}  // namespace

const std::vector<std::size_t>& offered_channels(VmRole role) { return channels_of(role).offered; }

const std::vector<std::size_t>& found_channels(VmRole role) { return channels_of(role).found; }

}  // namespace linkcheck
