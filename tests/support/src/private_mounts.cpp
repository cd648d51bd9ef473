#include "test_support/private_mounts.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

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

}  // namespace

void EnterPrivateMounts(bool writable_etc) {
    if (unshare(CLONE_NEWNS) != 0) {
        Fail("unshare");
    }
    // Nothing mounted from here on may reach the machine's namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        Fail("making / private");
    }
    MountTmpfs("/tmp", "1777");
    MountTmpfs("/var/run", "0755");
    MountTmpfs("/dev/shm", "1777");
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
