#include "foundation/qn_logging.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <new>
#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include "foundation/qn_owners.h"
#include "foundation/qn_read_config.h"
#include "foundation/qn_utils.h"

extern char** environ;

namespace {

constexpr size_t kMessageSize = 1024;
constexpr size_t kPathSize = 260;
constexpr size_t kArchivePathMax = 267;  // the archive path is cut there
constexpr int kMiB = 1048576;
constexpr int kMaxFileSizeMiB = 2047;  // the byte count is a 32-bit int
constexpr int kAllLevels = 15;
constexpr const char* kSettingsPath = "/etc/varnik/log_archive.conf";
constexpr const char* kDefaultDirectory = "/opt/varnik/log_archive/";

struct LevelInfo {
    const char* label;
    int priority;  // -1: never sent to syslog
    int file_bit;
};

// Indexed by level; slot 0 is unused because levels outside 1 to 5 become 5.
constexpr LevelInfo kLevels[] = {
    {"[ DBG] ", -1, 8},
    {"[ ERR] ", -1, 1},  // qn_perror: console and files only
    {"[ ERR] ", LOG_ERR, 1},
    {"[WARN] ", LOG_WARNING, 2},
    {"[INFO] ", LOG_INFO, 4},
    {"[ DBG] ", -1, 8},
};

struct LevelWord {
    const char* word;
    int bit;
};
constexpr LevelWord kLevelWords[] = {{"Error", 1}, {"Warn", 2}, {"Info", 4}, {"Debug", 8}};

struct EnvThreshold {
    const char* value;
    int threshold;
};
constexpr EnvThreshold kEnvThresholds[] = {{"1", 2}, {"2", 3}, {"3", 4}};

int g_syslog_threshold = 2;
bool g_console_echo = false;

struct _qn_log_throttle_t {
    uint32_t hash;
    int64_t time;  // 0: free slot
};
constexpr size_t kThrottleSlots = 100;
_qn_log_throttle_t g_log_throttle_table[kThrottleSlots];
std::mutex g_throttle_lock;

struct _qn_log_archive_t {
    bool Active = false;
    bool Compress = false;
    bool filter_set = false;
    bool TimeStamp = true;
    int Level = kAllLevels;
    int FileSize = 50;
    int ArchiveSize = 10;
    int ArchiveKeep = 5;
    char extension[4] = "tar";
    char tar_flags[4] = "cf";
    char Filter[kPathSize] = "";
    std::string current_file;  // Directory plus a D-H-M-S name, which may pass 259 characters
    char Directory[kPathSize] = "/opt/varnik/log_archive/";
};
_qn_log_archive_t g_log_archive;

// Guarded by g_file_lock, as is g_log_archive.current_file.
int g_completed_files = 0;
int g_archives = 0;
std::mutex g_file_lock;

struct TarFailure {
    std::string command;
    int status = 0;
};


using agent_utils::FilePtr;

// ---- settings ---------------------------------------------------------------

int level_mask(const char* value) {
    if (!value || strstr(value, "All")) return kAllLevels;
    int mask = 0;
    for (const LevelWord& w : kLevelWords) {
        if (strstr(value, w.word)) mask += w.bit;
    }
    return mask;
}

bool ends_with_slash(const char* text) {
    size_t length = strlen(text);
    return length > 0 && text[length - 1] == '/';
}

void check_settings(_qn_log_archive_t& a, int dflt_size, int dflt_archive, int dflt_keep) {
    if (a.Level == 0) {
        fprintf(stderr, "LogCollection: Invalid Level, set to collect all logs.\n");
        a.Level = kAllLevels;
    }
    if (a.FileSize < 1 || a.FileSize > kMaxFileSizeMiB) {
        fprintf(stderr, "LogCollection: Invalid FileSize, setting to default: %d MiBs\n", dflt_size);
        a.FileSize = dflt_size;
    }
    a.FileSize *= kMiB;
    if (a.ArchiveSize < 1) {
        fprintf(stderr, "LogCollection: Invalid ArchiveSize, setting to default: %d\n", dflt_archive);
        a.ArchiveSize = dflt_archive;
    }
    if (a.ArchiveKeep < 1 || a.ArchiveKeep > 49) {
        fprintf(stderr, "LogCollection: Invalid ArchiveKeep, setting to default: %d\n", dflt_keep);
        a.ArchiveKeep = dflt_keep;
    }
    if (ends_with_slash(a.Directory)) return;
    size_t length = strlen(a.Directory);
    // An empty value would make the root the log directory, whose entries the archive run removes.
    if (length > 0 && length + 1 < kPathSize) {
        a.Directory[length] = '/';
        a.Directory[length + 1] = '\0';
        return;
    }
    fprintf(stderr, "LogCollection: Invalid Directory, setting to default: %s\n", kDefaultDirectory);
    snprintf(a.Directory, sizeof a.Directory, "%s", kDefaultDirectory);
}

void read_active_settings(_qn_key_value_t* list, _qn_log_archive_t& a) {
    const int dflt_size = a.FileSize, dflt_archive = a.ArchiveSize, dflt_keep = a.ArchiveKeep;
    a.Compress = qn_read_config_bool(list, "Compress", a.Compress);
    a.TimeStamp = qn_read_config_bool(list, "TimeStamp", a.TimeStamp);
    a.FileSize = qn_read_config_int(list, "FileSize", a.FileSize);
    a.ArchiveSize = qn_read_config_int(list, "ArchiveSize", a.ArchiveSize);
    a.ArchiveKeep = qn_read_config_int(list, "ArchiveKeep", a.ArchiveKeep);
    qn_read_config_str(list, "Directory", a.Directory, sizeof a.Directory, a.Directory);
    if (const char* filter = qn_cfg_get(list, "Filter")) {
        // A longer value is cut to what the field holds.
        snprintf(a.Filter, sizeof a.Filter, "%s", filter);
        a.filter_set = a.Filter[0] != '\0';
    }
    const char* level = qn_cfg_get(list, "Level");
    if (level) a.Level = level_mask(level);
    if (a.Compress) {
        snprintf(a.extension, sizeof a.extension, "tgz");
        snprintf(a.tar_flags, sizeof a.tar_flags, "zcf");
    }
    check_settings(a, dflt_size, dflt_archive, dflt_keep);
    agent_utils::qn_recursive_mkdir(a.Directory, 0775, 1, "varnik");
}

void read_archive_settings() {
    if (access(kSettingsPath, F_OK) != 0) return;
    CfgList list(qn_cfg_prep(kSettingsPath, ' ', true));
    if (!list) {
        fprintf(stderr, "LogCollection: Unable to read configuration file : %s\n", kSettingsPath);
        return;
    }
    g_log_archive.Active = qn_read_config_bool(list.get(), "Active", g_log_archive.Active);
    if (g_log_archive.Active) read_active_settings(list.get(), g_log_archive);
}

void read_threshold() {
    const char* value = getenv("QN_AGENT_LOG_LEVEL");
    if (!value) return;
    for (const EnvThreshold& e : kEnvThresholds) {
        if (strcmp(value, e.value) == 0) g_syslog_threshold = e.threshold;
    }
}

// ---- throttle ---------------------------------------------------------------

uint32_t djb2(const char* text) {
    uint32_t hash = 5381;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) hash = hash * 33 + *p;
    return hash;
}

bool throttled(const char* text, int throttle_s) {
    const uint32_t hash = djb2(text);
    const int64_t now = time(nullptr);
    std::lock_guard<std::mutex> lock(g_throttle_lock);
    for (_qn_log_throttle_t& slot : g_log_throttle_table) {
        if (slot.time == 0) {
            slot = {hash, now};
            return false;
        }
        if (slot.hash == hash) {
            if (now < slot.time + throttle_s) return true;
            slot.time = now;
            return false;
        }
    }
    return false;  // table full: the text goes through unrecorded
}

// ---- files ------------------------------------------------------------------

bool matches_filter(std::string_view text) {
    std::string_view words(g_log_archive.Filter);
    while (!words.empty()) {
        size_t end = words.find(' ');
        std::string_view word = words.substr(0, end);
        if (!word.empty() && text.find(word) != std::string_view::npos) return true;
        if (end == std::string_view::npos) break;
        words.remove_prefix(end + 1);
    }
    return false;
}

void utc_stamp(char* out, size_t size) {
    time_t now = time(nullptr);
    struct tm tm {};
    gmtime_r(&now, &tm);
    int n = snprintf(out, size, "D%02d-H%02d-M%02d-S%02d", tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (n < 0) fprintf(stderr, "LogCollection: buffer size too small, truncated: %d\n", n);
}

int _is_log_file(const struct dirent* entry) {
    const char* name = entry->d_name;
    return !strchr(name, '.') && !strstr(name, "tar") && !strstr(name, "tgz");
}

int _is_archive_dir(const struct dirent* entry) {
    return strstr(entry->d_name, "tar") || strstr(entry->d_name, "tgz");
}

std::vector<std::string> list_directory(const char* directory, int (*filter)(const struct dirent*)) {
    struct dirent** entries = nullptr;
    int n = scandir(directory, &entries, filter, alphasort);
    std::vector<std::string> names;
    if (n < 0) return names;
    for (int i = 0; i < n; ++i) {
        names.emplace_back(entries[i]->d_name);
        free(entries[i]);
    }
    free(entries);
    return names;
}

std::string join(const std::vector<std::string>& args) {
    std::string line;
    for (const std::string& a : args) {
        if (!line.empty()) line += ' ';
        line += a;
    }
    return line;
}

// Runs tar directly (no shell, so no name is ever interpreted); its output is discarded.
int run_tar(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>("tar"));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, "tar", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

std::string archive_path(const std::vector<std::string>& names) {
    const _qn_log_archive_t& a = g_log_archive;
    std::string path = std::string(a.Directory) + names.front() + "--" + names.back() + "." + a.extension;
    if (path.size() > kArchivePathMax) path.resize(kArchivePathMax);
    return path;
}

void archive_run(TarFailure& failure) {
    const _qn_log_archive_t& a = g_log_archive;
    std::vector<std::string> names = list_directory(a.Directory, _is_log_file);
    if (names.empty()) return;
    std::string archive;
    try {
        archive = archive_path(names);
    } catch (const std::bad_alloc&) {
        fprintf(stderr, "LogCollection: malloc returned NULL\n");
        return;
    }
    try {
        // Names of a group-writable directory follow "--": none is read as an option.
        std::vector<std::string> args{std::string("-") + a.tar_flags, archive, "--remove-files", "-C", a.Directory, "--"};
        args.insert(args.end(), names.begin(), names.end());
        int status = run_tar(args);
        if (status == 0) {
            ++g_archives;
            return;
        }
        failure.command = "tar " + join(args);
        failure.status = status;
    } catch (const std::bad_alloc&) {
        fprintf(stderr, "LogCollection: malloc return NULL\n");
    }
}

struct Archive {
    std::string name;
    struct timespec modified;
};

bool older(const Archive& a, const Archive& b) {
    if (a.modified.tv_sec != b.modified.tv_sec) return a.modified.tv_sec < b.modified.tv_sec;
    if (a.modified.tv_nsec != b.modified.tv_nsec) return a.modified.tv_nsec < b.modified.tv_nsec;
    return a.name < b.name;
}

// Archive names carry only the day of the month, so the order of their
// names is not their age: they are ranked by the time they were written.
std::vector<Archive> archives_oldest_first(const char* directory) {
    std::vector<Archive> archives;
    for (std::string& name : list_directory(directory, _is_archive_dir)) {
        struct stat st;
        if (lstat((directory + name).c_str(), &st) != 0) continue;
        archives.push_back({std::move(name), st.st_mtim});
    }
    std::sort(archives.begin(), archives.end(), older);
    return archives;
}

void prune_archives() {
    const _qn_log_archive_t& a = g_log_archive;
    if (g_archives <= a.ArchiveKeep) return;
    const std::vector<Archive> archives = archives_oldest_first(a.Directory);
    const int n = static_cast<int>(archives.size());
    if (n <= a.ArchiveKeep) return;
    const int surplus = n - a.ArchiveKeep;
    for (int i = 0; i < surplus; ++i) {
        std::string path = a.Directory + archives[i].name;
        // unlink, not remove: a link is removed itself, a directory is never emptied.
        int rc = unlink(path.c_str());
        if (rc != 0) fprintf(stderr, "LogCollection: failed to remove archive: %s, Error: %d\n", path.c_str(), rc);
    }
    g_archives -= surplus;
}

// The log directory is group-writable: the next file is opened without
// following a link, and only a regular file is written to.
FILE* open_log_file(const std::string& path) {
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0664);
    if (fd < 0) return nullptr;
    struct stat st;
    FILE* file = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? fdopen(fd, "a") : nullptr;
    if (!file) close(fd);
    return file;
}

// Set while this thread logs a failed archive run. That line must not start
// another run: within one second the next file has the same name as the full
// one, and each failed run would log again, without end.
thread_local bool t_reporting_tar_failure = false;

// Appends one line; completes, archives and prunes as the file grows. Called under g_file_lock.
void append_line(const char* label, const char* text, TarFailure& failure) {
    _qn_log_archive_t& a = g_log_archive;
    char stamp[32] = "";
    utc_stamp(stamp, sizeof stamp);
    if (a.current_file.empty()) a.current_file = std::string(a.Directory) + stamp;
    struct stat st;
    {
        FilePtr file(open_log_file(a.current_file));
        if (!file) {
            fprintf(stderr, "LogCollection: cannot open file: %s\n", a.current_file.c_str());
            // A planted link or FIFO is not written through; the next line tries a new name.
            a.current_file.clear();
            return;
        }
        if (a.TimeStamp) fprintf(file.get(), "%s %s %s\n", stamp, label, text);
        else fprintf(file.get(), "%s %s\n", label, text);
        // A size that cannot be taken leaves the file open for more lines.
        if (fflush(file.get()) != 0 || fstat(fileno(file.get()), &st) != 0 || st.st_size < a.FileSize) return;
    }
    if (t_reporting_tar_failure) return;
    a.current_file.clear();
    if (++g_completed_files < a.ArchiveSize) return;
    archive_run(failure);
    g_completed_files = 0;
    prune_archives();
}

void write_to_files(const char* label, const char* text) {
    if (g_log_archive.filter_set && !matches_filter(text)) return;
    TarFailure failure;
    try {
        std::lock_guard<std::mutex> lock(g_file_lock);
        append_line(label, text, failure);
    } catch (const std::bad_alloc&) {
        // Out of memory loses the line for the files only; the log never throws into its callers.
        fprintf(stderr, "LogCollection: malloc return NULL\n");
    }
    if (!failure.command.empty()) {
        t_reporting_tar_failure = true;
        qn_log(2, 0, "tar cmd: %s, failed: return code: %d", failure.command.c_str(), failure.status);
        t_reporting_tar_failure = false;
    }
}

// Control bytes in a line are written as \n, \r, \t or \xHH, so that text
// from outside (a process name, a path) cannot start a line of its own or
// steer a terminal. Everything else stays as it was.
constexpr size_t kEscapedSize = 4 * kMessageSize;

void escape_controls(const char* text, char* out) {
    static constexpr char kHex[] = "0123456789abcdef";
    size_t n = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        const unsigned char c = *p;
        if (c >= 0x20) {
            out[n++] = static_cast<char>(c);
            continue;
        }
        out[n++] = '\\';
        if (c == '\n') out[n++] = 'n';
        else if (c == '\r') out[n++] = 'r';
        else if (c == '\t') out[n++] = 't';
        else {
            out[n++] = 'x';
            out[n++] = kHex[c >> 4];
            out[n++] = kHex[c & 15];
        }
    }
    out[n] = '\0';
}

// The formatted line, escaped; at most kMessageSize - 1 bytes before escaping.
void format_message(char* out, const char* fmt, va_list ap) {
    char text[kMessageSize];
    int n = vsnprintf(text, sizeof text, fmt, ap);
    if (n < 0) n = 0;
    // The writer ends every line itself: a newline that ends the text is dropped.
    for (size_t end = std::min(static_cast<size_t>(n), sizeof text - 1); end > 0 && text[end - 1] == '\n'; --end)
        text[end - 1] = '\0';
    escape_controls(text, out);
}

}  // namespace

void qn_log(int level, int throttle_s, const char* fmt, ...) {
    char text[kEscapedSize];
    va_list ap;
    va_start(ap, fmt);
    format_message(text, fmt, ap);
    va_end(ap);
    if (level < 1 || level > 5) level = 5;
    if (throttle_s > 0 && throttled(text, throttle_s)) return;
    const LevelInfo& info = kLevels[level];
    if (info.priority >= 0 && level <= g_syslog_threshold) syslog(info.priority, "%s", text);
    if (g_console_echo) {
        printf("%s%s\n", info.label, text);
        fflush(stdout);
    }
    if (g_log_archive.Active && (g_log_archive.Level & info.file_bit)) write_to_files(info.label, text);
}

void qn_perror(const char* text) {
    const int err = errno;
    char buf[256];
    qn_log(1, 0, "%s: %s", text, strerror_r(err, buf, sizeof buf));
}

void qn_write_log(const char* fmt, ...) {
    char text[kEscapedSize];
    va_list ap;
    va_start(ap, fmt);
    format_message(text, fmt, ap);
    va_end(ap);
    syslog(LOG_INFO, "%s", text);
    if (g_console_echo) {
        printf("%s\n", text);
        fflush(stdout);
    }
}

int qn_log_level_get() { return g_syslog_threshold; }

void qn_init_logging(bool echo) {
    read_archive_settings();
    read_threshold();
    g_console_echo = echo;
}
