// Whole-file and whole-tree operations: removal, parent-creating mkdir,
// copies, disk usage and in-place gzip. Used by the upload pass, the disk
// limits, the cache, the diagnostic bundle and the collection thread.
// Tree walks never follow a symbolic link found inside the tree.
#pragma once

#include <cstdint>
#include <string>

bool qn_unlink_dir(const std::string& directory);
bool qn_unlink(const std::string& path);
bool qn_mkpath(const std::string& path);
bool qn_copy_file(const std::string& source, const std::string& destination);
bool qn_copy_dir(const std::string& source, const std::string& destination);
// Bytes allocated to the tree; UINT64_MAX when the directory cannot be opened.
uint64_t qn_calc_dir_usage(const std::string& directory);
// Replaces path by path + ".gz"; the original stays when anything fails.
bool qn_zlib_compress(const std::string& path);
