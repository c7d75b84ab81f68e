// File-level toolbox: directory chains with group and set-group-id, and
// fopen-style opens with explicit permissions.
// Stand-in until qn_utils lands: only what the log needs.
#pragma once

#include <cstdio>

namespace agent_utils {

int qn_recursive_mkdir(const char* path, int mode, int set_group_id, const char* group);
FILE* qn_fopen(const char* path, const char* mode, int permissions);

}  // namespace agent_utils
