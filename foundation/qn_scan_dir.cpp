#include "foundation/qn_scan_dir.h"

#include <dirent.h>
#include <fnmatch.h>
#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "foundation/qn_logging.h"
#include "foundation/qn_owners.h"
#include "logdata/qn_log_monitor.h"

namespace {

struct watch_entry {
    struct stat st;
    char path[256];
    int32_t watch_id;
};
using nodes_list = std::vector<watch_entry>;

std::optional<nodes_list> g_watched_dirs;
std::optional<nodes_list> g_watched_files;
int32_t g_next_watch_id = 1;

struct NotifyCallbacks {
    NotifyCallback created;
    NotifyCallback removed;
};
NotifyCallbacks g_notify_callbacks{};

using agent_utils::DirPtr;

void _empty_cb(const char*, int, int) {}

// Out of memory loses the entry or the scan at hand, never the file thread:
// it is logged as "malloc failed" and `failed` is the result.
template <typename Work, typename Result>
Result or_malloc_failed(Work&& work, Result failed) {
    try {
        return work();
    } catch (const std::bad_alloc&) {
        qn_log(2, 0, "malloc failed");
        return failed;
    }
}

void make_lists() {
    if (!g_watched_dirs) g_watched_dirs.emplace();
    if (!g_watched_files) g_watched_files.emplace();
}

bool has_wildcard(const char* text) { return strpbrk(text, "*?") != nullptr; }

std::string base_name(const char* path) {
    std::string copy(path);
    return basename(copy.data());
}

// A plain directory source watches every name in it; a pattern source the
// names that match its last part.
std::string watch_pattern(const log_data& source) {
    return has_wildcard(source.source) ? base_name(source.source) : std::string("*");
}

const log_data* source_of_watch(int watch_id) {
    log_monitor_state& state = qn_log_monitor();
    for (const log_data& source : state.log_sources)
        if (source.watch_id == watch_id) return &source;
    return nullptr;
}

// Each watch keeps its own entries, so two sources on one directory both learn of a name.
bool is_listed(const nodes_list& list, const char* path, int watch_id) {
    for (const watch_entry& entry : list)
        if (entry.watch_id == watch_id && strcmp(entry.path, path) == 0) return true;
    return false;
}

bool make_entry(watch_entry& entry, const char* path, const struct stat& st, int watch_id) {
    if (strlen(path) >= sizeof entry.path) return false;
    entry.st = st;
    memcpy(entry.path, path, strlen(path) + 1);
    entry.watch_id = watch_id;
    return true;
}

// A subdirectory is followed unless it is a link to nothing or to itself.
bool directory_taken(const char* path) {
    char target[256];
    const ssize_t n = readlink(path, target, sizeof target - 1);
    if (n < 0) return true;
    target[n] = '\0';
    return !(n == 0 || strcmp(target, "./") == 0);
}

int scan_with_pattern(const char* dir, nodes_list& files, int notify, int watch_id, const std::string& pattern,
                      WatchCallback callback);

void scan_one_name(const char* dir, const char* name, nodes_list& files, int notify, int watch_id,
                   const std::string& pattern, WatchCallback callback) {
    std::string path;
    const bool named = or_malloc_failed([&] {
        path = dir;
        if (path.empty() || path.back() != '/') path += '/';
        path += name;
        return true;
    }, false);
    if (!named) return;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return;
    const bool is_dir = S_ISDIR(st.st_mode);
    if (is_dir && !directory_taken(path.c_str())) return;
    nodes_list& list = is_dir ? *g_watched_dirs : files;
    if (is_listed(list, path.c_str(), watch_id)) {
        if (is_dir) scan_with_pattern(path.c_str(), files, notify, watch_id, pattern, callback);
        return;
    }
    watch_entry entry;
    if (!make_entry(entry, path.c_str(), st, watch_id)) return;
    if (!or_malloc_failed([&] { return list.push_back(entry), true; }, false)) return;
    if (notify) callback(path.c_str(), WATCH_EVENT_CREATED, watch_id);
    if (is_dir) scan_with_pattern(path.c_str(), files, notify, watch_id, pattern, callback);
}

int scan_with_pattern(const char* dir, nodes_list& files, int notify, int watch_id, const std::string& pattern,
                      WatchCallback callback) {
    DirPtr d(opendir(dir));
    if (!d) {
        qn_log(2, 0, "dir failed");
        return -1;
    }
    while (const dirent* de = readdir(d.get())) {
        if (strcmp(de->d_name, ".") == 0 || strcmp(de->d_name, "..") == 0) continue;
        if (fnmatch(pattern.c_str(), de->d_name, FNM_PATHNAME) != 0) continue;
        scan_one_name(dir, de->d_name, files, notify, watch_id, pattern, callback);
    }
    return 0;
}

int _scan_dir(const char* dir, nodes_list& files, int notify, int watch_id, WatchCallback callback) {
    const log_data* source = source_of_watch(watch_id);
    if (!source) return -1;
    return or_malloc_failed(
        [&] { return scan_with_pattern(dir, files, notify, watch_id, watch_pattern(*source), callback); }, -1);
}

void _check_for_removed(nodes_list* list, WatchCallback callback) {
    if (!list) {
        qn_log(2, 0, "bad parameter");
        return;
    }
    for (size_t i = 0; i < list->size();) {
        struct stat st;
        if (stat((*list)[i].path, &st) == 0) {
            ++i;
            continue;
        }
        const watch_entry gone = (*list)[i];
        callback(gone.path, WATCH_EVENT_REMOVED, gone.watch_id);
        list->erase(list->begin() + static_cast<std::ptrdiff_t>(i));
    }
}

bool times_changed(const struct stat& before, const struct stat& now) {
    return before.st_mtim.tv_sec != now.st_mtim.tv_sec || before.st_ctim.tv_sec != now.st_ctim.tv_sec;
}

}  // namespace

int qn_add_watch(const char* path, log_data* source) {
    struct stat st;
    if (!path || stat(path, &st) != 0) return -1;
    make_lists();
    watch_entry entry;
    const int32_t watch_id = g_next_watch_id++;
    if (!make_entry(entry, path, st, watch_id)) return -1;
    if (!S_ISDIR(st.st_mode)) return watch_id;
    if (!or_malloc_failed([&] { return g_watched_dirs->push_back(entry), true; }, false)) return -1;
    // The caller stores the id only after this returns: the first scan takes
    // the pattern from the source handed in, so the names present now are
    // known and their removal is seen.
    if (source)
        or_malloc_failed(
            [&] { return scan_with_pattern(path, *g_watched_files, 0, watch_id, watch_pattern(*source), _empty_cb); },
            -1);
    else
        _scan_dir(path, *g_watched_files, 0, watch_id, _empty_cb);
    return watch_id;
}

int qn_rm_watch(int watch_id) {
    if (!g_watched_dirs || !g_watched_files) return -1;
    for (nodes_list* list : {&*g_watched_dirs, &*g_watched_files})
        std::erase_if(*list, [watch_id](const watch_entry& e) { return e.watch_id == watch_id; });
    return 0;
}

void qn_poll_dirs(WatchCallback callback) {
    make_lists();
    _check_for_removed(&*g_watched_dirs, callback);
    _check_for_removed(&*g_watched_files, callback);
    // Scans append to the directory list: walk it by index, and visit what they add.
    for (size_t i = 0; i < g_watched_dirs->size(); ++i) {
        struct stat st;
        char path[sizeof(watch_entry::path)];
        memcpy(path, (*g_watched_dirs)[i].path, sizeof path);  // the scan may move the list
        if (stat(path, &st) != 0 || !times_changed((*g_watched_dirs)[i].st, st)) continue;
        const int watch_id = (*g_watched_dirs)[i].watch_id;
        _scan_dir(path, *g_watched_files, 1, watch_id, callback);
        (*g_watched_dirs)[i].st = st;
    }
}

void qn_scan_dir_reset() {
    g_watched_dirs.reset();
    g_watched_files.reset();
    g_next_watch_id = 1;
    g_notify_callbacks = {};
}

void event_cb(const char* path, int event, int watch_id) {
    log_monitor_state& state = qn_log_monitor();
    // A callback may change the table: its length is read again each turn.
    for (int i = 0; i < state.log_source_count(); ++i) {
        log_data* source = &state.log_sources[static_cast<size_t>(i)];
        if (source->watch_id != watch_id) continue;
        if (event == WATCH_EVENT_REMOVED && g_notify_callbacks.removed) {
            g_notify_callbacks.removed(source, path);
        } else if (event == WATCH_EVENT_CREATED && g_notify_callbacks.created) {
            or_malloc_failed([&] { return g_notify_callbacks.created(source, base_name(path).c_str()); }, false);
        }
    }
}

namespace agent_utils {

int qn_os_notify_init(NotifyCallback created, NotifyCallback removed) {
    g_notify_callbacks = {created, removed};
    return 1;
}

int qn_os_notify_add(int, log_data* source, unsigned int) {
    if (!source) return -1;
    if (!has_wildcard(source->source)) return qn_add_watch(source->source, source);
    char copy[sizeof source->source];
    memcpy(copy, source->source, sizeof copy);
    return qn_add_watch(dirname(copy), source);
}

int qn_os_notify_rm(int, log_data* source) { return source ? qn_rm_watch(source->watch_id) : -1; }

int qn_os_notify_poll(int) {
    qn_poll_dirs(event_cb);
    return 0;
}

}  // namespace agent_utils
