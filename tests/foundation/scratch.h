// Test helpers: a temporary directory removed with its content, and a forked
// child in a private mount namespace for work that needs fixed system paths.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/temp_dir.h"

namespace scratch {

// The shared temporary-directory owner, with its path as text.
class TempDir {
public:
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    varnik_test::TempDir owner_;
    std::string path_ = owner_.path.string();
};

// Whole-text match of an extended expression; group 1, when asked for, into *group.
inline bool full_match(const std::string& text, const std::string& pattern, std::string* group = nullptr) {
    regex_t expression;
    if (regcomp(&expression, ("^(" + pattern + ")$").c_str(), REG_EXTENDED) != 0) return false;
    regmatch_t found[3];
    const bool ok = regexec(&expression, text.c_str(), 3, found, 0) == 0;
    if (ok && group && found[2].rm_so >= 0) *group = text.substr(found[2].rm_so, found[2].rm_eo - found[2].rm_so);
    regfree(&expression);
    return ok;
}

// Exit status of the child; 77 when no private namespace can be had (skip).
inline int run_in_private_mounts(const std::function<int()>& work) {
    const pid_t child = fork();
    if (child == 0) {
        if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(77);
        _exit(work());
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

}  // namespace scratch
