// The agent settings record: every setting from varnik.conf, the proxy file
// and the command line, and the values derived from them. Loaded by
// agent_utils::qn_get_config_info on the main thread.
//
// A load builds a new record aside and publishes it whole, so no reader sees a
// record being rebuilt. The record is handed out as a reference-counted
// snapshot: whoever holds one keeps that record alive and unchanged however
// many loads follow, and a replaced record is freed by its last holder.
// Several fields that must agree, or fields used across long work, come from
// one snapshot taken for that unit of work (qn_config.snapshot()); a single
// qn_config->Field read holds the snapshot to the end of its expression, so a
// reference or pointer into the record must never outlive the expression
// unless a snapshot is held. A published record is never written: in-place
// edits (qn_config_edit) are for start-up, before any other thread runs.
// Run-time state of the collector loop lives in the loop (CollectorLoopState,
// daemon/qn_collector.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <vector>

#include "daemon/qn_arguments.h"
#include "foundation/qn_proc_filter.h"

// Row versions of the JVL records; index 0 says JVLDataFormat was given and valid.
struct jvl_output_t {
    uint8_t v[18];
};

// Where the JMX port server listens, and its files. Compared whole by the JMX
// thread to decide on a restart.
struct port_thread_info_type {
    char jmx_config_file[260];
    char jmx_bean_list_file[260];
    char jmx_cached_bean_list_file[260];
    char jmx_jar_dir[260];
    sockaddr_storage listen_address;
    uint32_t listen_address_length;
};

struct collect_config {
    arguments head;
    char CollectorID[260];
    uint32_t CollectPeriod;   // ms
    uint32_t NIPDPeriod;      // ms
    uint32_t SummaryPeriod;   // ms, 0 = no summaries
    bool EnableInterfaceCountersUploads;
    int32_t QNPAggregation;
    bool IncludeDiagnosticsOnExit;
    bool Compression;
    int32_t DataKeep;
    bool DiskSpacePruneOld;
    uint64_t DiskSpace;       // MB
    int64_t DiskSpaceTime;    // hours
    bool Verbose;
    bool MissNothingData;
    char Tenant[10];
    char DataDir[260];
    char hostname[260];
    char Proxy_Server[260];
    char Proxy_Port[260];
    char Proxy_Username[260];
    char Proxy_Password[260];
    char Proxy_Key[260];        // undoes a scrambled Proxy-Password
    bool RequireWebCert = true;
    bool CompressPolledData;
    char DataKeepDir[260];
    int32_t pdThreadCount;
    int32_t NagiosFreq;
    bool StatsDPassThrough;
    int32_t StatsDPort;
    char URL[260];
    char URLfront[260];
    char InjectionExclude[260];
    uint64_t ThrottleTime;      // ms
    bool FQDN;
    bool UDP_ART;
    bool UploadNewestFirst;
    // The log sources, their threads and the upload-file operations are the log
    // monitor's own state (qn_log_monitor()), never copied with this record.
    bool SocketDetails;
    bool FileDetails;
    bool LogSQL;
    bool LogURL;
    int32_t MaxUploadSize;      // bytes
    bool KeepLogFilesCurrent;
    bool StreamLogs;
    int32_t EventPollingInterval;  // ms
    bool TestMode;
    uint8_t proc_info_set;
    QN_BW_LIST_T bw_lists[4];   // ProcInfo, FileInfo, SocketInfo, ThreadInfo
    std::shared_ptr<const SocketFilters> socket_filters;
    bool Inject;
    port_thread_info_type port_thread_info;
    bool NamespaceFilter;
    std::optional<std::string> NamespaceFilterList;
    int32_t MonitorNamespace;
    bool PreloadLibrary;
    std::optional<std::string> Include;
    std::optional<std::string> Exclude;
    std::optional<std::string> FileMonitor;
    bool FileMonitorRead;
    bool NIPD;
    bool NonInterceptedTCP;
    bool NonInterceptedUDP;
    bool NonInterceptedUnix;
    bool GlobalZoneOnly;
    jvl_output_t jvl_output;
    bool BacktraceOnCrash;
    bool CoreOnCrash;
    bool CacheLastDiag;
    int32_t NetworkTimeout;     // s
    char CollectorKey[16];
};

enum BwListIndex { BW_PROC_INFO = 0, BW_FILE_INFO = 1, BW_SOCKET_INFO = 2, BW_THREAD_INFO = 3 };

// One published record, alive while it is held.
using qn_config_snapshot = std::shared_ptr<const collect_config>;

// Read access for every thread: qn_config->Field for one read, or
// qn_config.snapshot() for a unit of work.
struct qn_config_handle {
    [[nodiscard]] qn_config_snapshot snapshot() const;
    // The returned snapshot holds the record until the end of the expression.
    qn_config_snapshot operator->() const { return snapshot(); }
};
extern const qn_config_handle qn_config;

// Start-up only: in-place writes to the current record, before any other
// thread runs. Once qn_config_freeze was called an edit ends the process.
collect_config& qn_config_edit();
// Called as the agent starts its other threads: from then on records change
// only by qn_config_publish / qn_config_update.
void qn_config_freeze();
// Main thread only: makes a fully built record the current one.
void qn_config_publish(std::unique_ptr<collect_config> next);
// Main thread only: copies the current record, applies the change, publishes.
template <class F>
void qn_config_update(F&& change) {
    auto next = std::make_unique<collect_config>(*qn_config.snapshot());
    change(*next);
    qn_config_publish(std::move(next));
}

// The file-system types whose disks are reported; only grows. Readers on any
// thread ask through agent_utils::qn_gen_disk_known.
std::vector<std::string> qn_known_disk_types();

namespace agent_utils {
void qn_get_config_info(const char* path, int flag);
// The host name, fully qualified when the published settings ask for it (or when fqdn does).
int qn_gethostname(char* buf, unsigned size);
int qn_gethostname(char* buf, unsigned size, bool fqdn);
bool qn_gen_disk_known(const char* type);
}  // namespace agent_utils
void qn_gen_disk_string2struct(std::string types);
// Where delivered entries are kept when the settings name no place.
inline constexpr const char* kDefaultDataKeepDir = "/tmp/varnik/data";
// Opens the keep directory for one use: it and every directory above it are
// opened without following a link, it is owned by root or the agent's user,
// and the directory above it is writable by no other user unless it is sticky
// and owned by root. -1, with the reason in *why, when it may not be used.
int qn_open_data_keep_dir(const char* path, bool create, const char** why);
// Creates the keep directory and gives it group varnik and mode 02775; false
// (and a level-2 line) when it is refused as above.
bool qn_make_data_keep_dir(const char* path);
// Turns a scrambled Proxy-Password back in place; false when it cannot.
bool qn_unscramble_proxy_password(char* password, size_t size, const char* key);
