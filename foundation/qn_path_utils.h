// Whole-file and whole-tree operations: removal, parent-creating mkdir,
// copies, disk usage and in-place gzip. Used by the upload pass, the disk
// limits, the cache, the diagnostic bundle and the collection thread.
// Tree walks never follow a symbolic link found inside the tree.
#pragma once

#include <cstdint>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

bool qn_unlink_dir(const std::string& directory);
bool qn_unlink(const std::string& path);
bool qn_mkpath(const std::string& path);
// Copies never follow a link at either end: the source must be a regular file
// (a directory for qn_copy_dir), and the destination is written under a fresh
// name made with O_EXCL and renamed into place, so a planted link or hard link
// is replaced, never written through.
bool qn_copy_file(const std::string& source, const std::string& destination);
bool qn_copy_dir(const std::string& source, const std::string& destination);
// Bytes allocated to the tree; UINT64_MAX when the directory cannot be opened.
uint64_t qn_calc_dir_usage(const std::string& directory);
// Replaces path by path + ".gz" (mode 0640, group varnik); the original stays
// when anything fails, and goes only once the gzip is on disk whole.
bool qn_zlib_compress(const std::string& path);

// ---- Files the agent writes for upload ----

// Every data entry, log upload file and system file is 0640, group varnik:
// read by the platform's local tools of that group, by no other user. Sets
// both on the open file (the group when it exists and may be given).
void qn_own_agent_file(int fd);
// Flushes an open file or directory to disk; false (errno set) when it failed.
// A file is synced before the rename that publishes it, and its directory
// after, so a power cut never leaves a published entry empty or cut short.
bool qn_sync(int fd);
bool qn_sync_dir(const char* path);

// ---- Files in directories other users may write (data and keep directory) ----

// Opens a regular file with O_NOFOLLOW and refuses anything else (a link,
// FIFO, device, directory, socket) with -1 and errno ELOOP, EISDIR or EINVAL.
// O_TRUNC is applied only after the check. Never blocks on a FIFO. Use it for
// every file the root agent opens by name in the data directory.
int qn_open_regular(const char* path, int flags, mode_t mode = 0);
int qn_open_regular_at(int dir_fd, const char* name, int flags, mode_t mode = 0);
// Writes all size bytes, again after a short or interrupted write; false on an
// error (errno says which) or a write that takes nothing.
bool qn_write_all(int fd, const void* data, size_t size);
// The entries of an open directory in the order it lists them, without "." and
// "..": read through a fresh descriptor, so dir_fd and its position are left
// alone. Empty when the directory cannot be read.
std::vector<std::string> qn_dir_names(int dir_fd);
// Opens the directory and every directory above it one by one with
// O_NOFOLLOW, so that no link on the way is followed; with create, missing
// ones are made with mode 0775. A relative path starts at the working
// directory; ".." is refused. When parent is given it receives the state of
// the directory above the last one. -1 on failure.
int qn_open_dir_nofollow(const std::string& path, bool create, struct stat* parent = nullptr);
// The same operations relative to an open directory, for trees other users can
// write: nothing follows a link, creations use O_CREAT|O_EXCL|O_NOFOLLOW.
// Each name is one entry of its directory; a name with a slash is refused.
bool qn_unlink_at(int dir_fd, const char* name);
bool qn_copy_file_at(int from_dir, const char* from, int to_dir, const char* to);
bool qn_copy_dir_at(int from_dir, const char* from, int to_dir, const char* to);
