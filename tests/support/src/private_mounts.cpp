#include "test_support/private_mounts.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "posix/unique_fd.h"

namespace test_support {
namespace {

[[noreturn]] void Fail(const std::string& step) {
    throw std::runtime_error("private mounts: " + step + ": " + std::strerror(errno));
}

void MountTmpfs(const char* target, const char* mode) {
    const std::string options = std::string("mode=") + mode;
    if (mount("tmpfs", target, "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        Fail(std::string("tmpfs on ") + target);
    }
}

// The directories that get fresh mounts, as paths resolve them (/var/run is
// usually a link to /run).
constexpr const char* kReplaced[] = {"/tmp/", "/run/", "/var/run/", "/dev/shm/"};

std::string RealPath(const char* path) {
    char resolved[PATH_MAX];
    return realpath(path, resolved) != nullptr ? std::string(resolved) : std::string();
}

// A checkout may lie under a directory that is replaced (a clone in /tmp):
// the entry right below it that holds this program or the working directory
// (e.g. /tmp/clone) is opened before the mounts and bound back at its path
// afterwards, so that the build's programs and the sources stay reachable.
class KeptEntries {
public:
    KeptEntries() {
        for (const std::string& path : {RealPath("/proc/self/exe"), RealPath(".")}) {
            for (const char* replaced : kReplaced) {
                const std::string prefix(replaced);
                if (path.compare(0, prefix.size(), prefix) != 0 || path.size() == prefix.size()) {
                    continue;
                }
                const std::string entry = path.substr(0, path.find('/', prefix.size()));
                bool known = false;
                for (const auto& kept : m_entries) {
                    known = known || kept.first == entry;
                }
                if (!known) {
                    posix::UniqueFd fd(open(entry.c_str(), O_PATH | O_CLOEXEC));
                    if (!fd) {
                        Fail("open " + entry);
                    }
                    m_entries.emplace_back(entry, std::move(fd));
                }
            }
        }
    }

    void BindBack() const {
        for (const auto& [entry, fd] : m_entries) {
            // A mount point of the same kind: a directory, or a file for a
            // program right in the replaced directory.
            struct stat status {};
            if (fstat(fd.get(), &status) != 0) {
                Fail("stat " + entry);
            }
            const bool made = S_ISDIR(status.st_mode)
                                  ? mkdir(entry.c_str(), 0755) == 0 || errno == EEXIST
                                  : posix::UniqueFd(open(entry.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600)).valid();
            const std::string source = "/proc/self/fd/" + std::to_string(fd.get());
            if (!made || mount(source.c_str(), entry.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
                Fail("binding back " + entry);
            }
        }
    }

private:
    std::vector<std::pair<std::string, posix::UniqueFd>> m_entries;
};

}  // namespace

void EnterPrivateMounts(bool writable_etc) {
    if (unshare(CLONE_NEWNS) != 0) {
        Fail("unshare");
    }
    // Nothing mounted from here on may reach the machine's namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        Fail("making / private");
    }
    const KeptEntries kept;
    MountTmpfs("/tmp", "1777");
    MountTmpfs("/var/run", "0755");
    MountTmpfs("/dev/shm", "1777");
    kept.BindBack();
    if (writable_etc) {
        const std::string base = "/tmp/.private-etc";
        const std::string upper = base + "/upper";
        const std::string work = base + "/work";
        for (const std::string& dir : {base, upper, work}) {
            if (mkdir(dir.c_str(), 0755) != 0) {
                Fail("mkdir " + dir);
            }
        }
        const std::string options = "lowerdir=/etc,upperdir=" + upper + ",workdir=" + work;
        if (mount("overlay", "/etc", "overlay", 0, options.c_str()) != 0) {
            Fail("overlay on /etc");
        }
    }
}

}  // namespace test_support
