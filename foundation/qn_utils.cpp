#include "foundation/qn_owners.h"
#include "foundation/qn_utils.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <grp.h>
#include <memory>
#include <mutex>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "daemon/qn_config.h"
#include "foundation/qn_logging.h"
#include "foundation/qn_path_utils.h"

namespace {

constexpr const char* kHiddenMarker = ".varnik-";

using agent_utils::FilePtr;

// Writes text at offset, cut so the whole name stays within the buffer.
void copy_cut(char* buffer, size_t offset, const std::string& text) {
    if (offset + 1 >= kUploadNameSize) return;
    const size_t length = std::min(text.size(), kUploadNameSize - 1 - offset);
    memcpy(buffer + offset, text.data(), length);
    buffer[offset + length] = '\0';
}

// One reading names the entry: seconds and microseconds of the same instant,
// so names sort in the order they were made.
int _buildUploadFileName(char* buffer, const char* prefix) {
    if (!buffer) {
        qn_log(2, 0, "No storage for filename");
        return 0;
    }
    buffer[0] = '\0';
    timeval now{};
    gettimeofday(&now, nullptr);
    tm fields{};
    const time_t seconds = now.tv_sec;
    gmtime_r(&seconds, &fields);
    char when[64];
    strftime(when, sizeof when, "%Y-%m-%d-H%H-M%M-S%S", &fields);
    char usec[16];
    snprintf(usec, sizeof usec, "%06ld", static_cast<long>(now.tv_usec));
    copy_cut(buffer, 0, std::string(qn_config->DataDir) + "/" + prefix + "varnik-" + when + "-US" + usec);
    return 1;
}

int build_with_suffix(char* buffer, const char* prefix, const char* suffix) {
    if (!_buildUploadFileName(buffer, prefix)) return 0;
    copy_cut(buffer, strlen(buffer), suffix);
    return 1;
}

// Start of the last path component, ignoring trailing slashes.
const char* entry_name(const char* path) {
    const char* end = path + strlen(path);
    while (end > path && end[-1] == '/') --end;
    const char* start = end;
    while (start > path && start[-1] != '/') --start;
    return start;
}

bool is_directory(const char* path) {
    struct stat st{};
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Linux's fopen letters beyond the first: '+', 'x', 'e'; others ('b') are ignored.
int open_flags(const char* mode) {
    // Close-on-exec always: the agent runs tar, scripts, su and java from any thread.
    int flags = O_LARGEFILE | O_CLOEXEC;
    const bool update = strchr(mode, '+') != nullptr;
    switch (mode[0]) {
    case 'r': flags |= update ? O_RDWR : O_RDONLY; break;
    case 'w': flags |= (update ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC; break;
    case 'a': flags |= (update ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND; break;
    default: return -1;
    }
    if (strchr(mode, 'x')) flags |= O_EXCL;
    return flags;
}

}  // namespace

int qn_buildHiddenFileName(char* buffer) { return _buildUploadFileName(buffer, "."); }

namespace agent_utils {

int qn_buildSystemFileName(char* buffer) { return build_with_suffix(buffer, ".", ".sys.json"); }

int qn_buildLogDataFileName(char* buffer, int log_id) {
    if (log_id == -1) return build_with_suffix(buffer, ".", ".bin");
    char suffix[32];
    snprintf(suffix, sizeof suffix, "-%d.bin", log_id);
    return build_with_suffix(buffer, ".", suffix);
}

int qn_buildDiagFileName(char* buffer) { return build_with_suffix(buffer, "", ".diag"); }

int qn_expose_upload_file(const char* path) {
    if (!path) return 0;
    const char* hidden = strstr(entry_name(path), kHiddenMarker);
    if (!hidden) return 0;
    const std::string target = std::string(qn_config->DataDir) + "/" + (hidden + 1);
    if (rename(path, target.c_str()) != 0) return 0;
    // The new name reaches the disk now, so a power cut cannot take it back.
    if (!qn_sync_dir(qn_config->DataDir)) qn_log(2, 0, "could not sync %s (%d)", qn_config->DataDir, errno);
    return 1;
}

int qn_exposeDiagUploadFile(char* path) {
    if (!path) return 0;
    char* last_slash = strrchr(path, '/');
    if (!last_slash) return 0;
    const std::string target = std::string(qn_config->DataDir) + "/" + (last_slash + 1);
    const int result = rename(path, target.c_str()) == 0 ? 0 : -1;
    *last_slash = '\0';
    rmdir(path);  // only an empty bundle directory goes
    return result;
}

int qn_chgrp(const char* path, const char* group) {
    const struct group* entry = getgrnam(group);
    if (!entry) return -1;
    return chown(path, static_cast<uid_t>(-1), entry->gr_gid);
}

namespace {

// On the new directory itself: one that another user swapped for a link
// between the mkdir and here is left alone, its target never changed.
void set_group_and_mode(const char* path, mode_t mode, bool set_group_id, const char* group) {
    if (!group && !set_group_id) return;
    const int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    const struct group* entry = group ? getgrnam(group) : nullptr;
    // A group that cannot be set is no failure of the call: the directory is there.
    if (entry) (void)!fchown(fd, static_cast<uid_t>(-1), entry->gr_gid);
    if (set_group_id) fchmod(fd, mode | 02000);
    close(fd);
}

}  // namespace

int qn_recursive_mkdir(const char* path, int mode, int set_group_id, const char* group) {
    if (!path) return -1;
    if (is_directory(path)) return 0;
    std::string walk(path);
    if (walk.empty() || walk.back() != '/') walk += '/';
    // The chain must fit the 260-byte buffer whole; a cut path would be a
    // different directory reported as made.
    if (walk.size() > 259) {
        qn_log(2, 0, "Could not create directory %s", path);
        return -1;
    }
    for (size_t i = 1; i < walk.size(); ++i) {
        if (walk[i] != '/') continue;
        walk[i] = '\0';
        const char* prefix = walk.c_str();
        if (!is_directory(prefix)) {
            if (mkdir(prefix, static_cast<mode_t>(mode)) != 0) {
                qn_log(2, 0, "Could not create directory %s", path);
                return -1;
            }
            set_group_and_mode(prefix, static_cast<mode_t>(mode), set_group_id != 0, group);
        }
        walk[i] = '/';
    }
    return 0;
}

int qn_open(const char* path, const char* mode, int permissions) {
    if (!path || !mode) return -1;
    const int flags = open_flags(mode);
    if (flags == -1) return -1;
    return open(path, flags, static_cast<mode_t>(permissions));
}

FILE* qn_fopen(const char* path, const char* mode, int permissions) {
    const int fd = qn_open(path, mode, permissions);
    if (fd == -1) return nullptr;
    FILE* stream = fdopen(fd, mode);
    if (!stream) close(fd);
    return stream;
}

int qn_exec_cmd(const char* command) {
    FILE* pipe = popen(command, "w");
    if (!pipe) {
        qn_log(3, 0, "popen() failed for '%s' : %d", command, errno);
        return -1;
    }
    return pclose(pipe);
}

namespace {

std::atomic<bool (*)()> g_exec_abort{nullptr};

bool exec_aborted() {
    bool (*const aborted)() = g_exec_abort.load(std::memory_order_acquire);
    return aborted && aborted();
}

int stop_child(pid_t child) {
    int status = 0;
    kill(child, SIGKILL);
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

int wait_for(pid_t child, int limit_ms) {
    int status = 0;
    for (int waited = 0; limit_ms == 0 || waited < limit_ms; waited += 20) {
        const pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child) return status;
        if (done < 0 && errno != EINTR) return -1;
        if (exec_aborted()) {
            qn_log(3, 0, "pid %d stopped for the shut-down", static_cast<int>(child));
            stop_child(child);
            return -1;
        }
        if (done == 0) usleep(20000);
    }
    qn_log(3, 0, "pid %d did not finish within %d ms; stopped", static_cast<int>(child), limit_ms);
    return stop_child(child);
}

}  // namespace

void qn_exec_set_abort(bool (*aborted)()) { g_exec_abort.store(aborted, std::memory_order_release); }

int qn_exec_argv(const char* const* argv, int output_fd, bool quiet_errors, int limit_ms, bool errors_to_output) {
    if (!argv || !argv[0]) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (output_fd >= 0) posix_spawn_file_actions_adddup2(&actions, output_fd, STDOUT_FILENO);
    if (quiet_errors) posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    else if (errors_to_output && output_fd >= 0) posix_spawn_file_actions_adddup2(&actions, output_fd, STDERR_FILENO);
    pid_t child = -1;
    const int rc = posix_spawnp(&child, argv[0], &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    return wait_for(child, limit_ms);
}

char* qn_getline(char* buffer, int size, FILE* stream) {
    if (!buffer || size < 2 || !stream) return nullptr;  // fgets could never fill a line
    while (fgets(buffer, size, stream)) {
        const size_t length = strlen(buffer);
        if (length <= 1) continue;
        if (buffer[length - 1] == '\n') buffer[length - 1] = '\0';
        return buffer;
    }
    if (ferror(stream)) qn_log(3, 3600, "qn_getline: error reading stream");
    return nullptr;
}

int qn_getProcLine2(const char* path, const char* pattern, char* buffer, int* count, size_t size,
                    const char* pattern2, char* buffer2) {
    if (!path || !pattern || !count || !buffer) return 0;
    FilePtr file(fopen(path, "rbe"));
    if (!file) return 0;
    std::vector<char> line(4096);
    int matched = 0;
    while (qn_getline(line.data(), static_cast<int>(line.size()), file.get())) {
        const char* hit = strstr(line.data(), pattern);
        if (hit) {
            if (matched++ == 0) snprintf(buffer, size, "%s", hit);
            continue;
        }
        const char* hit2 = pattern2 && buffer2 ? strstr(line.data(), pattern2) : nullptr;
        if (hit2) snprintf(buffer2, size, "%s", hit2);
    }
    *count = matched;
    if (fclose(file.release()) != 0) qn_log(2, 0, "qn_getProcLine2:close");
    return matched > 0 ? 1 : 0;
}

int qn_getProcLine(const char* path, const char* pattern, char* buffer, int* count, size_t size) {
    return qn_getProcLine2(path, pattern, buffer, count, size, nullptr, nullptr);
}

const char* qn_version_string() {
    static char banner[260];
    static std::once_flag built;
    std::call_once(built, [] {
        snprintf(banner, sizeof banner, "Quendrel Agent Version %s Build %s%s (Package: %s )", "0.182.0", "98a03621",
                 "", "varnikd");
    });
    return banner;
}

char* qn_combine_path_file(const char* directory, const char* file, const char* alternative) {
    if (!file) file = alternative;
    const size_t length = (directory ? strlen(directory) : 0) + (file ? strlen(file) : 0);
    if (length == 0) return nullptr;
    char* joined = static_cast<char*>(calloc(length + 2, 1));
    if (!joined) return nullptr;
    if (directory)
        snprintf(joined, length + 2, "%s/%s", directory, file ? file : "");
    else
        snprintf(joined, length + 2, "%s", file);
    return joined;
}

}  // namespace agent_utils

void atomicSetUInt32Bits(uint32_t* word, uint32_t bits) {
    if (!word || !bits) return;
    std::atomic_ref<uint32_t> target(*word);
    uint32_t seen = target.load();
    while ((seen & bits) != bits && !target.compare_exchange_weak(seen, seen | bits)) {
    }
}

void atomicClearUInt32Bits(uint32_t* word, uint32_t bits) {
    if (!word || !bits) return;
    std::atomic_ref<uint32_t> target(*word);
    uint32_t seen = target.load();
    while ((seen & bits) != 0 && !target.compare_exchange_weak(seen, seen & ~bits)) {
    }
}
