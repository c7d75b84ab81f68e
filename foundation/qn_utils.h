// File-level helpers: upload entry names, directory chains with a group,
// files opened with explicit permissions, the version banner.
#pragma once

#include <cstdio>

namespace agent_utils {
int qn_recursive_mkdir(const char* path, int mode, int set_gid, const char* group);
FILE* qn_fopen(const char* path, const char* mode, int permissions);
const char* qn_version_string();
}  // namespace agent_utils
