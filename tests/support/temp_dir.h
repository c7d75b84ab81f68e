// A private directory under the system's temporary directory for one test,
// removed with everything in it when the test ends, also when it fails.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace varnik_test {

struct TempDir {
    std::filesystem::path path;  // empty when the directory could not be made

    // Under base, the system's temporary directory unless a test needs
    // another file system.
    explicit TempDir(const char* tag = "varnik-test",
                     const std::filesystem::path& base = std::filesystem::temp_directory_path()) {
        std::string pattern = (base / (std::string(tag) + "-XXXXXX")).string();
        if (mkdtemp(pattern.data())) path = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
};

// For a test whose child is a fresh run of this program (a "threadsafe" death
// test): the child's set-up makes its own temporary directories, and it ends
// by _exit, so it can never remove them. While this lives, TMPDIR points into a
// directory of the test, which goes with whatever the children left in it.
struct ChildrenTempDir {
    ChildrenTempDir() : had_(getenv("TMPDIR") != nullptr), saved_(had_ ? getenv("TMPDIR") : "") {
        if (!dir.path.empty()) setenv("TMPDIR", dir.path.c_str(), 1);
    }
    ~ChildrenTempDir() {
        if (had_)
            setenv("TMPDIR", saved_.c_str(), 1);
        else
            unsetenv("TMPDIR");
    }
    ChildrenTempDir(const ChildrenTempDir&) = delete;
    ChildrenTempDir& operator=(const ChildrenTempDir&) = delete;
    TempDir dir{"varnik-children"};

private:
    bool had_;
    std::string saved_;
};

// The process's umask set for one scope (the daemon runs with 0), and put back after.
struct UmaskOf {
    explicit UmaskOf(mode_t mask) : saved(umask(mask)) {}
    ~UmaskOf() { umask(saved); }
    UmaskOf(const UmaskOf&) = delete;
    UmaskOf& operator=(const UmaskOf&) = delete;
    mode_t saved;
};

}  // namespace varnik_test
