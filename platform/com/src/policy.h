// Which user may offer which service through comrouterd: the daemon's
// provider policy, read from a JSON file when it starts.
//
//   {
//       "offer": {
//           "ara::ucm::PackageManagement": ["ucm_service"],
//           "zn::dm::dem::OperationCycle": ["dm_service"]
//       }
//   }
//
// A service that the file names may be offered by the users it lists; a
// service that it does not name, by the daemon's own user; root may offer
// every service.  Without a file, every service is one that is not named.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace zn {
namespace com {
namespace router {

class Provider_policy {
public:
    // No service named.
    explicit Provider_policy(uid_t daemon_user);

    // The policy that the text of a policy file states; throws
    // std::runtime_error saying what is wrong with it (not JSON, another
    // form).  A user name that names no user of the system is left out and
    // reported in `notes` ("unknown user <name> for <service>").  The file
    // itself is read as a trusted file (posix/trusted_file.h), at most
    // max_file_bytes of it.
    static Provider_policy parse(const std::string& text, uid_t daemon_user, std::vector<std::string>& notes);

    // The most a policy file may hold.
    static constexpr std::size_t max_file_bytes = 1024 * 1024;

    bool may_offer(uid_t user, const std::string& service) const;

private:
    uid_t m_daemon_user;
    std::map<std::string, std::set<uid_t>> m_granted;
};

}  // namespace router
}  // namespace com
}  // namespace zn
