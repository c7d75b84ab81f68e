#include "daemon/qn_config.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <system_error>
#include <thread>

#include "daemon/qn_collection_path.h"
#include "daemon/qn_collector.h"
#include "exchange/qn_files_server.h"
#include "exchange/qn_shm_utils.h"
#include "foundation/json.h"
#include "foundation/qn_logging.h"
#include "foundation/qn_owners.h"
#include "foundation/qn_path_utils.h"
#include "foundation/qn_proc_filter.h"
#include "foundation/qn_read_config.h"
#include "foundation/qn_utils.h"

// ---------------------------------------------------------------------------
// The current record and its replacement.

namespace {

// The current record. Readers copy the pointer under the lock and read the
// record outside it; the record itself is never written once published.
struct Current {
    std::mutex lock;
    std::shared_ptr<collect_config> record = std::make_shared<collect_config>();
};

// Storage whose destructor does nothing: threads that still run while the
// process exits read a live record.
union CurrentStorage {
    CurrentStorage() : current() {}
    ~CurrentStorage() {}
    Current current;
};

Current& current() {
    static CurrentStorage storage;
    return storage.current;
}

std::mutex g_disk_types_mutex;
std::vector<std::string> g_known_disk_types;

std::atomic<bool> g_config_frozen{false};

}  // namespace

const qn_config_handle qn_config{};

qn_config_snapshot qn_config_handle::snapshot() const {
    Current& c = current();
    std::lock_guard<std::mutex> guard(c.lock);
    return c.record;
}

void qn_config_freeze() { g_config_frozen.store(true, std::memory_order_release); }

collect_config& qn_config_edit() {
    if (g_config_frozen.load(std::memory_order_acquire)) {
        // Another thread may be reading this very record.
        qn_log(1, 0, "settings record edited in place after the agent's threads started");
        abort();
    }
    Current& c = current();
    std::lock_guard<std::mutex> guard(c.lock);
    return *c.record;
}

void qn_config_publish(std::unique_ptr<collect_config> next) {
    if (!next) return;
    std::shared_ptr<collect_config> replaced(std::move(next));
    Current& c = current();
    {
        std::lock_guard<std::mutex> guard(c.lock);
        c.record.swap(replaced);
    }
    // The replaced record goes here, outside the lock, unless a reader still
    // holds it; then its last holder frees it.
}

// ---------------------------------------------------------------------------
// Disk types.

std::vector<std::string> qn_known_disk_types() {
    std::lock_guard<std::mutex> lock(g_disk_types_mutex);
    return g_known_disk_types;
}

namespace agent_utils {
bool qn_gen_disk_known(const char* type) {
    std::lock_guard<std::mutex> lock(g_disk_types_mutex);
    for (const auto& known : g_known_disk_types)
        if (known == type) return true;
    return false;
}
}  // namespace agent_utils

void qn_gen_disk_string2struct(std::string types) {
    size_t pos = 0;
    while (pos < types.size()) {
        size_t blank = types.find(' ', pos);
        if (blank == std::string::npos) blank = types.size();
        std::string type = types.substr(pos, blank - pos);
        pos = blank + 1;
        if (type.empty() || agent_utils::qn_gen_disk_known(type.c_str())) continue;
        std::lock_guard<std::mutex> lock(g_disk_types_mutex);
        g_known_disk_types.push_back(type);
    }
}

// ---------------------------------------------------------------------------
// Host name.

namespace {

// One canonical-name lookup. A name server that does not answer holds it for
// its whole time-out, which must not hold a shut-down signal: it runs on a
// thread of its own, and a caller that leaves it running shares this record
// with it until it ends.
struct HostLookup {
    std::string name;
    std::string canonical;
    bool found = false;
    int error = 0;  // h_errno when nothing was found
    std::atomic<bool> done{false};  // set after the fields above, read before them
    agent_utils::Fd done_read, done_write;
};

// gethostbyname answers in static storage: one lookup at a time, also when
// an abandoned one still runs.
std::mutex g_lookup_mutex;

void look_up(HostLookup& l) {
    std::lock_guard<std::mutex> lock(g_lookup_mutex);
    const hostent* entry = gethostbyname(l.name.c_str());
    l.found = entry != nullptr;
    if (entry)
        l.canonical = entry->h_name;
    else
        l.error = h_errno;
}

// Waits for the lookup's end; false when a shut-down signal came first.
bool wait_for_lookup(const HostLookup& l) {
    const int wake = qn_shutdown_wake_fd();
    for (;;) {
        if (qn_shutdown_pending()) return false;
        pollfd fds[2] = {{l.done_read.get(), POLLIN, 0}, {wake, POLLIN, 0}};
        // Without the wake-up pipe the flag is looked at every 50 ms.
        if (poll(fds, 2, wake >= 0 ? -1 : 50) < 0 && errno != EINTR) return false;
        if (fds[0].revents != 0) return l.done.load(std::memory_order_acquire);
        if ((fds[1].revents & POLLIN) != 0 && qn_shutdown_woke()) return false;
    }
}

// The lookup run aside; false when it was left running for a shut-down
// signal (or could not be made).
bool look_up_unless_shutdown(const std::shared_ptr<HostLookup>& l) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return false;
    l->done_read = agent_utils::Fd(ends[0]);
    l->done_write = agent_utils::Fd(ends[1]);
    try {
        std::thread([l] {
            look_up(*l);
            l->done.store(true, std::memory_order_release);
            [[maybe_unused]] const ssize_t n = write(l->done_write.get(), "x", 1);
        }).detach();
    } catch (const std::system_error&) {
        qn_log(2, 0, "no thread for the host name lookup: looked up in place");
        look_up(*l);
        return true;
    }
    return wait_for_lookup(*l);
}

}  // namespace

namespace agent_utils {
int qn_gethostname(char* buf, unsigned size) { return qn_gethostname(buf, size, qn_config->FQDN); }

int qn_gethostname(char* buf, unsigned size, bool fqdn) {
    char name[1024] = {};
    if (gethostname(name, sizeof name - 1) != 0) return -1;
    std::string result = name;
    if (fqdn) {
        const auto lookup = std::make_shared<HostLookup>();
        lookup->name = name;
        if (!look_up_unless_shutdown(lookup)) return -1;
        if (lookup->found) {
            result = lookup->canonical;
        } else if (lookup->error != HOST_NOT_FOUND && lookup->error != NO_DATA) {
            return -1;
        }
    }
    snprintf(buf, size, "%s", result.c_str());
    return 0;
}
}  // namespace agent_utils

// ---------------------------------------------------------------------------
// Loading varnik.conf.

namespace {

constexpr const char* kDefaultDataDir = "/opt/varnik/data";
constexpr const char* kDefaultTenant = "linuxtest";
constexpr const char* kDefaultDiskTypes = "ufs vxfs zfs";
constexpr const char* kDefaultInjectionExclude = "(/libzmq\\.so)";
// Deployment defaults: the platform's hosts are given in varnik.conf; these
// names never resolve, so a bare installation contacts nobody.
constexpr const char* kDefaultURL = "https://data.varnik.invalid/SaveData.py/save_data";
constexpr const char* kDefaultURLfront = "collector.varnik.invalid";
constexpr int kDefaultAgentPort = 23532;
constexpr const char* kUnixPortPath = "/opt/varnik/port";

// One load in progress: the record being built and the file's entries.
struct Load {
    collect_config& c;
    _qn_key_value_t* kv;
    const char* path;
    const char* agent_port;  // kept until the JMX address is built
    std::string url;         // kept whole until its length is checked
};

using BoolField = bool& (*)(collect_config&);
using IntField = int32_t& (*)(collect_config&);
using TextField = std::span<char> (*)(collect_config&);
using OwnedField = std::optional<std::string>& (*)(collect_config&);
using Special = void (*)(Load&);

enum class Kind { Bool, Int, Text, Owned, Special };

// One row of the reading order; only the member matching the kind is set.
struct Row {
    const char* key;
    Kind kind;
    int int_default = 0;
    const char* text_default = "";
    BoolField bool_field = nullptr;
    IntField int_field = nullptr;
    TextField text_field = nullptr;
    OwnedField owned_field = nullptr;
    Special special = nullptr;
};

constexpr Row boolean(const char* key, bool dflt, BoolField f) {
    Row r{key, Kind::Bool};
    r.int_default = dflt;
    r.bool_field = f;
    return r;
}
constexpr Row integer(const char* key, int dflt, IntField f) {
    Row r{key, Kind::Int};
    r.int_default = dflt;
    r.int_field = f;
    return r;
}
constexpr Row text(const char* key, const char* dflt, TextField f) {
    Row r{key, Kind::Text};
    r.text_default = dflt;
    r.text_field = f;
    return r;
}
constexpr Row owned(const char* key, OwnedField f) {
    Row r{key, Kind::Owned};
    r.owned_field = f;
    return r;
}
constexpr Row special(const char* key, Special s) {
    Row r{key, Kind::Special};
    r.special = s;
    return r;
}

void read_owned(Load& l, const char* key, std::optional<std::string>& target) {
    if (const char* v = qn_cfg_get(l.kv, key)) target = v;
}

// --- the special rows, in reading order -----------------------------------

void load_agent_port(Load& l) { l.agent_port = qn_cfg_get(l.kv, "AgentPort"); }

void load_collect_period(Load& l) {
    static constexpr int kAllowed[] = {20, 30, 60, 120, 180, 240, 300};
    int seconds = qn_read_config_int(l.kv, "CollectPeriod", 20);
    bool allowed = false;
    for (int a : kAllowed) allowed = allowed || a == seconds;
    if (!allowed) {
        qn_log(3, 0, "Invalid collect period, %d", seconds);
        seconds = 20;
    }
    l.c.CollectPeriod = static_cast<uint32_t>(seconds) * 1000u;
}

void load_nipd_period(Load& l) {
    l.c.NIPDPeriod = static_cast<uint32_t>(qn_read_config_int(l.kv, "NIPDPeriod", 5)) * 1000u;
    if (l.c.NIPDPeriod == 0) {
        qn_log(3, 0, "Invalid NIPD period, %d ms", 0);
        l.c.NIPDPeriod = 20000;
    }
}

void load_summary_period(Load& l) {
    l.c.SummaryPeriod = static_cast<uint32_t>(qn_read_config_int(l.kv, "SummaryPeriod", 0)) * 1000u;
    if (l.c.CollectPeriod == 0 || l.c.SummaryPeriod % l.c.CollectPeriod != 0) l.c.SummaryPeriod = 0;
}

void load_data_dir(Load& l) {
    l.c.DataDir[0] = '\0';
    if (strcmp(l.c.head.datadir, kDefaultDataDir) != 0)
        qn_copy_text(l.c.DataDir, l.c.head.datadir);
    else
        qn_read_config_str(l.kv, "DataDir", l.c.DataDir, sizeof l.c.DataDir, kDefaultDataDir);
    size_t len = strlen(l.c.DataDir);
    if (len > 0 && l.c.DataDir[len - 1] == '/') l.c.DataDir[len - 1] = '\0';
    g_collection_path.qn_set_backtrace_path(l.c.DataDir);
    agent_utils::qn_recursive_mkdir(l.c.DataDir, 0775, 1, "varnik");
}

void load_data_keep(Load& l) {
    const char* v = qn_cfg_get(l.kv, "DataKeep");
    if (!v) {
        l.c.DataKeep = 1;
        return;
    }
    l.c.DataKeep = static_cast<int32_t>(strtol(v, nullptr, 10));
    if (l.c.DataKeep == 0 && qn_strtobool(v)) l.c.DataKeep = 1;
}

void load_data_keep_dir(Load& l) {
    if (l.c.DataKeep <= 0) return;
    qn_read_config_str(l.kv, "DataKeepDir", l.c.DataKeepDir, sizeof l.c.DataKeepDir, kDefaultDataKeepDir);
    // A place other users could steer is not used at all until the next load.
    if (!qn_make_data_keep_dir(l.c.DataKeepDir)) l.c.DataKeep = 0;
}

void load_file_monitor(Load& l) {
    read_owned(l, "FileMonitor", l.c.FileMonitor);
    qn_monitor_config(l.c.FileMonitor ? l.c.FileMonitor->c_str() : nullptr);
}

// The four black/white lists: a boolean key and its token list.
void load_bw_list(Load& l, BwListIndex index, const char* flag_key, const char* list_key) {
    l.c.bw_lists[index].blacklist = qn_read_config_bool(l.kv, flag_key, true);
    read_owned(l, list_key, l.c.bw_lists[index].bw_list);
}

bool key_present(_qn_key_value_t* kv, const char* key) {
    for (auto* e = kv; e; e = e->next)
        if (strcasecmp(e->key, key) == 0) return true;
    return false;
}

void load_proc_info(Load& l) {
    l.c.bw_lists[BW_PROC_INFO].blacklist = qn_read_config_bool(l.kv, "ProcInfo", true);
    if (key_present(l.kv, "ProcInfo")) l.c.proc_info_set = 1;
}
void load_proc_info_list(Load& l) { read_owned(l, "ProcInfoList", l.c.bw_lists[BW_PROC_INFO].bw_list); }
void load_thread_info(Load& l) { load_bw_list(l, BW_THREAD_INFO, "ThreadInfo", "ThreadInfoList"); }
void load_socket_info(Load& l) { load_bw_list(l, BW_SOCKET_INFO, "SocketInfo", "SocketInfoList"); }
void load_file_info(Load& l) { load_bw_list(l, BW_FILE_INFO, "FileInfo", "FileInfoList"); }

void load_socket_filters(Load& l) { l.c.socket_filters = qn_init_socket_filters(l.kv); }

void clear_file_ignore(Load&) { qn_control_set_enabled(3, 0); }

// A detail feature: the boolean and its feature bit in the segment.
void load_feature(Load& l, const char* key, bool& field, int feature) {
    field = qn_read_config_bool(l.kv, key, false);
    qn_control_set_enabled(feature, field ? 1 : 0);
}
void load_file_details(Load& l) { load_feature(l, "FileDetails", l.c.FileDetails, 6); }
void load_socket_details(Load& l) { load_feature(l, "SocketDetails", l.c.SocketDetails, 5); }
void load_log_url(Load& l) { load_feature(l, "LogURL", l.c.LogURL, 7); }
void load_log_sql(Load& l) { load_feature(l, "LogSQL", l.c.LogSQL, 8); }

void load_disk_space(Load& l) {
    l.c.DiskSpace = static_cast<uint64_t>(static_cast<int64_t>(qn_read_config_uint64(l.kv, "DiskSpace", 50)));
    if (l.c.DiskSpace == 0) {
        qn_log(2, 0, "Invalid 'DiskSpace' value - default to %d MB", 50);
        l.c.DiskSpace = 50;
    }
}

void load_disk_space_time(Load& l) {
    l.c.DiskSpaceTime = qn_read_config_int(l.kv, "DiskSpaceTime", 72);
    if (l.c.DiskSpaceTime <= 0) {
        qn_log(2, 0, "Invalid 'DiskSpaceTime' value - default to %d hrs", 72);
        l.c.DiskSpaceTime = 72;
    }
}

// Row versions of the JVL records from the JSON value of JVLDataFormat.
void load_jvl_format(Load& l) {
    jvl_output_t& jvl = l.c.jvl_output;
    memset(&jvl, 0, sizeof jvl);
    const char* value = qn_cfg_get(l.kv, "JVLDataFormat");
    if (!value || !qn_json_validate(value)) return;
    jvl.v[0] = 1;
    JsonTree tree(qn_json_decode(value));
    if (!tree) return;
    static constexpr struct {
        int index;
        const char* member;
    } kMembers[] = {{1, "SystemSnapshot"},
                    {5, "NetworkDeviceSnapshot"},
                    {8, "PolledDataSnapshot"},
                    {16, "AgentSummarizedSystemSummary"},
                    {17, "AgentSummarizedNetworkDevicesSummary"}};
    for (const auto& m : kMembers) {
        const JsonNode* node = qn_json_find_member(tree.get(), m.member);
        // A member that is not a number counts as 0.
        if (!node || node->tag != JSON_NUMBER) continue;
        const uint8_t low = static_cast<uint8_t>(static_cast<int64_t>(node->number_));
        jvl.v[m.index] = low <= 1 ? low : 1;
    }
    const uint8_t* v = jvl.v;
    qn_log(4, 0, "JVL snapshot versions: %u %u %u %u %u %u %u %u %u %u %u %u %u", v[1], v[2], v[3], v[4], v[5],
           v[6], v[7], v[8], v[10], v[11], v[12], v[13], v[0]);
    qn_log(4, 0, "JVL snapshot versions: %u %u", v[16], v[17]);
}

void load_monitor_namespace(Load& l) {
    const char* v = qn_cfg_get(l.kv, "MonitorNamespace");
    l.c.MonitorNamespace = 0;
    if (v && strcasecmp(v, "http") == 0)
        l.c.MonitorNamespace = 3;
    else if (v && qn_strtobool(v))
        l.c.MonitorNamespace = 1;
    if (geteuid() != 0) l.c.MonitorNamespace = 0;
}

void load_proxy(Load& l) {
    _qn_key_value_t* proxy = qn_cfg_prep(g_collection_path.proxy_config_file.c_str(), ' ', false);
    qn_read_config_str(proxy, "Proxy-Server", l.c.Proxy_Server, sizeof l.c.Proxy_Server, "");
    qn_read_config_str(proxy, "Proxy-Port", l.c.Proxy_Port, sizeof l.c.Proxy_Port, "");
    qn_read_config_str(proxy, "Proxy-Username", l.c.Proxy_Username, sizeof l.c.Proxy_Username, "");
    qn_read_config_str(proxy, "Proxy-Password", l.c.Proxy_Password, sizeof l.c.Proxy_Password, "");
    qn_read_config_str(proxy, "Proxy-Key", l.c.Proxy_Key, sizeof l.c.Proxy_Key, "");
    qn_unscramble_proxy_password(l.c.Proxy_Password, sizeof l.c.Proxy_Password, l.c.Proxy_Key);
    qn_cfg_cleanup(proxy);
}

int hex_digit(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
}

}  // namespace

// A scrambled password is the marker and the hexadecimal bytes of the password
// combined with the installation's Proxy-Key; it keeps the password out of
// plain sight in the file. Anything else is taken as the password itself.
bool qn_unscramble_proxy_password(char* password, size_t size, const char* key) {
    static constexpr std::string_view kMarker = "=!ecryp!=";
    std::string_view text(password);
    if (text.substr(0, kMarker.size()) != kMarker) return true;
    std::string_view hex = text.substr(kMarker.size());
    const size_t key_len = strlen(key);
    std::string plain;
    bool ok = key_len > 0 && hex.size() % 2 == 0;
    for (size_t i = 0; ok && i < hex.size(); i += 2) {
        const int hi = hex_digit(hex[i]), lo = hex_digit(hex[i + 1]);
        ok = hi >= 0 && lo >= 0;
        if (ok) plain.push_back(static_cast<char>(((hi << 4) | lo) ^ key[(i / 2) % key_len]));
    }
    ok = ok && plain.find('\0') == std::string::npos && plain.size() < size;
    if (!ok) {
        qn_log(2, 0, "Proxy-Password could not be unscrambled; no proxy password is used");
        plain.clear();
    }
    snprintf(password, size, "%s", plain.c_str());
    return ok;
}

namespace {

void load_aggregation(Load& l) {
    const char* v = qn_cfg_get(l.kv, "QNPAggregation");
    l.c.QNPAggregation = 0;
    if (!v) return;
    if (strcasecmp(v, "WithoutSockets") == 0)
        l.c.QNPAggregation = 2;
    else if (strcasecmp(v, "None") == 0 || strcasecmp(v, "False") == 0)
        l.c.QNPAggregation = 1;
}

void load_collector_id(Load& l) {
    const char* v = qn_cfg_get(l.kv, "CollectorID");
    if (!v) return;
    const size_t len = strlen(v);
    if (len == 0 || len >= sizeof l.c.CollectorID) {
        qn_log(3, 0, "collector id is invalid length. Keeping old value.");
        return;
    }
    qn_copy_text(l.c.CollectorID, v);
}

void load_tenant(Load& l) {
    l.c.Tenant[0] = '\0';
    const char* v = qn_cfg_get(l.kv, "Tenant");
    if (!v) {
        qn_copy_text(l.c.Tenant, kDefaultTenant);
    } else if (strlen(v) < sizeof l.c.Tenant) {
        qn_copy_text(l.c.Tenant, v);
    } else {
        qn_log(3, 0, "tenant name is too long using default name");
        qn_copy_text(l.c.Tenant, kDefaultTenant);
    }
}

void load_include(Load& l) { read_owned(l, "Include", l.c.Include); }
void load_exclude(Load& l) { read_owned(l, "Exclude", l.c.Exclude); }

void load_url(Load& l) {
    l.c.URL[0] = '\0';
    const char* v = qn_cfg_get(l.kv, "URL");
    const char* scheme_end = v ? strstr(v, "://") : nullptr;
    if (!scheme_end) {
        qn_log(3, 0, "Could not find well-formed URL entry in %s.  Using %s instead.", l.path, kDefaultURL);
        l.url = kDefaultURL;
    } else if (strstr(v, "https")) {
        l.url = v;
    } else {
        l.url = std::string("https") + scheme_end;
    }
}

void load_disk_types(Load& l) {
    const char* v = qn_cfg_get(l.kv, "DiskTypes");
    if (v && v[0] == '=') {
        qn_gen_disk_string2struct(v + 1);
        return;
    }
    qn_gen_disk_string2struct(kDefaultDiskTypes);
    if (v) qn_gen_disk_string2struct(v);
}

void load_collector_key(Load& l) {
    // Each installation supplies its own key here; there is no built-in one.
    qn_read_config_str(l.kv, "CollectorKey", l.c.CollectorKey, sizeof l.c.CollectorKey, "");
    if (!qn_cfg_get(l.kv, "CollectorKey"))
        qn_log(3, 0, "No CollectorKey in %s; requests to the platform carry an empty key.", l.path);
}

// The keys in reading order.
#define FIELD(type, member) +[](collect_config& c) -> type& { return c.member; }
#define TEXT(member) +[](collect_config& c) -> std::span<char> { return c.member; }
constexpr Row kKeys[] = {
    special("AgentPort", load_agent_port),
    boolean("IncludeDiagnosticsOnExit", false, FIELD(bool, IncludeDiagnosticsOnExit)),
    integer("MaxUploadSize", 1048576, FIELD(int32_t, MaxUploadSize)),
    integer("pdThreadCount", 5, FIELD(int32_t, pdThreadCount)),
    special("CollectPeriod", load_collect_period),
    special("NIPDPeriod", load_nipd_period),
    special("SummaryPeriod", load_summary_period),
    boolean("EnableInterfaceCountersUploads", false, FIELD(bool, EnableInterfaceCountersUploads)),
    boolean("Compression", true, FIELD(bool, Compression)),
    special("DataDir", load_data_dir),
    special("DataKeep", load_data_keep),
    boolean("UploadNewestFirst", false, FIELD(bool, UploadNewestFirst)),
    special("DataKeepDir", load_data_keep_dir),
    boolean("Verbose", false, FIELD(bool, Verbose)),
    boolean("NIPD", true, FIELD(bool, NIPD)),
    boolean("NonInterceptedTCP", true, FIELD(bool, NonInterceptedTCP)),
    boolean("NonInterceptedUDP", false, FIELD(bool, NonInterceptedUDP)),
    boolean("NonInterceptedUnix", false, FIELD(bool, NonInterceptedUnix)),
    boolean("GlobalZoneOnly", false, FIELD(bool, GlobalZoneOnly)),
    boolean("FileMonitorRead", false, FIELD(bool, FileMonitorRead)),
    special("FileMonitor", load_file_monitor),
    special("ProcInfo", load_proc_info),
    special("ProcInfoList", load_proc_info_list),
    special("ThreadInfo", load_thread_info),
    special("SocketInfo", load_socket_info),
    special("FileInfo", load_file_info),
    special("socket filters", load_socket_filters),
    special("FileIgnore", clear_file_ignore),
    special("FileDetails", load_file_details),
    special("SocketDetails", load_socket_details),
    boolean("DiskSpacePruneOld", true, FIELD(bool, DiskSpacePruneOld)),
    special("DiskSpace", load_disk_space),
    special("DiskSpaceTime", load_disk_space_time),
    integer("EventPollingInterval", 1000, FIELD(int32_t, EventPollingInterval)),
    special("JVLDataFormat", load_jvl_format),
    special("LogURL", load_log_url),
    special("LogSQL", load_log_sql),
    boolean("TestMode", false, FIELD(bool, TestMode)),
    boolean("MissNothingData", true, FIELD(bool, MissNothingData)),
    integer("NagiosFreq", 10, FIELD(int32_t, NagiosFreq)),
    boolean("PreloadLibrary", false, FIELD(bool, PreloadLibrary)),
    boolean("BacktraceOnCrash", true, FIELD(bool, BacktraceOnCrash)),
    boolean("CoreOnCrash", true, FIELD(bool, CoreOnCrash)),
    boolean("CacheLastDiag", true, FIELD(bool, CacheLastDiag)),
    special("MonitorNamespace", load_monitor_namespace),
    boolean("NamespaceFilter", true, FIELD(bool, NamespaceFilter)),
    owned("NamespaceFilterList", FIELD(std::optional<std::string>, NamespaceFilterList)),
    special("proxy file", load_proxy),
    special("QNPAggregation", load_aggregation),
    boolean("StatsDPassThrough", false, FIELD(bool, StatsDPassThrough)),
    integer("StatsDPort", 8125, FIELD(int32_t, StatsDPort)),
    boolean("StreamLogs", false, FIELD(bool, StreamLogs)),
    boolean("KeepLogFilesCurrent", false, FIELD(bool, KeepLogFilesCurrent)),
    special("CollectorID", load_collector_id),
    special("Tenant", load_tenant),
    special("Include", load_include),
    special("Exclude", load_exclude),
    special("URL", load_url),
    text("URLfront", kDefaultURLfront, TEXT(URLfront)),
    boolean("RequireWebCert", true, FIELD(bool, RequireWebCert)),
    boolean("CompressPolledData", false, FIELD(bool, CompressPolledData)),
    boolean("Inject", false, FIELD(bool, Inject)),
    text("InjectionExclude", kDefaultInjectionExclude, TEXT(InjectionExclude)),
    special("ThrottleTime", +[](Load& l) {
        l.c.ThrottleTime = static_cast<uint64_t>(static_cast<int64_t>(qn_read_config_uint64(l.kv, "ThrottleTime", 100)));
    }),
    special("DiskTypes", load_disk_types),
    boolean("FQDN", false, FIELD(bool, FQDN)),
    boolean("UDP_ART", false, FIELD(bool, UDP_ART)),
    integer("NetworkTimeout", 120, FIELD(int32_t, NetworkTimeout)),
    special("CollectorKey", load_collector_key),
};
#undef FIELD
#undef TEXT

void apply(Load& l, const Row& row) {
    switch (row.kind) {
        case Kind::Bool: row.bool_field(l.c) = qn_read_config_bool(l.kv, row.key, row.int_default != 0); break;
        case Kind::Int: row.int_field(l.c) = qn_read_config_int(l.kv, row.key, row.int_default); break;
        case Kind::Text: {
            std::span<char> field = row.text_field(l.c);
            qn_read_config_str(l.kv, row.key, field.data(), field.size(), row.text_default);
            break;
        }
        case Kind::Owned: read_owned(l, row.key, row.owned_field(l.c)); break;
        case Kind::Special: row.special(l); break;
    }
}

// --- after the table ---------------------------------------------------------

void settle_hostname(collect_config& c) {
    char name[1024];
    // The FQDN of the record being built: the published one is the last load's.
    if (agent_utils::qn_gethostname(name, sizeof name, c.FQDN) != 0) {
        qn_copy_text(c.hostname, "noname");
    } else if (strlen(name) >= sizeof c.hostname) {
        qn_log(3, 0, "hostname is too long.  Using default.");
        qn_copy_text(c.hostname, "noname");
    } else {
        qn_copy_text(c.hostname, name);
    }
}

void settle_url(collect_config& c, const std::string& url) {
    if (url.size() >= sizeof c.URL) {
        qn_log(3, 0, "url is too long using default");
        qn_copy_text(c.URL, kDefaultURL);
    } else {
        qn_copy_text(c.URL, url.c_str());
    }
}

// A negative time-out would fail every transfer at once: the default is what
// is in force, so that is what the record holds and shows.
void settle_network_timeout(collect_config& c) {
    constexpr int kDefaultNetworkTimeout = 120;  // s
    if (c.NetworkTimeout >= 0) return;
    qn_log(3, 0, "NetworkTimeout %d is negative, using %d s", c.NetworkTimeout, kDefaultNetworkTimeout);
    c.NetworkTimeout = kDefaultNetworkTimeout;
}

void settle_max_upload_size(collect_config& c) {
    if (c.MaxUploadSize > 20971520) {
        qn_log(4, 0, "MaxUploadSize above %d KiB is not allowed, setting to max.", 20480);
        c.MaxUploadSize = 20971520;
    } else if (c.MaxUploadSize <= 1023) {
        qn_log(4, 0, "MaxUploadSize below 1KiB is not allowed, setting to min.");
        c.MaxUploadSize = 1024;
    } else if (c.MaxUploadSize < 10240) {
        qn_log(3, 0,
               "Upload size being configured this small may cause signficant delays in seeing on-time data from "
               "this server.");
    }
}

void build_listen_address(collect_config& c, const char* agent_port) {
    port_thread_info_type& p = c.port_thread_info;
    long port = kDefaultAgentPort;
    bool unix_socket = false;
    if (agent_port) {
        unix_socket = strcasecmp(agent_port, "UnixDomain") == 0;
        if (!unix_socket) port = strtol(agent_port, nullptr, 10);
        if (port == -1) unix_socket = true;
    }
    if (unix_socket) {
        memset(&p.listen_address, 0, 110);
        auto* un = reinterpret_cast<sockaddr_un*>(&p.listen_address);
        un->sun_family = AF_UNIX;
        snprintf(un->sun_path, sizeof un->sun_path, "%s", kUnixPortPath);
        p.listen_address_length = 110;
    } else {
        auto* in = reinterpret_cast<sockaddr_in*>(&p.listen_address);
        in->sin_family = AF_INET;
        in->sin_port = htons(static_cast<uint16_t>(port));
        in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        memset(in->sin_zero, 0, sizeof in->sin_zero);
        p.listen_address_length = 16;
    }
}

template <size_t N>
void format_path(char (&field)[N], const char* message, const char* fmt, const char* a, const char* b) {
    const int n = snprintf(field, N, fmt, a, b);
    if (n < 0 || static_cast<size_t>(n) >= N) qn_log(2, 0, "%s", message);
}

void build_jmx_files(collect_config& c) {
    port_thread_info_type& p = c.port_thread_info;
    const char* lib = g_collection_path.library_dir.c_str();
    format_path(p.jmx_config_file, "Couldn't create filename for tempcfgfile", "%s/%s", c.DataDir, ".jmxconfig");
    format_path(p.jmx_bean_list_file, "Couldn't create filename for tempbeanlistfile", "%s/%s", c.DataDir,
                ".jmxbeanlist");
    format_path(p.jmx_cached_bean_list_file, "Couldn't create filename for cachedbeanlistfile", "%s/../%s",
                c.DataDir, "jmx_bean_list");
    format_path(p.jmx_jar_dir, "Couldn't create jmxdir", "%s/%s", lib, "jmx");
}

void create_launch_dir(const collect_config& c) {
    std::string launch = std::string(c.DataDir) + "/../launch/";
    struct stat st;
    if (stat(launch.c_str(), &st) != 0) mkdir(launch.c_str(), 0600);
}

// An unreadable file changes only these fields.
void apply_presets(collect_config& c) {
    c.DataKeep = 1;
    c.DiskSpacePruneOld = true;
    c.CompressPolledData = false;
    qn_copy_text(c.Tenant, kDefaultTenant);
    // The command line's directory wins here as at every other load.
    qn_copy_text(c.DataDir, strcmp(c.head.datadir, kDefaultDataDir) != 0 ? c.head.datadir : kDefaultDataDir);
    c.CollectPeriod = 20000;
    c.Compression = true;
    c.NagiosFreq = 0;
    qn_copy_text(c.CollectorID, "0");
    c.MaxUploadSize = 1048576;
    c.IncludeDiagnosticsOnExit = false;
    // Not 0: a briefly missing file must not make the next failed pass prune
    // every pending entry for its age.
    c.DiskSpaceTime = 72;
    qn_copy_text(c.URL, kDefaultURL);
    qn_copy_text(c.URLfront, kDefaultURLfront);
    qn_copy_text(c.hostname, "noname");
    qn_copy_text(c.InjectionExclude, kDefaultInjectionExclude);
}

}  // namespace

namespace agent_utils {

void qn_get_config_info(const char* path, int /*flag*/) {
    auto next = std::make_unique<collect_config>(*qn_config.snapshot());
    _qn_key_value_t* kv = qn_cfg_prep(path, ' ', true);
    if (!kv) {
        qn_log(2, 0, "Unable to read configuration file : %s", path);
        apply_presets(*next);
        qn_config_publish(std::move(next));
        return;
    }
    Load load{*next, kv, path, nullptr, {}};
    for (const Row& row : kKeys) apply(load, row);
    settle_hostname(*next);
    settle_url(*next, load.url);
    settle_max_upload_size(*next);
    settle_network_timeout(*next);
    build_listen_address(*next, load.agent_port);
    build_jmx_files(*next);
    create_launch_dir(*next);
    qn_cfg_cleanup(kv);
    qn_config_publish(std::move(next));
}

}  // namespace agent_utils

namespace {

// The keep directory usually lies in a shared place such as /tmp, where other
// users may plant links or make the directories first.
bool trusted_owner(uid_t uid) { return uid == 0 || uid == geteuid(); }

bool others_may_write(const struct stat& st) {
    if (!trusted_owner(st.st_uid) || (st.st_mode & S_IWOTH)) return true;
    return (st.st_mode & S_IWGRP) && st.st_gid != 0 && st.st_gid != getegid();
}

bool sticky_of_root(const struct stat& st) { return (st.st_mode & S_ISVTX) && st.st_uid == 0; }

const char* keep_dir_refusal(int fd, const struct stat& above) {
    struct stat own{};
    if (fd < 0) return "it or a directory above it is a link or cannot be opened";
    if (fstat(fd, &own) != 0 || !trusted_owner(own.st_uid)) return "it is owned by another user";
    if (others_may_write(above) && !sticky_of_root(above)) return "the directory above it is writable by other users";
    return nullptr;
}

}  // namespace

int qn_open_data_keep_dir(const char* path, bool create, const char** why) {
    struct stat above{};
    const int fd = qn_open_dir_nofollow(path, create, &above);
    const char* refusal = keep_dir_refusal(fd, above);
    if (!refusal) return fd;
    if (fd >= 0) close(fd);
    if (why) *why = refusal;
    return -1;
}

bool qn_make_data_keep_dir(const char* path) {
    const char* why = "";
    const int fd = qn_open_data_keep_dir(path, true, &why);
    if (fd < 0) {
        qn_log(2, 0, "Data keep directory %s refused: %s; delivered entries are not kept", path, why);
        return false;
    }
    const group* g = getgrnam("varnik");
    if ((g && fchown(fd, static_cast<uid_t>(-1), g->gr_gid) != 0) || fchmod(fd, 02775) != 0)
        qn_log(3, 0, "Cannot set group and mode of %s: %s", path, strerror(errno));
    close(fd);
    return true;
}
