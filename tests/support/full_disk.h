// A full file system for tests of failed writes: a small tmpfs mounted on a
// directory and filled, so that every later write there fails with ENOSPC
// while names can still be made. Only for a child in a private mount namespace.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace varnik_test {

inline bool mount_full_tmpfs(const std::string& dir) {
    if (mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k") != 0) return false;
    const int fd = open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    char block[4096] = {};
    while (write(fd, block, sizeof block) > 0) {
    }
    const bool full = errno == ENOSPC;
    close(fd);
    return full;
}

}  // namespace varnik_test
