// Archives a whole directory tree into "<directory>.tar" in name order, for
// the diagnostic bundle. Only directories and regular files go in; links and
// special files are left out, and the walk never changes the working directory.
#pragma once

#include <sys/stat.h>

#include "foundation/microtar.h"

// The archive's path (a buffer the next call overwrites), or NULL when the
// directory cannot be read or the archive cannot be written whole.
const char* qn_tar_create(const char* directory);

// Add a member named by its path relative to the working directory.
void qn_tar_add_dir(mtar_t* tar, const char* member, const struct stat* info);
void qn_tar_add_file(mtar_t* tar, const char* member, const struct stat* info);
