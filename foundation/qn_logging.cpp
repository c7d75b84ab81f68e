#include "foundation/qn_logging.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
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
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include "foundation/qn_owners.h"
#include "foundation/qn_path_utils.h"
#include "foundation/qn_read_config.h"
#include "foundation/qn_utils.h"

extern char** environ;

int g_log_tar_limit_s = 300;

namespace {

constexpr size_t kMessageSize = 1024;
// Control bytes are escaped into up to four characters each.
constexpr size_t kEscapedSize = 4 * kMessageSize;
constexpr size_t kLineSize = kEscapedSize + 64;  // with the stamp and the label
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

// Set by qn_init_logging while other threads may already log.
std::atomic<int> g_syslog_threshold{2};
std::atomic<bool> g_console_echo{false};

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


using agent_utils::Fd;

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
        if (strcmp(value, e.value) == 0) g_syslog_threshold.store(e.threshold);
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

// ---- archive runs -------------------------------------------------------------
//
// The log directory is group-writable, so an archive run never reads or
// writes in it by name once it has begun. Under the file lock the files are
// moved into a private directory of the run (root's own, mode 0700, reached
// by its descriptor); tar then runs outside the lock with that directory as
// its working directory and writes the archive to its standard output, a
// file the agent created itself. A name planted in the log directory can thus
// neither make root write through a link nor hand tar a file of someone else.

constexpr const char* kPackingPrefix = ".packing-";  // neither a log file nor an archive
constexpr int kPackingAttempts = 100;
constexpr mode_t kArchiveMode = 0640;

// The files of one archive run, from their move out of the log directory to the archive.
struct ArchiveRun {
    Fd directory;  // the log directory
    Fd packing;    // the run's private directory, which holds the files
    std::string packing_name;
    std::vector<std::string> names;  // in alphasort order
    std::string archive;             // the archive's name in the log directory
};

int g_packing_serial = 0;  // guarded by g_file_lock

// A log file the run may take: a plain file of the agent's own user with one
// link. A planted hard link, link, FIFO or directory stays where it is.
bool own_log_file(int directory, const std::string& name) {
    struct stat st;
    return fstatat(directory, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
           st.st_nlink == 1 && st.st_uid == geteuid();
}

bool make_packing_directory(ArchiveRun& run) {
    for (int i = 0; i < kPackingAttempts; ++i) {
        std::string name = kPackingPrefix + std::to_string(getpid()) + "-" + std::to_string(++g_packing_serial);
        if (mkdirat(run.directory.get(), name.c_str(), 0700) != 0) {
            if (errno == EEXIST) continue;
            return false;
        }
        Fd packing(openat(run.directory.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st;
        // Another user could have put a directory of their own in its place.
        if (!packing || fstat(packing.get(), &st) != 0 || st.st_uid != geteuid() || fchmod(packing.get(), 0700) != 0)
            return false;
        run.packing = std::move(packing);
        run.packing_name = std::move(name);
        return true;
    }
    return false;
}

void remove_packing_directory(ArchiveRun& run) {
    if (!run.packing) return;
    run.packing.reset();
    if (unlinkat(run.directory.get(), run.packing_name.c_str(), AT_REMOVEDIR) != 0)
        fprintf(stderr, "LogCollection: cannot remove %s%s: %s\n", g_log_archive.Directory, run.packing_name.c_str(),
                strerror(errno));
}

// Back into the log directory, never over a file started meanwhile under
// the same name; false when the file is gone (tar took it).
bool put_back(ArchiveRun& run, const std::string& name) {
    const int packing = run.packing.get(), directory = run.directory.get();
    if (linkat(packing, name.c_str(), directory, name.c_str(), 0) == 0 || errno != EEXIST) {
        const bool there = unlinkat(packing, name.c_str(), 0) == 0;
        return there;
    }
    fprintf(stderr, "LogCollection: %s stays in %s%s: its name is taken again\n", name.c_str(),
            g_log_archive.Directory, run.packing_name.c_str());
    return true;
}

// Every file of the run back into the log directory, and its directory gone;
// false when tar had taken some of them already.
bool give_back(ArchiveRun& run) {
    bool whole = true;
    for (const std::string& name : run.names) whole = put_back(run, name) && whole;
    remove_packing_directory(run);
    return whole;
}

// Moves the files of the listing into the run's directory; false when there is nothing to archive.
bool move_files(ArchiveRun& run, const std::vector<std::string>& listed) {
    run.names.reserve(listed.size());  // a moved file is always recorded
    for (const std::string& name : listed) {
        if (!own_log_file(run.directory.get(), name)) {
            fprintf(stderr, "LogCollection: not archived, not a log file of the agent: %s\n", name.c_str());
            continue;
        }
        if (renameat(run.directory.get(), name.c_str(), run.packing.get(), name.c_str()) != 0) continue;
        // Checked again where nobody else can change it: the name may have been swapped before the move.
        if (!own_log_file(run.packing.get(), name)) {
            fprintf(stderr, "LogCollection: not archived, not a log file of the agent: %s\n", name.c_str());
            renameat(run.packing.get(), name.c_str(), run.directory.get(), name.c_str());
            continue;
        }
        run.names.push_back(name);
    }
    return !run.names.empty();
}

std::string archive_name(const std::vector<std::string>& names) {
    const _qn_log_archive_t& a = g_log_archive;
    std::string path = std::string(a.Directory) + names.front() + "--" + names.back() + "." + a.extension;
    if (path.size() > kArchivePathMax) path.resize(kArchivePathMax);
    return path.substr(strlen(a.Directory));
}

int _is_packing_dir(const struct dirent* entry) {
    return strncmp(entry->d_name, kPackingPrefix, strlen(kPackingPrefix)) == 0;
}

// The files that an earlier process left in its run's directory (it ended
// while tar ran) go back into the log directory, so that this run takes them.
// Directories of this process's own runs, which may be running now, stay.
void take_back_leftovers(int directory) {
    const std::string own = kPackingPrefix + std::to_string(getpid()) + "-";
    for (const std::string& name : list_directory(g_log_archive.Directory, _is_packing_dir)) {
        if (name.starts_with(own)) continue;
        ArchiveRun left;
        left.packing.adopt(openat(directory, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st;
        if (!left.packing || fstat(left.packing.get(), &st) != 0 || st.st_uid != geteuid() ||
            (st.st_mode & 07777) != 0700)
            continue;
        left.directory.adopt(dup(directory));
        left.packing_name = name;
        Fd copy(dup(left.packing.get()));
        agent_utils::DirPtr listing(copy ? fdopendir(copy.get()) : nullptr);
        if (listing) copy.release();  // the listing owns it now
        while (const dirent* entry = listing ? readdir(listing.get()) : nullptr)
            if (own_log_file(left.packing.get(), entry->d_name)) left.names.emplace_back(entry->d_name);
        give_back(left);
    }
}

// The first half of a run, under the file lock: the listed log files move
// out of the log directory. False when there is nothing to archive.
bool prepare_archive(ArchiveRun& run) {
    const _qn_log_archive_t& a = g_log_archive;
    run.directory.adopt(open(a.Directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!run.directory) return false;
    take_back_leftovers(run.directory.get());
    const std::vector<std::string> listed = list_directory(a.Directory, _is_log_file);
    if (listed.empty()) return false;
    if (!make_packing_directory(run)) {
        fprintf(stderr, "LogCollection: cannot make a directory for the archive run in %s\n", a.Directory);
        return false;
    }
    if (!move_files(run, listed)) {
        remove_packing_directory(run);
        return false;
    }
    try {
        run.archive = archive_name(run.names);
    } catch (const std::bad_alloc&) {
        fprintf(stderr, "LogCollection: malloc returned NULL\n");
        give_back(run);
        return false;
    }
    return true;
}

// The archive, new and the agent's own; an entry of that name (an older
// archive, or a planted link) is removed first, never written through.
Fd create_archive(const ArchiveRun& run) {
    constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    Fd archive(openat(run.directory.get(), run.archive.c_str(), kFlags, kArchiveMode));
    if (!archive && errno == EEXIST && unlinkat(run.directory.get(), run.archive.c_str(), 0) == 0)
        archive.adopt(openat(run.directory.get(), run.archive.c_str(), kFlags, kArchiveMode));
    if (archive && fchmod(archive.get(), kArchiveMode) != 0) archive.reset();
    return archive;
}

// The program's path on PATH, as posix_spawnp would find it; empty when none.
std::string find_on_path(const char* program) {
    const char* path = getenv("PATH");
    std::string_view dirs(path ? path : "/usr/bin:/bin");
    while (true) {
        const size_t end = dirs.find(':');
        std::string dir(dirs.substr(0, end));
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        if (end == std::string_view::npos) return {};
        dirs.remove_prefix(end + 1);
    }
}

// Runs tar in the run's directory, writing into the archive; its wait status,
// or -1 when it could not be started. tar runs without a shell, so no name is
// ever interpreted, and an alarm ends it once its time is up.
int run_tar(const ArchiveRun& run, const Fd& archive, const std::vector<std::string>& args) {
    const std::string program = find_on_path("tar");
    if (program.empty()) return -1;
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>("tar"));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const unsigned limit = static_cast<unsigned>(g_log_tar_limit_s);
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        // Only async-signal-safe calls until exec: another thread may have held a lock at the fork.
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        sigaction(SIGALRM, &dfl, nullptr);
        sigset_t alarm_only;
        sigemptyset(&alarm_only);
        sigaddset(&alarm_only, SIGALRM);
        sigprocmask(SIG_UNBLOCK, &alarm_only, nullptr);
        if (fchdir(run.packing.get()) != 0 || dup2(archive.get(), STDOUT_FILENO) < 0) _exit(126);
        alarm(limit);
        execve(program.c_str(), argv.data(), environ);
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

// The second half of a run, outside the lock: tar packs and removes the
// files. On failure they go back into the log directory for the next run;
// the archive is kept only when tar had removed some of them already.
bool archive_files(ArchiveRun& run, TarFailure& failure) {
    const _qn_log_archive_t& a = g_log_archive;
    try {
        // Names of a group-writable directory follow "--": none is read as an option.
        std::vector<std::string> args{std::string("-") + a.tar_flags, "-", "--remove-files", "--"};
        args.insert(args.end(), run.names.begin(), run.names.end());
        failure.command = "tar " + join(args);
        const Fd archive = create_archive(run);
        failure.status = archive ? run_tar(run, archive, args) : -1;
        if (failure.status == 0) {
            failure.command.clear();
            remove_packing_directory(run);
            return true;
        }
        if (give_back(run) && archive) unlinkat(run.directory.get(), run.archive.c_str(), 0);
        return false;
    } catch (const std::bad_alloc&) {
        fprintf(stderr, "LogCollection: malloc return NULL\n");
        failure.command.clear();
    }
    give_back(run);
    return false;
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

// Called under g_file_lock.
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

// ---- the log file -------------------------------------------------------------

// The file being filled stays open between lines; guarded by g_file_lock.
struct OpenLog {
    Fd fd;
    dev_t dev = 0;
    ino_t ino = 0;
};
OpenLog g_open_log;

// The log directory is group-writable: the next file is opened without
// following a link, and only a regular file is written to.
Fd open_log_file(const std::string& path) {
    Fd fd(open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0664));
    struct stat st;
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Fd();
    g_open_log.dev = st.st_dev;
    g_open_log.ino = st.st_ino;
    return fd;
}

// The open file while its name still leads to it; a file moved or removed
// from outside is started again under its name.
bool log_file_ready(const std::string& path) {
    struct stat st;
    if (g_open_log.fd && lstat(path.c_str(), &st) == 0 && st.st_dev == g_open_log.dev && st.st_ino == g_open_log.ino)
        return true;
    g_open_log.fd = open_log_file(path);
    return g_open_log.fd.ok();
}

void write_line(int fd, const char* stamp, const char* label, const char* text) {
    char line[kLineSize];
    int n = g_log_archive.TimeStamp ? snprintf(line, sizeof line, "%s %s %s\n", stamp, label, text)
                                    : snprintf(line, sizeof line, "%s %s\n", label, text);
    if (n < 0) return;
    if (static_cast<size_t>(n) >= sizeof line) {
        n = sizeof line - 1;
        line[n - 1] = '\n';
    }
    qn_write_all(fd, line, static_cast<size_t>(n));
}

// Set while this thread logs a failed archive run. That line must not start
// another run: within one second the next file has the same name as the full
// one, and each failed run would log again, without end.
thread_local bool t_reporting_tar_failure = false;

// Appends one line and completes the file when it reached its size; true
// when that completed the set of files an archive run takes. Called under g_file_lock.
bool append_line(const char* label, const char* text) {
    _qn_log_archive_t& a = g_log_archive;
    char stamp[32] = "";
    utc_stamp(stamp, sizeof stamp);
    if (a.current_file.empty()) a.current_file = std::string(a.Directory) + stamp;
    if (!log_file_ready(a.current_file)) {
        fprintf(stderr, "LogCollection: cannot open file: %s\n", a.current_file.c_str());
        // A planted link or FIFO is not written through; the next line tries a new name.
        a.current_file.clear();
        return false;
    }
    write_line(g_open_log.fd.get(), stamp, label, text);
    struct stat st;
    // A size that cannot be taken leaves the file open for more lines.
    if (fstat(g_open_log.fd.get(), &st) != 0 || st.st_size < a.FileSize) return false;
    if (t_reporting_tar_failure) return false;
    g_open_log.fd.reset();
    a.current_file.clear();
    if (++g_completed_files < a.ArchiveSize) return false;
    g_completed_files = 0;
    return true;
}

void report_tar_failure(const TarFailure& failure) {
    if (failure.command.empty()) return;
    t_reporting_tar_failure = true;
    qn_log(2, 0, "tar cmd: %s, failed: return code: %d", failure.command.c_str(), failure.status);
    t_reporting_tar_failure = false;
}

// The line goes to the file under the lock; an archive run that it starts
// moves the files under the lock and runs tar after it, so that other
// threads log on meanwhile.
void write_to_files(const char* label, const char* text) {
    if (g_log_archive.filter_set && !matches_filter(text)) return;
    TarFailure failure;
    try {
        ArchiveRun run;
        {
            std::lock_guard<std::mutex> lock(g_file_lock);
            if (!append_line(label, text) || !prepare_archive(run)) return;
        }
        const bool made = archive_files(run, failure);
        std::lock_guard<std::mutex> lock(g_file_lock);
        if (made) ++g_archives;
        prune_archives();
    } catch (const std::bad_alloc&) {
        // Out of memory loses the line for the files only; the log never throws into its callers.
        fprintf(stderr, "LogCollection: malloc return NULL\n");
    }
    report_tar_failure(failure);
}

// Control bytes in a line are written as \n, \r, \t or \xHH, so that text
// from outside (a process name, a path) cannot start a line of its own or
// steer a terminal. Everything else stays as it was.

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
