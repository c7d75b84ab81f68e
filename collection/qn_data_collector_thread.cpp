#include "collection/qn_data_collector_thread.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "collection/qn_os.h"
#include "collection/qn_snapshot_collector.h"
#include "daemon/qn_config.h"
#include "daemon/qn_data_collection.h"
#include "exchange/qn_files_server.h"
#include "foundation/qn_json.h"
#include "foundation/qn_logging.h"
#include "foundation/qn_owners.h"
#include "foundation/qn_path_utils.h"
#include "exchange/qn_tlv.h"
#include "foundation/qn_time_lin.h"
#include "foundation/qn_time_util.h"
#include "foundation/qn_utils.h"
#include "platform/plat_process.h"
#include "polled/qn_polled_data.h"
#include "polled/qn_port_server.h"

namespace {

using agent_utils::Fd;

constexpr const char* kHiddenPrefix = ".varnik-";
// The time text of an entry name, '9' standing for any digit.
constexpr const char* kTimeTextForm = "9999-99-99-H99-M99-S99-US999999";

bool is_jvl_format() { return qn_config->jvl_output.v[0] != 0; }

// A data or summary directory being written: ".varnik-" and the time text, nothing more.
bool is_data_dir_name(const char* name) {
    const size_t prefix = strlen(kHiddenPrefix);
    if (strncmp(name, kHiddenPrefix, prefix) != 0) return false;
    const char* text = name + prefix;
    if (strlen(text) != strlen(kTimeTextForm)) return false;
    for (size_t i = 0; kTimeTextForm[i]; ++i) {
        const bool digit = isdigit(static_cast<unsigned char>(text[i])) != 0;
        if (kTimeTextForm[i] == '9' ? !digit : text[i] != kTimeTextForm[i]) return false;
    }
    return true;
}

// A new file of the entry, made in its directory (nothing planted under the
// name is used) and gzipped as it is written when asked: the name then ends in ".gz".
JsonOutfile open_data_file(const DataEntry& entry, const char* name, bool jvl, bool gzip) {
    const std::string file = std::string(name) + (gzip ? ".gz" : "");
    JsonOutfile out(qn_openJsonOutfileAt(entry.dir.get(), file.c_str(), kJsonOutNew | (gzip ? kJsonOutGzip : 0)));
    if (!out) {
        qn_log(2, 0, "qn_openJsonOutfile(), %s%s", entry.path, file.c_str());
        return out;
    }
    if (jvl) qn_jsonOutfileUseQuotes(out.get(), 0);
    return out;
}

// Closes a data file; false when it is not whole on disk, and the entry
// holding it must not be published.
bool finish_data_file(JsonOutfile& out) { return qn_closeJsonOutfile(out) == 0; }

// Writes one array of rows into the entry as name; gzipped when asked. False when it failed.
template <class Rows, class Report>
bool write_row_file(const DataEntry& entry, const char* name, const Rows& rows, bool gzip, Report report) {
    JsonOutfile out = open_data_file(entry, name, true, gzip);
    if (!out) return false;
    qn_jsonArrayOpen(out.get());
    for (const auto& row : rows) report(out.get(), row);
    qn_jsonArrayClose(out.get());
    return finish_data_file(out);
}

// The hidden entry, made new in the data directory (a name another user made
// first is not used) and opened without following a link: -1 when it cannot be.
int make_entry_dir(const char* data_dir, const char* name) {
    if (agent_utils::qn_recursive_mkdir(data_dir, 0775, 0, nullptr) != 0) return -1;
    Fd parent(open(data_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent.ok() || mkdirat(parent.get(), name, 0775) != 0) return -1;
    Fd dir(openat(parent.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st{};
    if (!dir.ok() || fstat(dir.get(), &st) != 0 || st.st_uid != geteuid()) return -1;
    // Whatever the umask; the set-group-id bit inherited from the data directory stays.
    if (fchmod(dir.get(), 0775 | (st.st_mode & S_ISGID)) != 0) return -1;
    return dir.release();
}

// Formats DataDir/.varnik-<time>/ into buffer and makes that directory; the
// buffer is emptied when either fails. The directory's descriptor, or -1.
int open_new_entry(char* buffer, size_t size) {
    if (!buffer || size == 0) return -1;
    char when[64];
    qn_time_fname_string(when, sizeof when);
    const qn_config_snapshot c = qn_config.snapshot();
    const int length = snprintf(buffer, size, "%s/%s%s/", c->DataDir, kHiddenPrefix, when);
    // A cut name would be some other directory; nothing is written then.
    if (length < 0 || static_cast<size_t>(length) >= size) {
        qn_log(2, 0, "data directory name too long in %s", c->DataDir);
        buffer[0] = '\0';
        return -1;
    }
    const std::string name = std::string(kHiddenPrefix) + when;
    const int fd = make_entry_dir(c->DataDir, name.c_str());
    if (fd < 0) {
        qn_log(2, 0, "Could not create directory %s", buffer);
        buffer[0] = '\0';
    }
    return fd;
}

// With the JSON format nothing ever takes results out of the store, so the
// complete groups are dropped at each collect tick instead of piling up.
void drop_untaken_results() { pd_results_free(pd_results_get()); }

}  // namespace

// ---- The clocks of the cycle.

uint64_t CycleClock::monotonic_ms() { return qni_time_monotonic_ms(); }
QnAlignedTick CycleClock::aligned_tick(uint64_t period_ms) {
    return qn_time_aligned_tick(qn_time_read_clocks(), period_ms);
}
uint64_t CycleClock::wall_ms() { return qn_time_systime_ms(); }
void CycleClock::sleep_until_ms(uint64_t monotonic_ms) { qn_executor_sleep_until_ms(monotonic_ms); }

// ---- The cycle.

DataCollectorThread::DataCollectorThread() : DataCollectorThread(std::make_shared<CycleClock>()) {}

DataCollectorThread::DataCollectorThread(std::shared_ptr<CycleClock> c) : clock(std::move(c)), summary(clock) {
    qn_data_create_system_file(false);
    next_collect = clock->aligned_tick(qn_config->CollectPeriod);
    next_nipd_ms = clock->monotonic_ms();
}

// Only this thread's own leftovers go: the thread is restarted at every new agent
// configuration, while other producers may be in the middle of their files.
DataCollectorThread::~DataCollectorThread() { qn_collect_dirs_cleanup(qn_config->DataDir); }

void DataCollectorThread::run_once() {
    const qn_config_snapshot c = qn_config.snapshot();
    const uint64_t collect_period = c->CollectPeriod;
    const uint64_t nipd_period = c->NIPDPeriod;
    const uint64_t summary_period = c->SummaryPeriod;
    const bool nipd = c->NIPD;

    const uint64_t now = clock->monotonic_ms();
    const bool collect_due = now >= next_collect.monotonic_ms;
    if (collect_due || now >= next_nipd_ms) {
        // Every probe of a process in this tick shares one reading of its stat line.
        plat::ProcTick proc_tick;
        uint64_t cycle_start = clock->wall_ms();
        if (collect_due) cycle_start = _wait_for_collect_boundary(cycle_start, collect_period);
        tree.build();
        if (nipd) {
            ScopedTimer timer("run_once");
            polled_processes.add_new_pids(tree, cycle_start);
            polled_processes.update_all(tree);
        }
        qn_tlv_defrag();
        next_nipd_ms = now + nipd_period;
        if (collect_due) {
            if (summary_period == 0)
                _create_data_snapshot();
            else
                summary.run(now, tree, polled_processes);
            // After the work, so an overrun skips to the next multiple instead of catching up.
            next_collect = clock->aligned_tick(collect_period);
        }
    }
    _sleep_until_next_tick();
}

void DataCollectorThread::_sleep_until_next_tick() {
    const uint64_t now = clock->monotonic_ms();
    const uint64_t target = std::min(next_collect.monotonic_ms, next_nipd_ms);
    if (target > now) clock->sleep_until_ms(target);
}

// The monotonic deadline has come, but a wall clock set back since it was
// computed may still be short of the boundary, and the tick would be named
// before it: the rest is slept. A clock set back by more than a period is not
// waited for. Returns the wall clock on leaving.
uint64_t DataCollectorThread::_wait_for_collect_boundary(uint64_t wall, uint64_t period_ms) {
    while (wall < next_collect.wall_ms && next_collect.wall_ms - wall <= period_ms) {
        clock->sleep_until_ms(clock->monotonic_ms() + (next_collect.wall_ms - wall));
        wall = clock->wall_ms();
    }
    return wall;
}

// ---- The data directory.

char* qn_build_data_file_path(char* buffer, size_t size) {
    Fd made(open_new_entry(buffer, size));
    return buffer;
}

bool qn_data_entry_open(DataEntry& entry) {
    if (!agent_utils::qn_should_create_data(qn_config->DiskSpacePruneOld)) return false;
    entry.dir.adopt(open_new_entry(entry.path, sizeof entry.path));
    if (!entry.dir.ok()) return false;
    qn_log(4, 0, "Populating %s", entry.path);
    return true;
}

namespace {

// The name still holds the directory that was written: another user of the
// group-writable data directory may have swapped it for a link or another
// directory, and that is never published.
bool still_the_entry(const DataEntry& entry) {
    struct stat written{}, named{};
    std::string name = entry.path;
    while (!name.empty() && name.back() == '/') name.pop_back();
    return fstat(entry.dir.get(), &written) == 0 && lstat(name.c_str(), &named) == 0 && S_ISDIR(named.st_mode) &&
           named.st_dev == written.st_dev && named.st_ino == written.st_ino;
}

}  // namespace

void qn_data_entry_publish(DataEntry& entry, bool written) {
    const char* path = entry.path;
    // The names of the entry reach the disk before the rename that shows it
    // (its files were synced as each was closed).
    if (written && !qn_sync(entry.dir.get())) written = false;
    if (written && !still_the_entry(entry)) {
        qn_log(2, 0, "could not publish %s: it was replaced", path);
        return;
    }
    entry.dir.reset();
    // A truncated file must never reach the collector.
    if (!written) {
        qn_log(2, 0, "could not write %s", path);
        if (!qn_unlink_dir(path)) qn_log(2, 0, "qn_unlink issue");
        return;
    }
    // An entry that keeps its hidden name is never uploaded, so it is not counted.
    if (!agent_utils::qn_expose_upload_file(path)) {
        qn_log(2, 0, "could not publish %s", path);
        return;
    }
    g_new_upload_files.fetch_add(1);
}

void DataCollectorThread::_create_data_snapshot() {
    ScopedTimer timer("_create_data_snapshot");
    const bool jvl = is_jvl_format();
    if (!jvl) drop_untaken_results();
    DataEntry entry;
    if (!qn_data_entry_open(entry)) return;
    bool written;
    if (jvl) {
        // Each file is written even when one before it failed: the results and
        // exited processes they take are gone either way.
        written = _system_snap_jvl_create(entry);
        written = _process_snap_jvl_create(entry) && written;
        written = qn_polled_data_snap_jvl_create(entry) && written;
    } else {
        written = _data_file_create(entry);
    }
    qn_jmx_bean_list_get(entry.path);
    qn_data_entry_publish(entry, written);
}

bool DataCollectorThread::_data_file_create(const DataEntry& entry) {
    JsonOutfile out = open_data_file(entry, "datafile.json", false, true);
    if (!out) return false;
    qn_jsonObjectOpen(out.get());
    SystemSnapshot system;
    qn_system_snapshot_collect(system);
    system.report(out.get(), eJSON, qn_config->jvl_output);
    qn_jsonMemberName(out.get(), "ProcessSnapshots");
    qn_jsonArrayOpen(out.get());
    _processes_report(out.get(), eJSON);
    qn_jsonArrayClose(out.get());
    qn_jsonObjectClose(out.get());
    return finish_data_file(out);
}

bool DataCollectorThread::_system_snap_jvl_create(const DataEntry& entry) {
    JsonOutfile out = open_data_file(entry, "s_snap.jvl", true, false);
    if (!out) return false;
    SystemSnapshot system;
    qn_system_snapshot_collect(system);
    system.report(out.get(), eJVL, qn_config->jvl_output);
    return finish_data_file(out);
}

bool DataCollectorThread::_process_snap_jvl_create(const DataEntry& entry) {
    JsonOutfile out = open_data_file(entry, "processes", true, true);
    if (!out) return false;
    qn_jsonArrayOpen(out.get());
    _processes_report(out.get(), eJVL);
    qn_jsonArrayClose(out.get());
    return finish_data_file(out);
}

void DataCollectorThread::_processes_report(_jsonOutFile* out, DatafileFormatType format) {
    qn_monitor_output_start();
    tree.walk([out, format](ProcessSnapshot& snapshot) {
        if (qn_process_passes_filters(snapshot)) snapshot.report(out, format);
    });
    polled_processes.report_all(out, format == eJSON);
}

bool qn_polled_data_snap_jvl_create(const DataEntry& entry) {
    std::vector<PolledDataSnapshot> polled;
    std::vector<JmxSnapshot> jmx;
    qn_pd_and_jmx_collect(polled, jmx);
    const qn_config_snapshot c = qn_config.snapshot();
    const jvl_output_t& jvl = c->jvl_output;
    const bool gzip = c->CompressPolledData;
    bool written = true;
    if (!polled.empty())
        written = write_row_file(entry, "polled_data", polled, gzip, [&jvl](_jsonOutFile* out, const PolledDataSnapshot& row) {
            row.report(out, eJVL, jvl);
        });
    if (!jmx.empty())
        written = write_row_file(entry, "jmx_data", jmx, gzip,
                                 [&jvl](_jsonOutFile* out, const JmxSnapshot& row) { row.report(out, jvl); }) &&
                  written;
    return written;
}

// ---- Clean-up.

void qn_collect_dirs_cleanup(const std::string& dir) {
    // Runs in a destructor: error codes only, nothing may throw.
    std::error_code ec;
    std::vector<std::string> leftovers;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!is_data_dir_name(name.c_str())) continue;
        std::error_code kind_ec;
        if (it->is_symlink(kind_ec) || !it->is_directory(kind_ec)) continue;
        leftovers.push_back(it->path().string());
    }
    for (const std::string& path : leftovers)
        if (!qn_unlink_dir(path)) qn_log(2, 0, "qn_unlink issue");
}
