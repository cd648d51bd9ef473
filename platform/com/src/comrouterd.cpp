// comrouterd: the platform's communication daemon.  It keeps the registry of
// offered service instances, tells searching processes about every change,
// forwards event samples to subscribers and method calls to providers, and
// forgets everything of a process when its connection closes.
//
//   comrouterd [-s <socket path>]
//
// Without -s the socket is ZN_COM_SOCKET, or the platform's default path.
// Prints "comrouterd ready on <path>" once it accepts connections; SIGINT or
// SIGTERM end it with status 0.
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "ara/log/logging.h"
#include "posix/unique_fd.h"
#include "server.h"
#include "zn/com/runtime.h"

namespace {

void make_parent_directories(const std::string& path) {
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        ::mkdir(path.substr(0, slash).c_str(), 0755);
    }
}

int usage() {
    std::fprintf(stderr, "usage: comrouterd [-s <socket path>]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string path = zn::com::runtime::socket_path();
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-s") == 0 && i + 1 < argc) {
            path = argv[++i];
        } else {
            return usage();
        }
    }
    ara::log::InitLogging("CRTR", "communication daemon", ara::log::LogLevel::kWarn, ara::log::LogMode::kRemote, "");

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
        std::fprintf(stderr, "comrouterd: socket path too long: %s\n", path.c_str());
        return 1;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    make_parent_directories(path);

    posix::UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!fd || !signal_fd) {
        std::perror("socket() failed");
        return 1;
    }
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
        std::fprintf(stderr, "comrouterd: another daemon serves %s\n", path.c_str());
        return 1;
    }
    ::unlink(path.c_str());  // left behind by a daemon that died
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) < 0) {
        std::perror("bind() failed");
        return 1;
    }
    if (::listen(fd.get(), 64) < 0) {
        std::perror("listen() failed");
        return 1;
    }
    std::printf("comrouterd ready on %s\n", path.c_str());
    std::fflush(stdout);

    zn::com::router::Server(std::move(fd), std::move(signal_fd)).run();
    ::unlink(path.c_str());
    return 0;
}
