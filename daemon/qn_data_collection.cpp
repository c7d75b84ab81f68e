#include "daemon/qn_data_collection.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <optional>
#include <strings.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <unistd.h>

#include "collection/qn_os.h"
#include "daemon/qn_collection_path.h"
#include "daemon/qn_collector.h"
#include "daemon/qn_collector_api.h"
#include "daemon/qn_config.h"
#include "daemon/qn_http_request.h"
#include "foundation/json.h"
#include "foundation/qn_json.h"
#include "foundation/qn_logging.h"
#include "foundation/qn_owners.h"
#include "foundation/qn_path_utils.h"
#include "foundation/qn_time_lin.h"
#include "foundation/qn_time_util.h"
#include "foundation/qn_utils.h"

std::atomic<unsigned> g_new_upload_files{0};
bool streamer_req_backoff = false;

// The main thread's sleeps end at once when a shut-down signal comes.
CollectorClock g_collector_clock = {
    qni_time_monotonic_sec,
    [] { return time(nullptr); },
    qn_sleep_unless_shutdown,
};

namespace {

constexpr uint64_t kFreeSpaceFloorKB = 10240;
constexpr const char* kEntryTimeFormat = "varnik-%Y-%m-%d-H%H-M%M-S%S";
constexpr size_t kPathRoom = 260;

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

bool is_directory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

std::string base_name(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "%s/%s" within the fixed room of an entry path; empty when it would not fit.
std::string join_bounded(const std::string& dir, const char* name, size_t room = kPathRoom) {
    std::string path = dir + "/" + name;
    return path.size() < room ? path : std::string();
}

using agent_utils::DirPtr;
using agent_utils::Fd;

const char* scandir_reason(int error) {
    switch (error) {
        case ENOMEM: return "insufficient memory";
        case ENOTDIR: return "path is not a directory";
        case ENOENT: return "path does not exist";
        default: return "scandir failed";
    }
}

bool name_starts(const dirent* entry, const char* prefix) {
    return entry && strncmp(entry->d_name, prefix, strlen(prefix)) == 0;
}

}  // namespace

std::vector<std::string> qn_scandir(const char* dir, EntryFilter filter) {
    std::vector<std::string> names;
    DirPtr d(opendir(dir));
    if (!d) {
        qn_log(2, 0, "%s, %s", dir, scandir_reason(errno));
        return names;
    }
    while (const dirent* e = readdir(d.get()))
        if (!filter || filter(e)) names.emplace_back(e->d_name);
    std::sort(names.begin(), names.end());
    return names;
}

bool _is_upfile(const dirent* entry) { return name_starts(entry, "varnik-"); }
bool qn_upload_file_filter(const dirent* entry) { return name_starts(entry, "varnik-"); }
bool _is_dotfile(const dirent* entry) { return name_starts(entry, ".varnik-"); }

int64_t qn_upload_entry_time(const std::string& name) {
    // Only a name that starts like a time goes to the parser, which logs every refusal.
    static constexpr size_t kYear = 7;
    if (name.size() < kYear + 5 || name.compare(0, kYear, "varnik-") != 0 || name[kYear + 4] != '-') return -1;
    for (size_t i = kYear; i < kYear + 4; ++i)
        if (name[i] < '0' || name[i] > '9') return -1;
    return qn_time_to_seconds_since_epoch(name.c_str(), kEntryTimeFormat);
}

// ---- The writing gate ----

namespace agent_utils {

bool qn_should_create_data(bool force) {
    if (force) return true;
    return qn_avail_disk_space() && qn_avail_disk_space_time();
}

bool qn_measure_disk_space(DiskFigures& figures) {
    const std::string dir = qn_config->DataDir;
    figures.free_kb = qn_os_statfs(dir.c_str());
    if (figures.free_kb == 0) {
        qn_log(2, 0, "statfs fails for local data dir:%s", dir.c_str());
        return false;
    }
    figures.used_bytes = qn_calc_dir_usage(dir);
    if (figures.used_bytes == UINT64_MAX) {
        qn_log(2, 0, "In %s, unable to determine space usage", dir.c_str());
        return false;
    }
    return true;
}

bool qn_disk_space_within(const DiskFigures& figures, bool log) {
    const qn_config_snapshot c = qn_config.snapshot();
    const char* dir = c->DataDir;
    if (figures.free_kb < kFreeSpaceFloorKB) {
        if (log)
            qn_log(2, 0, "In %s, %lluKB are required by the agent but only %lluKB are available", dir,
                   static_cast<unsigned long long>(kFreeSpaceFloorKB), static_cast<unsigned long long>(figures.free_kb));
        return false;
    }
    const uint64_t allowed_mb = c->DiskSpace;
    if (allowed_mb * 1024 < figures.used_bytes / 1024) {
        if (log)
            qn_log(2, 0, "In %s, %lluMB are allowed for the agent but %lluMB have been used", dir,
                   static_cast<unsigned long long>(allowed_mb),
                   static_cast<unsigned long long>(figures.used_bytes / 1048576));
        return false;
    }
    return true;
}

bool qn_avail_disk_space() {
    DiskFigures figures;
    return qn_measure_disk_space(figures) && qn_disk_space_within(figures, true);
}

bool qn_download_may_grow(int fd) {
    struct statvfs fs;
    if (fstatvfs(fd, &fs) != 0) return true;  // a file system that cannot say is not taken for full
    const uint64_t free_kb = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize / 1024;
    return free_kb >= kFreeSpaceFloorKB;
}

bool qn_avail_disk_space_time() {
    // The oldest entry that carries a time: the republished system file sorts
    // first and has none, and must not hide the age of the data behind it.
    for (const std::string& name : qn_scandir(qn_config->DataDir, qn_upload_file_filter)) {
        const int64_t stamp = qn_upload_entry_time(name);
        if (stamp >= 0) return (g_collector_clock.wall_sec() - stamp) / 3600 < qn_config->DiskSpaceTime;
    }
    return true;
}

}  // namespace agent_utils

// ---- Data cache, data keep and system files ----

namespace {

// Built from DataDir at first use; a later settings read does not move them.
struct CachePaths {
    std::string cache;
    bool cache_ready = false;
    std::string active_sysfile;
    std::string hidden_republished;
    bool sysfile_ready = false;
};
CachePaths g_cache;

void set_up_sysfile_paths() {
    if (g_cache.sysfile_ready) return;
    g_cache.active_sysfile = join_bounded(qn_config->DataDir, ".varnik-active.sys.json");
    g_cache.hidden_republished = join_bounded(qn_config->DataDir, ".varnik-0.sys.json");
    g_cache.sysfile_ready = true;
}

}  // namespace

// Safe to repeat: the path stays the first one, but a cache directory that was
// removed since is made again.
void qn_data_cache_init() {
    if (!g_cache.cache_ready) {
        g_cache.cache = join_bounded(qn_config->DataDir, ".varnik-active");
        if (g_cache.cache.empty()) {
            qn_log(2, 0, "data cache path too long in %s", qn_config->DataDir);
            return;
        }
    }
    if (!exists(g_cache.cache)) agent_utils::qn_recursive_mkdir(g_cache.cache.c_str(), 0775, 1, "varnik");
    g_cache.cache_ready = true;
}

void qn_data_cache_unlink_and_rename(const char* dir) {
    if (!dir || !g_cache.cache_ready) return;
    if (!qn_unlink(g_cache.cache)) qn_log(2, 0, "issue unlinking cache data path");
    if (rename(dir, g_cache.cache.c_str()) != 0) qn_log(2, 0, "issue renaming to cache data path");
}

namespace {

// The keep and data directories are worked on through a descriptor, so that a
// link swapped in for them is never followed.
int open_plain_dir(const std::string& path) { return open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

std::string dir_name(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Replaces the cache by a copy of the kept entry name of the open directory;
// path is where that entry lies, as the log names it.
void cache_kept_entry(int keep_fd, const char* name, const std::string& path) {
    if (!g_cache.cache_ready) return;
    Fd cache_dir(open_plain_dir(dir_name(g_cache.cache)));
    const std::string cache_name = base_name(g_cache.cache);
    if (!cache_dir) return;
    if (!qn_unlink_at(cache_dir.get(), cache_name.c_str())) qn_log(2, 0, "issue unlinking cache data path");
    struct stat st;
    if (fstatat(keep_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        if (!qn_copy_dir_at(keep_fd, name, cache_dir.get(), cache_name.c_str()))
            qn_log(2, 0, "issue copying cache data path : [%s] -> [%s]", path.c_str(), g_cache.cache.c_str());
    } else if (S_ISREG(st.st_mode)) {
        qn_copy_file_at(keep_fd, name, cache_dir.get(), cache_name.c_str());
    }
}

}  // namespace

void qn_datafile_cache_datakeep(const char* path) {
    if (!path || !g_cache.cache_ready) return;
    Fd dir(open_plain_dir(dir_name(path)));
    if (dir) cache_kept_entry(dir.get(), base_name(path).c_str(), path);
}

namespace {

// One entry on its way from the data directory into the keep directory: the
// work goes through the descriptors, the log names the paths.
struct KeepMove {
    int data_fd;
    int keep_fd;
    const char* name;
    std::string source;
    std::string target;
};

// Across file systems the entry is copied, then the source goes. A copy that
// fails leaves no half entry in the keep directory and reports failure, so
// the pass still takes the entry out of the data directory.
bool copy_across(const KeepMove& m, bool is_dir) {
    const bool copied = is_dir ? qn_copy_dir_at(m.data_fd, m.name, m.keep_fd, m.name)
                               : qn_copy_file_at(m.data_fd, m.name, m.keep_fd, m.name);
    if (!copied) {
        qn_log(2, 0, "copy failed from %s to %s", m.source.c_str(), m.target.c_str());
        qn_unlink_at(m.keep_fd, m.name);
        return false;
    }
    if (!qn_unlink_at(m.data_fd, m.name)) qn_log(2, 0, "qn_unlink issue");
    return true;
}

bool move_into_keep_dir(const KeepMove& m, bool is_dir) {
    const int rc = renameat(m.data_fd, m.name, m.keep_fd, m.name);
    if (rc == 0) return true;
    const int error = errno;
    qn_log(4, 0, "rename failed, %d, %d", rc, error);
    if (error == EXDEV) return copy_across(m, is_dir);
    qn_log(2, 0, "rename failed from %s to %s", m.source.c_str(), m.target.c_str());
    return false;
}

// The keep directory for one use, or -1 (logged) when it must not be used.
int open_keep_dir(const std::string& keep_dir) {
    const char* why = "";
    const int fd = qn_open_data_keep_dir(keep_dir.c_str(), false, &why);
    if (fd < 0) qn_log(2, 600, "Data keep directory %s refused: %s; the entry is not kept", keep_dir.c_str(), why);
    return fd;
}

}  // namespace

bool _datakeep_move_file(const char* name, const std::string& keep_dir, bool is_dir) {
    const std::string source = join_bounded(qn_config->DataDir, name, 4096);
    const std::string target = join_bounded(keep_dir, name, 4096);
    if (source.empty() || target.empty()) return false;
    Fd keep(open_keep_dir(keep_dir));
    Fd data(open_plain_dir(qn_config->DataDir));
    if (!keep || !data) return false;
    qn_log(4, 0, "Moving to: %s", target.c_str());
    const bool moved = move_into_keep_dir({data.get(), keep.get(), name, source, target}, is_dir);
    cache_kept_entry(keep.get(), name, target);
    return moved;
}

const char* qn_data_cache_get_sysfile_name() {
    set_up_sysfile_paths();
    return g_cache.active_sysfile.c_str();
}

namespace {

// System files live in the group-writable data directory, so every open
// refuses a link and anything that is not a regular file, and a copy lands
// under its name only by a rename of a file this process just created. Each
// file is made new through its directory's descriptor, 0640 and group
// varnik, and is on disk before it is published or put in place.
constexpr int kFreshWrite = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

// The directory of a path, open, and the path's last name.
struct PlaceInDir {
    Fd dir;
    std::string name;
};
PlaceInDir place_of(const std::string& path) { return {Fd(open_plain_dir(dir_name(path))), base_name(path)}; }

int create_in(const PlaceInDir& place, const std::string& name) {
    const int fd = place.dir ? openat(place.dir.get(), name.c_str(), kFreshWrite, 0640) : -1;
    if (fd >= 0) qn_own_agent_file(fd);
    return fd;
}

bool read_whole(int fd, std::string& out) {
    out.clear();
    char buf[8192];
    for (off_t at = 0;;) {
        const ssize_t n = pread(fd, buf, sizeof buf, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        out.append(buf, static_cast<size_t>(n));
        at += n;
    }
}

// Copies a regular file onto `to` through a fresh temporary beside it.
bool copy_system_file(const std::string& from, const std::string& to) {
    Fd in(qn_open_regular(from.c_str(), O_RDONLY));
    if (!in.ok()) {
        // No such file yet, or a link, pass in silence.
        if (errno == EISDIR || errno == EINVAL) qn_log(2, 0, "not a regular file, left alone: %s", from.c_str());
        return false;
    }
    std::string content;
    if (!read_whole(in.get(), content)) return false;
    const PlaceInDir target = place_of(to);
    const std::string temp = target.name + ".tmp";
    if (target.dir) unlinkat(target.dir.get(), temp.c_str(), 0);  // a leftover of an interrupted copy; never followed
    Fd out(create_in(target, temp));
    if (out.get() < 0) {
        qn_log(2, 0, "unable to open file for writing : %s.tmp", to.c_str());
        return false;
    }
    const bool written = qn_write_all(out.get(), content.data(), content.size()) && qn_sync(out.get());
    const bool closed = out.reset() == 0;
    if (!written || !closed || renameat(target.dir.get(), temp.c_str(), target.dir.get(), target.name.c_str()) != 0) {
        qn_log(2, 0, "could not copy %s to %s", from.c_str(), to.c_str());
        unlinkat(target.dir.get(), temp.c_str(), 0);
        return false;
    }
    qn_sync(target.dir.get());
    return true;
}

// Writes the inventory into a new hidden file; false (the file removed) when
// it could not be written whole, so a cut inventory is never published.
bool write_system_file(const char* name) {
    const PlaceInDir place = place_of(name);
    Fd fd(create_in(place, place.name));
    if (fd.get() < 0) {
        qn_log(2, 0, "could not create json output file");
        return false;
    }
    _jsonOutFile* out = qn_jsonOutfileFromFileDesc(fd.get());
    if (!out) {
        qn_log(2, 0, "could not create json output file");
        unlinkat(place.dir.get(), place.name.c_str(), 0);
        return false;
    }
    const int wrote = qn_os_createSystemFileToUpload(out);
    const bool closed = qn_closeJsonOutfile(out) == 0;
    // The writer's status, and the text itself read back: both must say whole.
    std::string content;
    if (wrote != 1 || !closed || !qn_sync(fd.get()) || !read_whole(fd.get(), content) ||
        !qn_json_validate(content.c_str())) {
        qn_log(2, 0, "system file could not be written whole, removed: %s", name);
        unlinkat(place.dir.get(), place.name.c_str(), 0);
        return false;
    }
    return true;
}

}  // namespace

void qn_sysfile_cache_activate(const char* path) {
    set_up_sysfile_paths();
    if (!path || strstr(path, "varnik-0.sys.json")) return;
    copy_system_file(path, g_cache.active_sysfile);
}

bool qn_sysfile_cache_expose() {
    set_up_sysfile_paths();
    if (!copy_system_file(g_cache.active_sysfile, g_cache.hidden_republished)) return false;
    return agent_utils::qn_expose_upload_file(g_cache.hidden_republished.c_str()) == 1;
}

void qn_data_create_system_file(bool activate) {
    if (!activate && !agent_utils::qn_should_create_data(qn_config->DiskSpacePruneOld)) return;
    char name[kUploadNameSize];
    if (!agent_utils::qn_buildSystemFileName(name)) {
        qn_log(2, 0, "could not create system filename");
        return;
    }
    if (!write_system_file(name)) return;
    if (activate) {
        qn_sysfile_cache_activate(name);
        qn_sysfile_cache_expose();
    }
    agent_utils::qn_expose_upload_file(name);
}

void qn_data_collect_cleanup(const std::string& dir) {
    set_up_sysfile_paths();
    for (const std::string& name : qn_scandir(dir.c_str(), _is_dotfile)) {
        const std::string path = dir + "/" + name;
        if (path == g_cache.active_sysfile || (g_cache.cache_ready && path == g_cache.cache)) continue;
        if (!qn_unlink(path)) qn_log(2, 0, "qn_unlink issue");
    }
    const std::string statsd = dir + ".tmp.statsd";
    if (exists(statsd)) qn_unlink(statsd);
}

// ---- Uploads and the platform's answers ----

namespace {

enum class EntryKind { InitFile, LogFile, SystemFile, DiagBundle, DataDirectory };

// Told by the entry's own name: the directories above it may hold anything.
EntryKind kind_of(const std::string& path) {
    if (path == g_collection_path.init_file) return EntryKind::InitFile;
    const std::string name = base_name(path);
    if (contains(name, ".bin")) return EntryKind::LogFile;
    if (contains(name, ".sys.json")) return EntryKind::SystemFile;
    if (contains(name, ".diag.tar")) return EntryKind::DiagBundle;
    return EntryKind::DataDirectory;
}

struct RequestKey {
    const char* key;
    ServerRequest flag;
};
constexpr RequestKey server_request_keys[] = {
    {"send_system_file", kRequestSystemFile}, {"get_agent_update", kRequestAgentUpdate},
    {"get_agent_config", kRequestAgentConfig}, {"get_log_config", kRequestLogConfig},
    {"get_pd_config", kRequestPolledConfig},  {"send_diagnostic", kRequestDiagnostic},
    {"purge_uploads", kRequestPurgeUploads},
};

// Files of a data directory beside its main file, each possibly gzipped.
constexpr const char* kMainFiles[] = {"s_sum.jvl", "s_snap.jvl", "datafile.json"};
constexpr const char* kSideFiles[] = {"procsums", "processes", "polled_data", "jmx_data",
                                      "statsd",   "jmx_bean_list", "container_id"};

// A link planted in an entry counts as no file.
bool is_regular_file(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The file as named or gzipped, whichever exists first; empty when neither.
std::string present_as_is_or_gz(const std::string& dir, const char* name) {
    const std::string plain = join_bounded(dir, name);
    if (plain.empty()) return {};
    if (is_regular_file(plain)) return plain;
    const std::string gz = plain + ".gz";
    return gz.size() < kPathRoom && is_regular_file(gz) ? gz : std::string();
}

// Entries lie in a directory other users may write: their files are read
// only as regular files reached without a link.
bool add_file_and_name(HttpRequest& request, const char* part, const std::string& path, const std::string& name) {
    return request.append_regular_file_for_upload(part, path.c_str()) &&
           request.append_string_for_upload("filename", name.c_str());
}

// A file the platform asked for by its path is read as that path names it.
bool add_requested_file_and_name(HttpRequest& request, const std::string& path, const std::string& name) {
    return request.append_file_for_upload("file", path.c_str()) &&
           request.append_string_for_upload("filename", name.c_str());
}

// The log receiver is the data receiver's directory plus "logfile/".
bool log_receiver_url(std::string& url) {
    const std::string data = qn_config->URL;
    if (data.size() > 259) {
        qn_log(2, 0, "URL is too long: can't send log data");
        return false;
    }
    const size_t slash = data.rfind('/');
    if (slash == std::string::npos) {
        qn_log(2, 0, "Malformed URL: can't send log data");
        return false;
    }
    url = data.substr(0, slash + 1) + "logfile/";
    return true;
}

// How far the form of a data directory got. Only a missing or refused main file
// stops the upload; a later part that cannot be added makes a request without
// an answer, which holds the next pass back like any other.
enum class DirForm { NoMainFile, MainFileRefused, Built, Incomplete };

DirForm build_data_directory_form(HttpRequest& request, const std::string& dir) {
    std::string main;
    for (const char* name : kMainFiles)
        if (main.empty()) main = present_as_is_or_gz(dir, name);
    if (main.empty()) {
        qn_log(2, 0, "no main upload file in %s", dir.c_str());
        return DirForm::NoMainFile;
    }
    if (!request.append_regular_file_for_upload("datafile", main.c_str())) return DirForm::MainFileRefused;
    const char* ending = contains(main, "s_sum.jvl") ? "_sum.jvl" : contains(main, "s_snap.jvl") ? ".jvl" : ".json.gz";
    bool built = request.append_string_for_upload("filename", (base_name(dir) + ending).c_str());
    for (const char* name : kSideFiles) {
        const std::string side = present_as_is_or_gz(dir, name);
        if (!side.empty()) built = request.append_regular_file_for_upload(name, side.c_str()) && built;
    }
    return built ? DirForm::Built : DirForm::Incomplete;
}

// A requested file or error message that is no upload entry goes to the data
// receiver as a plain file part.
bool is_file_request(const char* caller_field, const std::string& path) {
    return (strcmp(caller_field, "file_request") == 0 || strcmp(caller_field, "error_msg") == 0) &&
           !is_directory(path);
}

void set_gate(uint64_t CollectorLoopState::*gate, const char* name, uint64_t value, unsigned delay) {
    g_collector_loop_state.*gate = value;
    qn_log(4, 0, "delay %u, %s %llu", delay, name, static_cast<unsigned long long>(value));
}

// The longest delay an answer may ask for, in seconds: a day.
constexpr uint64_t kMaxAnswerDelay = 86400;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// A plain decimal count of seconds, at most a day, with blanks around it; -1 for anything else.
int64_t plain_delay(const char* value, const char* end) {
    while (value < end && is_blank(*value)) ++value;
    int64_t seconds = -1;
    for (; value < end && *value >= '0' && *value <= '9'; ++value) {
        seconds = (seconds < 0 ? 0 : seconds) * 10 + (*value - '0');
        if (seconds > static_cast<int64_t>(kMaxAnswerDelay)) return -1;
    }
    while (value < end && (is_blank(*value) || *value == '\r')) ++value;
    return value == end ? seconds : -1;
}

}  // namespace

// Retry-After, any case; 0 when absent or when it is no plain number of seconds
// up to a day (a date, a sign, a fraction, an overflow count as no header).
uint64_t qn_retry_after_seconds(const std::string& headers) {
    static constexpr char kName[] = "retry-after:";
    for (size_t line = 0; line < headers.size();) {
        size_t end = headers.find('\n', line);
        if (end == std::string::npos) end = headers.size();
        if (end - line > sizeof kName - 1 && strncasecmp(headers.c_str() + line, kName, sizeof kName - 1) == 0) {
            const int64_t delay = plain_delay(headers.c_str() + line + sizeof kName - 1, headers.c_str() + end);
            return delay > 0 ? static_cast<uint64_t>(delay) : 0;
        }
        line = end + 1;
    }
    return 0;
}

namespace {

void handle_status(long status, const char* path, const std::string& headers) {
    switch (status) {
        case 200:
            if (kind_of(path) == EntryKind::SystemFile && !contains(base_name(path), "varnik-0.sys.json"))
                qn_sysfile_cache_activate(path);
            break;
        case 409: break;
        case 413: qn_log(2, 0, "Data upload too large, deleting file"); break;
        case 503: {
            const uint64_t delay = qn_retry_after_seconds(headers);
            if (delay == 0)
                g_collector_loop_state.upload_next = 0;
            else
                set_gate(&CollectorLoopState::upload_next, "upload_next", g_collector_clock.monotonic_sec() + delay,
                         static_cast<unsigned>(delay));
            break;
        }
        case 505:
            qn_log(2, 0, "505 received from the streamer: shutting down.");
            _unpreload_intercept_library();
            qn_agent_exit(0);
        case 500:
        case 520: {
            const qn_config_snapshot c = qn_config.snapshot();
            _collector_alive(c->URLfront, c->CollectorID, c->Tenant, c->hostname);
        }
            break;
        default: qn_log(2, 0, "Unexpected response from server : %d", static_cast<int>(status)); break;
    }
}

// The number an answer key carries: a JSON number, or a string that is one number
// and nothing else. Any other value (true, null, an object, "abc") is none.
std::optional<double> number_in(const JsonNode* node) {
    if (node->tag == JSON_NUMBER) return node->number_;
    if (node->tag != JSON_STRING || !node->string_) return std::nullopt;
    char* end = nullptr;
    const double v = strtod(node->string_, &end);
    if (end == node->string_ || *end != '\0') return std::nullopt;
    return v;
}

// A number of the answer, kept to the range of the field it goes to (NaN is the lowest).
template <class T>
T kept_to(double v) {
    if (!(v > static_cast<double>(std::numeric_limits<T>::min()))) return std::numeric_limits<T>::min();
    if (v >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
    return static_cast<T>(v);
}

// A back-off of 1 s to a day moves its gate; 0, a negative, a larger or no number changes nothing.
void apply_backoff(const JsonNode* node, uint64_t CollectorLoopState::*gate, const char* name) {
    const std::optional<double> n = number_in(node);
    if (!n || !(*n >= 1) || *n > static_cast<double>(kMaxAnswerDelay)) return;
    const auto seconds = static_cast<unsigned>(*n);
    set_gate(gate, name, g_collector_clock.monotonic_sec() + seconds, seconds);
    streamer_req_backoff = true;
}

void apply_json_answer(const std::string& body) {
    JsonTree tree(qn_json_decode(body.c_str()));
    if (!tree) {
        qn_log(4, 0, "json decode of response data failed '%s'", body.c_str());
        return;
    }
    for (const RequestKey& row : server_request_keys)
        if (qn_json_find_member(tree.get(), row.key)) g_server_requests[row.flag] = 1;
    if (JsonNode* keep = qn_json_find_member(tree.get(), "set_data_keep")) {
        if (const std::optional<double> n = number_in(keep)) {
            g_collector_loop_state.data_keep = kept_to<int32_t>(*n);
            qn_log(4, 0, "request received: datakeep %d files", *g_collector_loop_state.data_keep);
        }
    }
    if (JsonNode* n = qn_json_find_member(tree.get(), "set_data_backoff"))
        apply_backoff(n, &CollectorLoopState::upload_next_data, "upload_next_data");
    if (JsonNode* n = qn_json_find_member(tree.get(), "set_log_backoff"))
        apply_backoff(n, &CollectorLoopState::upload_next_logs, "upload_next_logs");
}

void apply_answer_body(const std::string& body) {
    if (body.empty()) return;
    if (contains(body, "{") && qn_json_validate(body.c_str())) {
        apply_json_answer(body);
        return;
    }
    const int flag = atoi(body.c_str());
    if (flag >= kRequestSystemFile && flag <= kRequestPurgeUploads) g_server_requests[flag] = 1;
}

bool is_delivered(long status) { return status == 200 || status == 409 || status == 413; }

}  // namespace

const char* _time_unix_str() {
    static char text[32];
    snprintf(text, sizeof text, "%ld", static_cast<long>(g_collector_clock.wall_sec()));
    return text;
}

namespace {

// Status, answer body and the next pass's gate of one upload; a request that
// could not be built counts as no answer.
bool finish_upload(HttpRequest& request, bool built, const char* path, const char* caller_field,
                   const char* caller_value, unsigned remaining) {
    char pending[16];
    snprintf(pending, sizeof pending, "%u", remaining == 0 ? 1u : g_new_upload_files.load() + remaining);
    const qn_config_snapshot held = qn_config.snapshot();
    const collect_config& c = *held;
    const char* fields[][2] = {
        {"os", "Solaris"},
        {"Tenant", c.Tenant},
        {"tenant_id", c.Tenant},
        {"collector_key", c.CollectorKey},
        {"collector_id", c.CollectorID},
        {"version", "182"},
        {"host_name", c.hostname},
        {"collector_time", _time_unix_str()},
        {"pending", pending},
        {caller_field, caller_value},
        {"submit", "send"},
    };
    for (const auto& f : fields) built = built && request.append_string_for_upload(f[0], f[1]);
    built = built && request.append_header("Expect:");
    std::string body, headers;
    request.set_output_string(body);
    request.set_response_header_string(headers);
    const long status = built ? request.perform() : 0;
    handle_status(status, path, headers);
    apply_answer_body(body);
    if (!is_delivered(status) && status != 503)
        set_gate(&CollectorLoopState::upload_next, "upload_next", g_collector_clock.monotonic_sec() + 20, 20);
    return is_delivered(status);
}

}  // namespace

bool _curl_finish_upload(HttpRequest& request, const char* path, const char* caller_field, const char* caller_value,
                         unsigned remaining) {
    return finish_upload(request, true, path, caller_field, caller_value, remaining);
}

bool _curl_upload(const std::string& path, const char* caller_field, const char* caller_value, unsigned remaining) {
    const EntryKind kind = kind_of(path);
    const qn_config_snapshot c = qn_config.snapshot();
    std::string url = c->URL;
    if (kind == EntryKind::InitFile) url = std::string("https://") + c->URLfront + "/api/collector/init//";
    if (kind == EntryKind::LogFile && !log_receiver_url(url)) return false;
    HttpRequest request(url.c_str());
    const std::string name = base_name(path);
    bool built = true;
    switch (kind) {
        case EntryKind::InitFile: built = add_file_and_name(request, "file_contents", path, name); break;
        case EntryKind::LogFile: built = add_file_and_name(request, "logdata", path, name); break;
        case EntryKind::SystemFile: built = add_file_and_name(request, "datafile", path, name); break;
        case EntryKind::DiagBundle: built = add_file_and_name(request, "diagdata", path, name); break;
        case EntryKind::DataDirectory:
            if (is_file_request(caller_field, path)) {
                built = add_requested_file_and_name(request, path, name);
                break;
            }
            const DirForm form = build_data_directory_form(request, path);
            if (form == DirForm::NoMainFile) return true;
            if (form == DirForm::MainFileRefused) return false;
            built = form == DirForm::Built;
            break;
    }
    return finish_upload(request, built, path.c_str(), caller_field, caller_value, remaining);
}

void upload_app_config_init_file() {
    if (g_upload_app_config_init != 1) return;
    const std::string& init = g_collection_path.init_file;
    if (!_curl_upload(init, "init_file", "success", 0)) return;
    g_upload_app_config_init = 0;
    unlink(init.c_str());
}

namespace {

// System files first (oldest first among them), then the rest newest first.
void order_newest_first(std::vector<std::string>& names) {
    std::reverse(names.begin(), names.end());
    for (size_t i = 0; i < names.size(); ++i)
        if (contains(names[i], ".sys.")) std::rotate(names.begin(), names.begin() + i, names.begin() + i + 1);
}

// The keep directory when there is one to move into: a keep count without a
// directory gets the default place, never the root.
std::string keep_dir_for_delivery() {
    if (qn_config->DataKeepDir[0] == '\0') {
        qn_config_update([](collect_config& c) { snprintf(c.DataKeepDir, sizeof c.DataKeepDir, "%s", kDefaultDataKeepDir); });
        qn_make_data_keep_dir(qn_config->DataKeepDir);
    }
    return qn_config->DataKeepDir;
}

// Entry names of an open directory, in byte order.
std::vector<std::string> kept_names(int dir_fd) {
    std::vector<std::string> names = qn_dir_names(dir_fd);
    names.erase(std::remove_if(names.begin(), names.end(),
                               [](const std::string& name) { return name.rfind("varnik-", 0) != 0; }),
                names.end());
    std::sort(names.begin(), names.end());
    return names;
}

// Leaves keep - 1 of the kept entries, oldest removed first.
void trim_keep_dir(const std::string& keep_dir, int keep) {
    Fd dir(open_keep_dir(keep_dir));
    if (!dir) return;
    const auto kept = kept_names(dir.get());
    if (kept.size() < static_cast<size_t>(keep)) return;
    const size_t remove = std::min(kept.size(), kept.size() - static_cast<size_t>(keep) + 1);
    for (size_t i = 0; i < remove; ++i)
        if (!qn_unlink_at(dir.get(), kept[i].c_str()))
            qn_log(2, 0, "DataKeep: Failed to unlink %s/%s", keep_dir.c_str(), kept[i].c_str());
}

void after_delivery(const std::string& name, const std::string& path, bool is_dir) {
    const int keep = std::max(qn_data_keep_in_force(), 0);
    bool moved = false;
    if (keep != 0) {
        const std::string keep_dir = keep_dir_for_delivery();
        trim_keep_dir(keep_dir, keep);
        moved = _datakeep_move_file(name.c_str(), keep_dir, is_dir);
    }
    if (moved) return;
    if (is_dir)
        qn_data_cache_unlink_and_rename(path.c_str());
    else if (unlink(path.c_str()) != 0)
        qn_log(2, 0, "unlink issue");
}

bool entry_gate_open(const std::string& name) {
    const uint64_t gate = contains(name, ".bin") ? g_collector_loop_state.upload_next_logs : g_collector_loop_state.upload_next_data;
    return g_collector_clock.monotonic_sec() >= gate;
}

}  // namespace

bool _upload_pass() {
    g_collector_loop_state.upload_next = 0;
    // One record for the whole pass: its place, order, pace and host name agree.
    const qn_config_snapshot c = qn_config.snapshot();
    const std::string dir = c->DataDir;
    std::vector<std::string> names = qn_scandir(dir.c_str(), qn_upload_file_filter);
    if (names.empty()) return false;
    if (c->UploadNewestFirst) {
        try {
            order_newest_first(names);
        } catch (const std::exception& e) {
            qn_log(2, 0, "UploadNewestFirst exception: %s", e.what());
        }
    }
    g_new_upload_files = 0;
    const time_t start = g_collector_clock.wall_sec();
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string path = dir + "/" + names[i];
        struct stat st;
        if (!entry_gate_open(names[i]) || lstat(path.c_str(), &st) != 0) continue;
        if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
            qn_log(2, 3600, "Entry %s is not a regular file or directory: not uploaded", path.c_str());
            continue;
        }
        if (i > 0 && c->ThrottleTime != 0) g_collector_clock.sleep_ms(c->ThrottleTime);
        qn_log(4, 0, "Uploading, %s", path.c_str());
        const bool is_dir = S_ISDIR(st.st_mode);
        if (!_curl_upload(path, "hostname", c->hostname, static_cast<unsigned>(names.size() - i)))
            return false;
        after_delivery(names[i], path, is_dir);
        if (streamer_req_backoff) {
            streamer_req_backoff = false;
            return true;
        }
        if (g_server_requests[kRequestSystemFile] || g_server_requests[kRequestPurgeUploads]) return true;
        const time_t now = g_collector_clock.wall_sec();
        if (std::llabs(static_cast<long long>(now - start)) > 29) {
            qn_log(4, 0, "we spent more than 30 secs here - %d %d", static_cast<int>(start), static_cast<int>(now));
            return true;
        }
    }
    return true;
}
