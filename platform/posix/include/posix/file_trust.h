// Whether a process may keep state in, or take orders from, a file that
// others could reach: the file must belong to the process's user or to root,
// and no other user may write it.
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

// What kind of file `info` describes, as "a directory", "a FIFO", ...
inline const char* FileKind(const struct stat& info) {
    switch (info.st_mode & S_IFMT) {
        case S_IFREG:
            return "a regular file";
        case S_IFDIR:
            return "a directory";
        case S_IFIFO:
            return "a FIFO";
        case S_IFCHR:
            return "a character device";
        case S_IFBLK:
            return "a block device";
        case S_IFSOCK:
            return "a socket";
        case S_IFLNK:
            return "a symbolic link";
        default:
            return "a file of unknown type";
    }
}

// Empty when `info` describes a regular file that only this process's user
// (or root) can change; otherwise why not: "is not a regular file but a
// FIFO" (and so on for the other kinds), or the OwnershipProblem.
inline std::string TrustProblem(const struct stat& info) {
    if (!S_ISREG(info.st_mode)) {
        return std::string("is not a regular file but ") + FileKind(info);
    }
    return OwnershipProblem(info);
}

}  // namespace posix
