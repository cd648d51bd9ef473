/*
 * Reports readiness to systemd through sd_notify, or, when no notify socket is named, as a line on
 * standard output; an empty NOTIFY_SOCKET counts as none.
 */
#include "zn/krt/startup.h"

#include <systemd/sd-daemon.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>

namespace zn {
namespace krt {
namespace startup {

bool report_ready() {
    const char* socket = std::getenv("NOTIFY_SOCKET");
    if (socket == nullptr || *socket == '\0') {
        std::cout << program_invocation_short_name << ": ready" << std::endl;
        return true;
    }
    const int result = sd_notify(0, "READY=1");
    // A negative result is minus an errno, hence strerror(-result).
    if (result <= 0) {
        std::cerr << program_invocation_short_name
                  << ": could not report readiness to the service manager: " << std::strerror(-result) << std::endl;
        return false;
    }
    return true;
}

}  // namespace startup
}  // namespace krt
}  // namespace zn
