#include "foundation/qn_utils.h"

#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace agent_utils {

// Stand-in until foundation/qn_utils lands.
int qn_recursive_mkdir(const char* path, int mode, int set_gid, const char* group) {
    std::string p(path);
    if (p.empty() || p.back() != '/') p += '/';
    for (size_t i = 1; i < p.size(); ++i) {
        if (p[i] != '/') continue;
        const std::string prefix = p.substr(0, i);
        struct stat st;
        if (stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        if (mkdir(prefix.c_str(), mode) != 0) return -1;
        if (group)
            if (const struct group* g = getgrnam(group)) (void)!chown(prefix.c_str(), -1, g->gr_gid);
        if (set_gid) chmod(prefix.c_str(), mode | 02000);
    }
    return 0;
}

// Stand-in until foundation/qn_utils lands.
FILE* qn_fopen(const char* path, const char* mode, int permissions) {
    int flags = strchr(mode, '+') ? O_RDWR : (mode[0] == 'r' ? O_RDONLY : O_WRONLY);
    if (mode[0] == 'w') flags |= O_CREAT | O_TRUNC;
    else if (mode[0] == 'a') flags |= O_CREAT | O_APPEND;
    else if (mode[0] != 'r') return nullptr;
    if (strchr(mode, 'x')) flags |= O_EXCL;
    if (strchr(mode, 'e')) flags |= O_CLOEXEC;
    const int fd = open(path, flags, permissions);
    if (fd < 0) return nullptr;
    FILE* f = fdopen(fd, mode);
    if (!f) close(fd);
    return f;
}

// Stand-in until foundation/qn_utils lands.
const char* qn_version_string() {
    return "Quendrel Agent Version 0.182.0 Build 98a03621 (Package: varnikd )";
}

}  // namespace agent_utils
