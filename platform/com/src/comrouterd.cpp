// comrouterd: the platform's communication daemon.  It keeps the registry of
// offered service instances, tells searching processes about every change,
// forwards event samples to subscribers and method calls to providers, and
// forgets everything of a process when its connection closes.
//
//   comrouterd [-s <socket path>] [-p <policy file>]
//
// Without -s the socket is ZN_COM_SOCKET, or the platform's default path.
// The provider policy (which user may offer which service, policy.h) is read
// from the file named by -p, which must be there, or else from
// /etc/comrouterd/policy.json when anything is at that path; a policy file
// that is refused or cannot be read ends the daemon with status 1.  An empty
// option value is a usage error (status 2).
// Every line it writes goes through ara::log (standard error, with its
// priority for the journal under JOURNAL_STREAM, and the log collector).
// Logs "comrouterd ready on <path>" once it accepts connections and then
// reports its readiness to the platform (report_ready: READY=1 to systemd
// under NOTIFY_SOCKET, otherwise the line "comrouterd: ready"); SIGINT or
// SIGTERM end it with status 0.  It replaces only a socket that no daemon
// serves; anything else at the path makes it end with status 1.  At exit it
// removes the socket only if it is still the one it made.  The socket's mode
// is 0660; processes of other users and groups than the daemon's (root
// aside) are turned away by their credentials.
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "ara/log/logging.h"
#include "posix/trusted_file.h"
#include "posix/unique_fd.h"
#include "server.h"
#include "zn/com/runtime.h"
#include "zn/krt/startup.h"

namespace {

// Owner and group may connect, matching who the daemon lets in (see
// zn::com::router::may_connect).
constexpr mode_t kSocketMode = 0660;

// "<call> failed: <the system's text for errno>" at error level.
void log_failure(const char* call) {
    ara::log::LogError() << "comrouterd: " << call << " failed: " << std::strerror(errno);
}

void make_parent_directories(const std::string& path) {
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        ::mkdir(path.substr(0, slash).c_str(), 0755);
    }
}

// Makes way for the daemon's socket: true when nothing is at the path, or a
// socket that no daemon serves any more (then removed).  Anything else there
// stays, and the reason is logged.
bool make_way(const sockaddr_un& address) {
    const char* path = address.sun_path;
    struct stat status {};
    if (::lstat(path, &status) != 0) {
        if (errno == ENOENT) {
            return true;
        }
        ara::log::LogError() << "comrouterd: cannot check " << path << ": " << std::strerror(errno);
        return false;
    }
    if (!S_ISSOCK(status.st_mode)) {
        ara::log::LogError() << "comrouterd: " << path << " is not a socket; it is left in place";
        return false;
    }
    // A daemon whose backlog is full refuses at once with EAGAIN.
    posix::UniqueFd probe(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!probe) {
        log_failure("socket()");
        return false;
    }
    if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 || errno == EAGAIN) {
        ara::log::LogError() << "comrouterd: another daemon serves " << path;
        return false;
    }
    ::unlink(path);  // left behind by a daemon that died
    return true;
}

// Removes the socket at the path if it is still the one this daemon made
// (another daemon may have taken the path over).
void remove_own_socket(const std::string& path, const struct stat& made) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode) && status.st_dev == made.st_dev &&
        status.st_ino == made.st_ino) {
        ::unlink(path.c_str());
    }
}

int usage() {
    ara::log::LogError() << "usage: comrouterd [-s <socket path>] [-p <policy file>]";
    return 2;
}

constexpr const char* kDefaultPolicyPath = "/etc/comrouterd/policy.json";

// The policy of the file, or of no file when none is named and nothing is
// at the default path; nothing (and the reason logged) when the file cannot
// be taken.  Either file is read as a trusted file: a file that is refused
// (posix/trusted_file.h) ends the start whichever way it was named; only the
// default path with nothing at all there (not even a symbolic link) means no
// policy.
std::optional<zn::com::router::Provider_policy> read_policy(const std::string& named) {
    using zn::com::router::Provider_policy;
    const uid_t user = ::geteuid();
    const std::string path = named.empty() ? kDefaultPolicyPath : named;
    const posix::TrustedFile file = posix::ReadTrustedFile(path, Provider_policy::max_file_bytes);
    if (named.empty() && file.refusal == posix::FileRefusal::missing) {
        ara::log::LogInfo() << "comrouterd: no policy file; services are offered by root and user "
                            << static_cast<std::uint32_t>(user) << " only";
        return Provider_policy(user);
    }
    if (!file) {
        ara::log::LogError() << "comrouterd: policy " << file.error().c_str();
        return std::nullopt;
    }
    try {
        std::vector<std::string> notes;
        Provider_policy policy = Provider_policy::parse(file.text, user, notes);
        for (const auto& note : notes) {
            ara::log::LogWarn() << "comrouterd: policy " << path.c_str() << ": " << note.c_str() << "; left out";
        }
        ara::log::LogInfo() << "comrouterd: policy " << path.c_str();
        return policy;
    } catch (const std::exception& e) {
        ara::log::LogError() << "comrouterd: policy " << path.c_str() << ": " << e.what();
        return std::nullopt;
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Info lines (the policy taken, ready) are shown; ARA_LOG_LEVEL may show
    // more.
    ara::log::InitLogging("CRTR", "communication daemon", ara::log::LogLevel::kInfo, ara::log::LogMode::kRemote, "");
    std::string path = zn::com::runtime::socket_path();
    std::string policy_path;
    for (int i = 1; i < argc; ++i) {
        // An empty value is a usage error: "-p ''" must not quietly mean the
        // default policy.
        if (std::strcmp(argv[i], "-s") == 0 && i + 1 < argc && argv[i + 1][0] != '\0') {
            path = argv[++i];
        } else if (std::strcmp(argv[i], "-p") == 0 && i + 1 < argc && argv[i + 1][0] != '\0') {
            policy_path = argv[++i];
        } else {
            return usage();
        }
    }
    auto policy = read_policy(policy_path);
    if (!policy) {
        return 1;
    }

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    posix::UniqueFd signal_fd(::signalfd(-1, &signals, SFD_CLOEXEC));
    ::signal(SIGPIPE, SIG_IGN);

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof(address.sun_path)) {
        ara::log::LogError() << "comrouterd: socket path too long: " << path.c_str();
        return 1;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    make_parent_directories(path);

    posix::UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!fd || !signal_fd) {
        log_failure(fd ? "signalfd()" : "socket()");
        return 1;
    }
    if (!make_way(address)) {
        return 1;
    }
    // The socket gets its mode while it is made (the umask) and once more
    // explicitly, whatever umask the daemon was started with.
    struct stat made {};
    const mode_t umask = ::umask(0777 & ~kSocketMode);
    const bool bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    ::umask(umask);
    if (!bound || ::chmod(path.c_str(), kSocketMode) != 0 || ::lstat(path.c_str(), &made) != 0) {
        log_failure("bind()");
        return 1;
    }
    if (::listen(fd.get(), 64) < 0) {
        log_failure("listen()");
        return 1;
    }
    ara::log::LogInfo() << "comrouterd ready on " << path.c_str();
    zn::krt::startup::report_ready();

    zn::com::router::Server(std::move(fd), std::move(signal_fd), std::move(*policy)).run();
    remove_own_socket(path, made);
    return 0;
}
