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

namespace scratch {

class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "varnik-test-XXXXXX").string();
        if (mkdtemp(pattern.data())) path_ = pattern;
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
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
