// Stand-in until qn_os lands.
#include "collection/qn_os.h"

#include <cstdint>
#include <sys/syscall.h>
#include <unistd.h>

namespace agent_utils {

int qn_os_ftok(int id) {
    return static_cast<int>(0xACD53100u | (static_cast<uint32_t>(id) & 0xFFu));
}

int qn_os_get_threadID() { return static_cast<int>(syscall(SYS_gettid)); }

}  // namespace agent_utils
