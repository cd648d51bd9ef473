// Whether a process may keep state in a file that others could reach: the
// file must belong to the process's user or to root, and no other user may
// write it.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace posix {

// Empty when only this process's user (or root) can change the file that
// `info` describes; otherwise why not: "belongs to another user (uid <n>)"
// or "is writable by other users (mode <octal>)".
inline std::string OwnershipProblem(const struct stat& info) {
    if (info.st_uid != ::geteuid() && info.st_uid != 0) {
        return "belongs to another user (uid " + std::to_string(info.st_uid) + ")";
    }
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", info.st_mode & 07777);
        return "is writable by other users (mode " + std::string(mode) + ")";
    }
    return {};
}

}  // namespace posix
