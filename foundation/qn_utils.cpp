// Stand-in until qn_utils lands.
#include "foundation/qn_utils.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/qn_logging.h"

namespace agent_utils {

int qn_recursive_mkdir(const char* path, int mode, int set_group_id, const char* group) {
    struct stat st;
    if (stat(path, &st) == 0 && S_ISDIR(st.st_mode)) return 0;
    std::string copy(path);
    if (copy.empty() || copy.back() != '/') copy += '/';
    for (size_t i = 1; i < copy.size(); ++i) {
        if (copy[i] != '/') continue;
        std::string prefix = copy.substr(0, i);
        if (stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        if (mkdir(prefix.c_str(), mode) != 0) {
            qn_log(2, 0, "Could not create directory %s", path);
            return -1;
        }
        if (group) {
            if (const struct group* g = getgrnam(group)) (void)!chown(prefix.c_str(), -1, g->gr_gid);
        }
        if (set_group_id) chmod(prefix.c_str(), mode | 02000);
    }
    return 0;
}

FILE* qn_fopen(const char* path, const char* mode, int permissions) {
    int flags;
    switch (mode[0]) {
        case 'r': flags = 0; break;
        case 'w': flags = O_CREAT | O_TRUNC; break;
        case 'a': flags = O_CREAT | O_APPEND; break;
        default: return nullptr;
    }
    if (strchr(mode, '+')) flags |= O_RDWR;
    else flags |= mode[0] == 'r' ? O_RDONLY : O_WRONLY;
    if (strchr(mode, 'x')) flags |= O_EXCL;
    if (strchr(mode, 'e')) flags |= O_CLOEXEC;
    int fd = open(path, flags | O_LARGEFILE, permissions);
    if (fd < 0) return nullptr;
    FILE* f = fdopen(fd, mode);
    if (!f) close(fd);
    return f;
}

}  // namespace agent_utils
