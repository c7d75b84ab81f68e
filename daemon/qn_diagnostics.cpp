#include "daemon/qn_diagnostics.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "daemon/qn_api_polled_data_config.h"
#include "daemon/qn_collection_path.h"
#include "daemon/qn_collector.h"
#include "daemon/qn_config.h"
#include "daemon/qn_data_collection.h"
#include "exchange/qn_shm_dump.h"
#include "foundation/qn_json.h"
#include "foundation/qn_logging.h"
#include "foundation/qn_owners.h"
#include "foundation/qn_path_utils.h"
#include "foundation/qn_tar.h"
#include "foundation/qn_utils.h"
#include "collection/qn_os.h"

namespace {

constexpr const char* kConfigDir = "/etc/varnik";
constexpr const char* kLastBundle = ".varnik-active.diag.tar.gz";
// The bundle leaves the host: these values are replaced by "***" in its copy.
constexpr const char* kSecretKeys[] = {"CollectorKey", "Proxy-Password", "Proxy-Key"};
// A container tool that hangs must not hold the main thread for ever.
constexpr int kCommandLimitMs = 60000;

struct Command {
    const char* file;
    std::vector<const char*> argv;
};
const Command kDockerCommands[] = {
    {"ps.txt", {"docker", "ps"}}, {"info.txt", {"docker", "info"}}, {"version.txt", {"docker", "version"}}};
const Command kLxdCommands[] = {{"list.txt", {"lxc", "list"}},
                                {"image_list.txt", {"lxc", "image", "list"}},
                                {"info.txt", {"lxc", "info"}},
                                {"version.txt", {"lxc", "version"}}};

using agent_utils::DirPtr;
using agent_utils::Fd;
using agent_utils::FilePtr;

// Every file and directory of the bundle is reached without following a
// link: the bundle may lie in the data directory, which group members can write.
Fd open_dir(int parent, const char* name) {
    return Fd(openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

Fd make_subdir(int parent, const char* name) {
    if (mkdirat(parent, name, 0700) != 0 && errno != EEXIST) return Fd();
    return open_dir(parent, name);
}

Fd create_output(int dir, const char* name, mode_t mode = 0644) {
    return Fd(openat(dir, name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
}

bool is_secret_key(const std::string& key) {
    for (const char* secret : kSecretKeys) {
        if (strcasecmp(key.c_str(), secret) == 0) return true;
    }
    return false;
}

// "Key value" or "Key=value": the value of a secret key becomes "***".
std::string masked_line(const std::string& line) {
    const size_t key_start = line.find_first_not_of(" \t");
    if (key_start == std::string::npos) return line;
    const size_t key_end = line.find_first_of(" \t=:", key_start);
    if (key_end == std::string::npos || !is_secret_key(line.substr(key_start, key_end - key_start))) return line;
    const size_t value_start = line.find_first_not_of(" \t=:", key_end);
    if (value_start == std::string::npos) return line;
    const bool crlf = !line.empty() && line.back() == '\r';
    return line.substr(0, value_start) + "***" + (crlf ? "\r" : "");
}

std::string masked(const std::string& text) {
    std::string out;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        const size_t stop = end == std::string::npos ? text.size() : end;
        out += masked_line(text.substr(start, stop - start));
        if (end != std::string::npos) out += '\n';
        start = stop + 1;
    }
    return out;
}

bool read_all(int fd, std::string& text) {
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        text.append(buffer, static_cast<size_t>(n));
    }
}

bool copy_content(int in, int out, bool mask) {
    std::string text;
    if (mask) {
        if (!read_all(in, text)) return false;
        const std::string shown = masked(text);
        return qn_write_all(out, shown.data(), shown.size());
    }
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        if (!qn_write_all(out, buffer, static_cast<size_t>(n))) return false;
    }
}

// A copy keeps the mode (without set-id bits) and the times of its source.
void keep_mode_and_times(int fd, const struct stat& source) {
    fchmod(fd, source.st_mode & 0777);
    const timespec times[2] = {source.st_atim, source.st_mtim};
    futimens(fd, times);
}

bool copy_file_at(int src_dir, const char* src_name, int dst_dir, const char* dst_name, bool mask = false) {
    const Fd in(qn_open_regular_at(src_dir, src_name, O_RDONLY));
    struct stat info;
    if (!in.ok() || fstat(in.get(), &info) != 0) return false;
    const Fd out(create_output(dst_dir, dst_name, 0600));
    if (!out.ok()) {
        qn_log(2, 0, "unable to open file for writing : %s", dst_name);
        return false;
    }
    if (!copy_content(in.get(), out.get(), mask)) {
        qn_log(2, 0, "unable to copy %s", src_name);
        return false;
    }
    keep_mode_and_times(out.get(), info);
    return true;
}

bool copy_path(const char* source, int dst_dir, const char* dst_name) {
    return copy_file_at(AT_FDCWD, source, dst_dir, dst_name);
}

void copy_tree(int src, int dst, bool mask);

void copy_entry(int src, int dst, const std::string& name, bool mask) {
    struct stat info;
    if (fstatat(src, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (S_ISREG(info.st_mode)) {
        copy_file_at(src, name.c_str(), dst, name.c_str(), mask);
    } else if (S_ISDIR(info.st_mode)) {
        const Fd from(open_dir(src, name.c_str()));
        const Fd to(make_subdir(dst, name.c_str()));
        if (!from.ok() || !to.ok()) return;
        copy_tree(from.get(), to.get(), mask);
        keep_mode_and_times(to.get(), info);
    }
    // Links and special files stay out of the bundle.
}

void copy_tree(int src, int dst, bool mask) {
    for (const std::string& name : qn_dir_names(src)) copy_entry(src, dst, name, mask);
}

// Runs the program without a shell, its standard output into the file; a
// missing program leaves the file empty.
void run_into(int dir, const char* file, std::vector<const char*> argv, bool quiet_errors) {
    const Fd out(create_output(dir, file));
    if (!out.ok()) return;
    argv.push_back(nullptr);
    agent_utils::qn_exec_argv(argv.data(), out.get(), quiet_errors, kCommandLimitMs);
}

void write_segment_dump(int dir, const char* dir_path) {
    Fd out(create_output(dir, "shmem.txt"));
    FilePtr stream(out.ok() ? fdopen(out.get(), "w") : nullptr);
    if (!stream) {
        fprintf(stderr, "unable to open output %s/shmem.txt\n", dir_path);
        return;
    }
    out.release();
    agent_utils::qn_print_version(stream.get());
    qn_shmem_dump(stream.get(), 0, nullptr);
}

// The bundle directory is the agent's own and closed to others while it fills.
Fd prepare_bundle_dir(const char* dir) {
    if (!qn_mkpath(dir)) return Fd();
    Fd fd(open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info;
    if (!fd.ok() || fstat(fd.get(), &info) != 0 || info.st_uid != geteuid()) {
        qn_log(2, 0, "diagnostic directory %s is not the agent's own", dir);
        return Fd();
    }
    fchmod(fd.get(), 0700);
    return fd;
}

void gather(const char* dir, const collect_config& cfg) {
    const Fd bundle(open_dir(AT_FDCWD, dir));
    if (!bundle.ok()) return;
    write_segment_dump(bundle.get(), dir);
    _dump_task_list(bundle.get());
    _copy_config_files(bundle.get());
    _get_system_file(bundle.get());
    _diag_get_backtrace(bundle.get());
    _diag_get_logs(bundle.get());
    _diag_get_data_files(bundle.get(), cfg);
    _get_upload_dir_list(bundle.get(), cfg);
    _diag_get_docker_info(bundle.get());
    _diag_get_lxd_info(bundle.get());
    qn_get_polled_config_to_file(dir, "varnik_poll.conf", cfg);
}

void run_all(int dir, const char* subdir, const Command* commands, size_t count) {
    const Fd sub(make_subdir(dir, subdir));
    if (!sub.ok()) return;
    for (size_t i = 0; i < count; ++i) run_into(sub.get(), commands[i].file, commands[i].argv, true);
}

}  // namespace

void _dump_task_list(int dir) { run_into(dir, "tasklist.txt", {"ps", "-ef"}, false); }

void _copy_config_files(int dir) {
    const Fd config(make_subdir(dir, "config"));
    const Fd source(open(kConfigDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (config.ok() && source.ok()) copy_tree(source.get(), config.get(), true);
}

void _get_system_file(int dir) {
    const char* active = qn_data_cache_get_sysfile_name();
    if (active && access(active, F_OK) == 0) copy_path(active, dir, "system-active.json");
    const Fd out(create_output(dir, "system-created.json"));
    if (!out.ok()) return;
    _jsonOutFile* json = qn_jsonOutfileFromFileDesc(out.get());
    if (!json) return;
    qn_os_createSystemFileToUpload(json);
    qn_closeJsonOutfile(json);
}

void _diag_get_backtrace(int dir) {
    const std::string& backtrace = g_collection_path.backtrace_file;
    const std::string& coredump = g_collection_path.coredump_file;
    if (!backtrace.empty() && access(backtrace.c_str(), F_OK) == 0) copy_path(backtrace.c_str(), dir, "backtrace");
    if (!coredump.empty() && access(coredump.c_str(), F_OK) == 0) copy_path(coredump.c_str(), dir, "coredump");
}

void _diag_get_logs(int dir) {
    const Fd logs(make_subdir(dir, "logs"));
    if (!logs.ok()) return;
    // The JMX daemons log under --logdir, as they were launched.
    const std::string jmx_log = std::string(qn_config->head.logdir) + "/jmx-collector/log";
    if (access(jmx_log.c_str(), F_OK) == 0) copy_path(jmx_log.c_str(), logs.get(), "log");
    for (int n = 1; n <= 8; ++n) {
        char numbered[300], name[16];
        snprintf(numbered, sizeof numbered, "%s%d", jmx_log.c_str(), n);
        snprintf(name, sizeof name, "log%d", n);
        if (access(numbered, F_OK) == 0) copy_path(numbered, logs.get(), name);
    }
}

void _diag_get_data_files(int dir, const collect_config& cfg) {
    const Fd dk(make_subdir(dir, "dk"));
    const Fd keep(open(cfg.DataKeepDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dk.ok() || !keep.ok()) return;
    for (const std::string& name : qn_dir_names(keep.get())) {
        if (name.rfind("varnik-", 0) == 0) copy_entry(keep.get(), dk.get(), name, false);
    }
    // Each kept entry's main file moves up beside its directory.
    for (const std::string& name : qn_dir_names(dk.get())) {
        if (name.rfind("varnik-", 0) != 0) continue;
        for (const char* suffix : {".json.gz", ".jvl"}) {
            const std::string inner = name + "/" + name + suffix, outer = name + suffix;
            if (faccessat(dk.get(), inner.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) != 0) continue;
            renameat(dk.get(), inner.c_str(), dk.get(), outer.c_str());
            break;
        }
    }
}

void _get_upload_dir_list(int dir, const collect_config& cfg) {
    // Without a data directory there is nothing to list, and ls would only complain on the console.
    struct stat info;
    if (stat(cfg.DataDir, &info) != 0 || !S_ISDIR(info.st_mode)) return;
    run_into(dir, "upload_directory.txt", {"ls", "-al", cfg.DataDir}, false);
}

void _diag_get_docker_info(int dir) { run_all(dir, "docker", kDockerCommands, std::size(kDockerCommands)); }

void _diag_get_lxd_info(int dir) { run_all(dir, "lxd", kLxdCommands, std::size(kLxdCommands)); }

namespace {

// The archive's path before compression, "" when none was made; `compressed`
// says whether its gzip replaced it (else the tar itself is the bundle).
const char* build_bundle(const collect_config& cfg, const char* dir, bool& compressed) {
    static char result[260];
    result[0] = '\0';
    compressed = false;
    if (!dir || !prepare_bundle_dir(dir).ok()) return result;
    gather(dir, cfg);
    const char* archive = qn_tar_create(dir);
    if (!archive) return result;
    snprintf(result, sizeof result, "%s", archive);
    qn_unlink_dir(dir);
    compressed = qn_zlib_compress(result);
    return result;
}

}  // namespace

const char* qn_diag_handler(const collect_config& cfg, const char* dir) {
    bool compressed = false;
    return build_bundle(cfg, dir, compressed);
}

std::string qn_diag_bundle(const collect_config& cfg, const char* dir) {
    bool compressed = false;
    const char* archive = build_bundle(cfg, dir, compressed);
    if (!*archive) return {};
    // The file that is there: the gzip, or the tar when it could not be compressed.
    return std::string(archive) + (compressed ? ".gz" : "");
}

int qn_diag_command(const collect_config& cfg, const char* dir) {
    const std::string bundle = qn_diag_bundle(cfg, dir);
    if (bundle.empty()) {
        fprintf(stderr, "diagnostic output could not be written to %s\n", dir ? dir : "");
        return 1;
    }
    printf("diagnostic output written to %s\n", bundle.c_str());
    return 0;
}

void qn_upload_diag(const collect_config& cfg) {
    char name[260] = {};
    if (!agent_utils::qn_buildDiagFileName(name)) return;
    const char* path = qn_diag_handler(cfg, name);
    if (!*path) return;
    char compressed[270];
    snprintf(compressed, sizeof compressed, "%s%s", path, ".gz");
    if (access(compressed, F_OK) != 0) return;
    const Fd data_dir(open(cfg.DataDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!data_dir.ok() || !copy_path(compressed, data_dir.get(), kLastBundle)) return;
    const Fd last(openat(data_dir.get(), kLastBundle, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (last.ok()) fchmod(last.get(), 0664);
}
