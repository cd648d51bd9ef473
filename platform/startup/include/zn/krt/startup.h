// The platform's start-up reporting: a service tells the platform that it has
// started and is ready to serve.
#pragma once

namespace zn {
namespace krt {
namespace startup {

// Under systemd (NOTIFY_SOCKET set in the environment) sends "READY=1" to the
// service manager; otherwise writes one line "<program>: ready" to standard
// output.  True when the report went out.
bool report_ready();

}  // namespace startup
}  // namespace krt
}  // namespace zn
