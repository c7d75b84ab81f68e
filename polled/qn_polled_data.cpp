#include "polled/qn_polled_data.h"

#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <strings.h>
#include <utility>
#include <vector>

#include "collection/qn_os.h"
#include "daemon/qn_collector.h"
#include "daemon/qn_config.h"
#include "daemon/qn_config_test.h"
#include "daemon/qn_http_request.h"
#include "exchange/qn_shm_utils.h"
#include "foundation/json.h"
#include "foundation/qn_logging.h"
#include "foundation/qn_time_lin.h"
#include "foundation/qn_time_util.h"
#include "foundation/qn_owners.h"
#include "foundation/qn_path_utils.h"
#include "polled/qn_port_server.h"

std::mutex g_pd_results_mutex;

namespace {

// A group whose commands never all deliver (one of them hangs, or the group is
// missing from the table) would add a node every cycle; beyond this many waiting
// nodes of one group the oldest incomplete one is dropped. Complete nodes wait for
// the collection thread and are not counted.
constexpr size_t kMaxWaitingNodesPerGroup = 32;

struct pd_results_group_t {
    uint64_t groupid = 0;
    int32_t result_count = 0;
    int32_t expected_count = 0;
    std::unique_ptr<pd_results_t> result_chain;  // newest first
};

// Nodes in creation order; a node leaves when its group is handed over, so the
// results of one command's next cycle always go to a later node than its current one.
std::vector<pd_results_group_t> g_pd_results;

bool node_has_name(const pd_results_group_t& node, const std::string& name) {
    for (const pd_results_t* r = node.result_chain.get(); r; r = r->next_result.get())
        if (r->name == name) return true;
    return false;
}

bool node_is_complete(const pd_results_group_t& node) {
    return node.result_count > 0 && (node.groupid == 0 || node.result_count == node.expected_count);
}

void node_push(pd_results_group_t& node, std::unique_ptr<pd_results_t> result) {
    result->next_result = std::move(node.result_chain);
    node.result_chain = std::move(result);
    ++node.result_count;
}

pd_results_group_t* node_taking(const pd_results_t& result) {
    for (auto& node : g_pd_results) {
        if (node.groupid != result.groupid) continue;
        if (node.groupid == 0 || !node_has_name(node, result.name)) return &node;
    }
    return nullptr;
}

// Makes room for one more incomplete node of the group; gives the results it dropped.
std::unique_ptr<pd_results_t> drop_oldest_if_full(uint64_t groupid) {
    size_t waiting = 0;
    auto oldest = g_pd_results.end();
    for (auto it = g_pd_results.begin(); it != g_pd_results.end(); ++it) {
        if (it->groupid != groupid || node_is_complete(*it)) continue;
        if (waiting++ == 0) oldest = it;
    }
    if (waiting < kMaxWaitingNodesPerGroup) return nullptr;
    auto dropped = std::move(oldest->result_chain);
    g_pd_results.erase(oldest);
    qn_log(3, 60, "results of group %llu dropped: the group did not complete", static_cast<unsigned long long>(groupid));
    return dropped;
}

std::unique_ptr<pd_results_t> make_result(const char* name, uint64_t groupid, const char* output, int32_t status,
                                          const timeval& start_time, int32_t pid, const char* vm_name, bool is_jmx) {
    auto result = std::make_unique<pd_results_t>();
    result->name = name;
    if (vm_name) result->vm_name = vm_name;
    result->pid = pid;
    result->groupid = groupid;
    result->output = output;
    result->status = status;
    result->start_time = start_time;
    result->is_jmx = is_jmx;
    return result;
}

}  // namespace

pd_results_t::~pd_results_t() {
    // Unlink one by one: a long chain must not recurse through its destructors.
    auto rest = std::move(next_result);
    while (rest) rest = std::move(rest->next_result);
}

int pd_results_process(const char* name, uint64_t groupid, const char* output, int32_t status,
                       const timeval* start_time, int32_t pid, const char* vm_name, bool is_jmx) {
    if (!name || !output || !start_time) return 0;
    std::unique_ptr<pd_results_t> result;
    std::unique_ptr<pd_results_t> dropped;  // freed after the lock is released
    try {
        result = make_result(name, groupid, output, status, *start_time, pid, vm_name, is_jmx);
        std::lock_guard lock(g_pd_results_mutex);
        if (auto* node = node_taking(*result)) {
            node_push(*node, std::move(result));
            return 1;
        }
        dropped = drop_oldest_if_full(groupid);
        pd_results_group_t node;
        node.groupid = groupid;
        // Results without a group complete at every take; the table knows no group 0.
        node.expected_count = groupid ? pd_cmd_group_count_get(groupid) : 0;
        node_push(node, std::move(result));
        g_pd_results.push_back(std::move(node));
        return 1;
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

std::unique_ptr<pd_results_t> pd_results_get() {
    std::unique_ptr<pd_results_t> gathered;
    std::lock_guard lock(g_pd_results_mutex);
    std::erase_if(g_pd_results, [&gathered](pd_results_group_t& node) {
        if (!node_is_complete(node)) return false;
        pd_results_t* tail = node.result_chain.get();
        while (tail->next_result) tail = tail->next_result.get();
        tail->next_result = std::move(gathered);
        gathered = std::move(node.result_chain);
        return true;
    });
    return gathered;
}

void pd_results_free(std::unique_ptr<pd_results_t> chain) { chain.reset(); }

void pd_results_cleanup() {
    std::vector<pd_results_group_t> all;
    {
        std::lock_guard lock(g_pd_results_mutex);
        all.swap(g_pd_results);
    }
}


// ---- The polled-data configuration -------------------------------------------

msg_exchange_slot pdr_xchange{nullptr};
msg_exchange_slot jmx_xchange{nullptr};

namespace {

using CmdOwner = std::unique_ptr<_pd_cmds_t>;
using Json = std::unique_ptr<JsonNode, JsonNodeDeleter>;

// The group table: rebuilt aside by each configuration with "commands" and
// swapped in whole under its lock, so a reader never sees it half built.
using GroupTable = std::map<uint64_t, int32_t>;  // groupid -> member_count
std::mutex g_pd_group_mutex;
std::shared_ptr<const GroupTable> g_pd_group_table = std::make_shared<GroupTable>();

int32_t g_pd_config_generation = 0;

// Real clocks unless a test put its own in.
constexpr uint64_t kUnixEpochMs1601 = kWinEpochOffset100ns / 10000;
uint64_t real_wall_ms() { return qn_time_systime_ms() - kUnixEpochMs1601; }
const pd_environment_t kRealEnvironment{qni_time_monotonic_ms, real_wall_ms, "/tmp"};
std::atomic<const pd_environment_t*> g_pd_environment{&kRealEnvironment};
const pd_environment_t& environment() { return *g_pd_environment.load(std::memory_order_acquire); }

// Monotonic time of the next multiple of interval_ms of wall-clock time.
uint64_t aligned_due_ms(uint64_t interval_ms) {
    const pd_environment_t& env = environment();
    constexpr uint64_t kNsPerMs = 1000000;
    const QnClockReading now{env.wall_ms() * kNsPerMs, env.monotonic_ms() * kNsPerMs};
    return qn_time_aligned_tick(now, interval_ms).monotonic_ms;
}

// Monotonic time of the next matching wall-clock second; never when none comes.
uint64_t cron_due_ms(const cron_expr& schedule) {
    const pd_environment_t& env = environment();
    const uint64_t wall = env.wall_ms();
    const time_t next = cron_next(&schedule, static_cast<time_t>(wall / 1000));
    if (next < 0) return UINT64_MAX;
    return env.monotonic_ms() + (static_cast<uint64_t>(next) * 1000 - wall);
}

uint64_t next_due_ms(const _pd_cmds_t& cmd) {
    if (!cmd.cron_text.empty()) return cron_due_ms(cmd.cron_schedule);
    if (cmd.interval_s) return aligned_due_ms(cmd.interval_s * 1000);
    return cmd.next_run_ms;
}

// A member's text; empty when it is missing or no string.
std::string member_text(JsonNode* object, const char* key) {
    JsonNode* node = qn_json_find_member(object, key);
    if (!node || node->tag != JSON_STRING) return {};
    return node->string_;
}

bool is_disabled(JsonNode* element) {
    JsonNode* enable = qn_json_find_member(element, "enable");
    return enable && enable->tag == JSON_STRING && strncasecmp(enable->string_, "true", 4) != 0;
}

bool take_interval(JsonNode* element, _pd_cmds_t& cmd) {
    const std::string interval = member_text(element, "interval");
    if (interval.empty()) {
        qn_log(2, 0, "missing interval, %s", cmd.name.c_str());
        return false;
    }
    if (interval.find(' ') != std::string::npos) {
        const char* error = nullptr;
        cron_parse_expr(interval.c_str(), &cmd.cron_schedule, &error);
        if (error) {
            qn_log(2, 0, "bad cron, %s, %s", cmd.name.c_str(), error);
            return false;
        }
        cmd.cron_text = interval;
        return true;
    }
    cmd.interval_s = strtoul(interval.c_str(), nullptr, 10);
    return true;
}

void take_first_due_time(_pd_cmds_t& cmd) {
    if (!cmd.cron_text.empty()) cmd.next_run_ms = cron_due_ms(cmd.cron_schedule);
    else if (cmd.interval_s) cmd.next_run_ms = aligned_due_ms(cmd.interval_s * 1000);
    else cmd.next_run_ms = environment().monotonic_ms();
}

// The members every command has; false drops the command.
bool take_common(JsonNode* element, _pd_cmds_t& cmd) {
    if (is_disabled(element)) return false;
    cmd.name = member_text(element, "name");
    if (cmd.name.empty() || !take_interval(element, cmd)) return false;
    take_first_due_time(cmd);
    cmd.username = member_text(element, "username");
    if (cmd.username.empty()) return false;
    if (cmd.username == "default") cmd.username = "root";
    cmd.shell = member_text(element, "shell");
    cmd.group = member_text(element, "group");
    cmd.event = member_text(element, "event");
    cmd.groupid = strtoul(member_text(element, "groupid").c_str(), nullptr, 10);
    cmd.generation = g_pd_config_generation;
    return true;
}

bool take_jmx(JsonNode* jmx, _pd_cmds_t& cmd) {
    cmd.jmx_process = member_text(jmx, "process");
    cmd.jmx_object = member_text(jmx, "object");
    cmd.jmx_attribute = member_text(jmx, "attribute");
    if (cmd.jmx_process.empty() || cmd.jmx_object.empty() || cmd.jmx_attribute.empty()) return false;
    cmd.jmx_subattribute = member_text(jmx, "subattribute");
    cmd.warnthreshold = member_text(jmx, "warnthreshold");
    cmd.critthreshold = member_text(jmx, "critthreshold");
    return true;
}

bool take_script(JsonNode* element, _pd_cmds_t& cmd) {
    cmd.url = member_text(element, "url");
    if (!cmd.url.empty()) {
        if (auto body = _qn_download_script(cmd.url.c_str())) cmd.script = std::move(*body);
    } else {
        cmd.script = member_text(element, "script");
    }
    if (cmd.script.empty()) {
        qn_log(2, 0, "_config_parse_url_and_script: error: script and url missing, name: %s", cmd.name.c_str());
        return false;
    }
    return _pd_config_process_super(&cmd, QN_SUPER_SU);
}

// A list being built: sorted by next_run_ms; a command goes before the first
// one due at the same time or later, so equal times end up newest first.
struct ListBuilder {
    _pd_cmds_t* head = nullptr;

    void insert(CmdOwner owned) {
        _pd_cmds_t* cmd = owned.release();
        _pd_cmds_t** at = &head;
        while (*at && (*at)->next_run_ms < cmd->next_run_ms) at = &(*at)->sched_next;
        cmd->sched_next = *at;
        *at = cmd;
    }
};

struct Lists {
    ListBuilder scripts;
    ListBuilder jmx;
    GroupTable groups;
    std::map<uint64_t, _pd_cmds_t*> group_heads;  // newest command of each group
    ~Lists() {
        _pd_config_cleanup_cmds(scripts.head);
        _pd_config_cleanup_cmds(jmx.head);
    }
};

void join(Lists& lists, CmdOwner cmd, bool is_jmx) {
    ++lists.groups[cmd->groupid];
    _pd_cmds_t*& newest = lists.group_heads[cmd->groupid];
    cmd->group_next = newest;
    newest = cmd.get();
    (is_jmx ? lists.jmx : lists.scripts).insert(std::move(cmd));
}

void take_command(Lists& lists, JsonNode* element) {
    CmdOwner cmd;
    try {
        cmd = std::make_unique<_pd_cmds_t>();
    } catch (const std::bad_alloc&) {
        return;
    }
    if (!take_common(element, *cmd)) return;
    if (JsonNode* jmx = qn_json_find_member(element, "jmx")) {
        if (take_jmx(jmx, *cmd)) join(lists, std::move(cmd), true);
        return;
    }
    if (take_script(element, *cmd)) join(lists, std::move(cmd), false);
}

// The text to parse: the test configuration's file when it names one that opens.
// The text to parse; origin names where it came from, for the log.
std::string configuration_text(const char* given, std::string& origin) {
    const std::string fallback = given ? given : "";
    origin = "from the platform";
    const char* path = qn_test_config_pd_get();
    if (!path) return fallback;
    agent_utils::FilePtr file(fopen(path, "rbe"));
    if (!file) return fallback;
    origin = std::string("file ") + path;
    std::string text;
    try {
        char block[4096];
        for (size_t n; (n = fread(block, 1, sizeof block, file.get())) > 0;) text.append(block, n);
    } catch (const std::bad_alloc&) {
        qn_log(2, 0, "malloc failed");
        origin = "from the platform";
        return fallback;
    }
    if (text.empty()) qn_log(4, 0, "fread has read 0 bytes: may have reached end of file or error");
    return text;
}

CmdOwner placeholder() {
    try {
        return std::make_unique<_pd_cmds_t>();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// Posts a list (a placeholder when empty); a list never taken comes back and is freed.
void post(msg_exchange_slot* slot, _pd_cmds_t* list) {
    if (!list) list = placeholder().release();
    if (!list) return;
    void* displaced = nullptr;
    msg_exchange_msg_set(slot, list, &displaced);
    _pd_config_cleanup_cmds(static_cast<_pd_cmds_t*>(displaced));
}

void publish_groups(GroupTable groups) {
    auto table = std::make_shared<const GroupTable>(std::move(groups));
    std::lock_guard lock(g_pd_group_mutex);
    g_pd_group_table.swap(table);
}

bool parse_into(const std::string& text, const std::string& origin, Lists& lists) {
    if (text.empty()) return false;
    // A refused document runs no command at all: say so, or nobody learns why.
    if (!qn_json_validate(text.c_str())) {
        qn_log(2, 0, "polled data configuration %s refused by the JSON reader: no command runs", origin.c_str());
        return false;
    }
    Json root(qn_json_decode(text.c_str()));
    if (!root) {
        qn_log(2, 0, "json decode failed");
        return false;
    }
    JsonNode* commands = qn_json_find_member(root.get(), "commands");
    if (!commands) return false;
    ++g_pd_config_generation;
    for (int i = 0;; ++i) {
        JsonNode* element = qn_json_find_element(commands, i);
        if (!element) break;
        take_command(lists, element);
    }
    return true;
}

bool plain_word(const std::string& text) {
    for (unsigned char c : text)
        if (!isalnum(c) && c != '.' && c != '_' && c != '-') return false;
    return !text.empty();
}

// One word for the shell: as it is when plain, else in single quotes.
std::string shell_word(const std::string& text) {
    if (plain_word(text)) return text;
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// The text as the body of a double-quoted shell word: only the four bytes the
// shell treats specially there get a backslash, so it reaches su as written.
std::string double_quoted_body(const std::string& text) {
    std::string body;
    body.reserve(text.size() + text.size() / 8);
    for (char c : text) {
        if (c == '\\' || c == '"' || c == '$' || c == '`') body += '\\';
        body += c;
    }
    return body;
}

struct SuperRow {
    const char* prefix;
    const char* user_option;
    const char* command_option;
    bool quote;
};
constexpr SuperRow kSuperRows[] = {
    {"runuser ", "-l ", "-c \"", true},
    {"sudo -n -H ", "-u ", "", false},
    {"su ", "", "-c \"", true},
    {"", "", "", false},
};

}  // namespace

void _pd_config_cleanup_cmds(_pd_cmds_t* list) {
    while (list) {
        CmdOwner cmd(list);
        list = cmd->sched_next;
    }
}

bool _pd_config_process_super(_pd_cmds_t* cmd, QN_SUPER_TYPE type) {
    if (geteuid() != 0 || !cmd) return true;
    std::string& text = cmd->shell.empty() ? cmd->script : cmd->shell;
    // su would read a name that begins with '-' as one of its options.
    if (!cmd->username.empty() && cmd->username[0] == '-') {
        qn_log(2, 0, "pd_config_process_super: user name %s refused, %s dropped", cmd->username.c_str(),
               cmd->name.c_str());
        return false;
    }
    try {
        const SuperRow& row = kSuperRows[type];
        std::string line = row.prefix;
        if (!cmd->username.empty()) line += std::string(row.user_option) + shell_word(cmd->username) + " ";
        line += row.command_option;
        line += row.quote ? double_quoted_body(text) + "\"" : text;
        text = std::move(line);
        cmd->through_su = type == QN_SUPER_SU;
    } catch (const std::bad_alloc&) {
        qn_log(2, 0, "pd_config_process_super: calloc() failed");
        return false;
    }
    return true;
}

std::optional<std::string> _qn_download_script(const char* url) {
    if (!url) return std::nullopt;
    // A script may run as root: it never comes over a channel without a checked peer.
    if (strncasecmp(url, "https://", 8) != 0) {
        qn_log(2, 0, "(%s) script URL refused: only https is fetched", "Log Config");
        return std::nullopt;
    }
    qn_control_apply_debug_level(g_debug);
    HttpRequest request(url);
    std::string body;
    request.set_output_string(body);
    const long status = request.perform();
    if (status == 200) {
        if (body.empty()) return std::nullopt;
        return body;
    }
    if (status != 304)
        qn_log(2, 0, "(%s) Unexpected status returned from server : %d (%s)", "Log Config", static_cast<int>(status),
               request.error_text());
    return std::nullopt;
}

void pd_config_process(char* given) {
    Lists lists;
    std::string origin;
    const std::string text = configuration_text(given, origin);
    if (parse_into(text, origin, lists)) publish_groups(std::move(lists.groups));
    post(&jmx_xchange, std::exchange(lists.jmx.head, nullptr));
    post(&pdr_xchange, std::exchange(lists.scripts.head, nullptr));
}

_pd_cmds_t* pd_config_jmx_get() {
    static _pd_cmds_t* current = nullptr;  // the JMX thread's list
    if (auto* posted = static_cast<_pd_cmds_t*>(msg_exchange_msg_get(&jmx_xchange))) {
        _pd_config_cleanup_cmds(std::exchange(current, nullptr));
        if (posted->name.empty()) _pd_config_cleanup_cmds(posted);
        else current = posted;
    }
    return current;
}

int32_t pd_cmd_group_count_get(uint64_t groupid) {
    std::shared_ptr<const GroupTable> table;
    {
        std::lock_guard lock(g_pd_group_mutex);
        table = g_pd_group_table;
    }
    auto it = table->find(groupid);
    if (it != table->end()) return it->second;
    qn_log(2, 0, "error: groupid %u, not found", static_cast<unsigned>(groupid));
    return 0;
}

void _pd_environment_set(const pd_environment_t* env) {
    g_pd_environment.store(env ? env : &kRealEnvironment, std::memory_order_release);
}

// ---- The scheduler and its workers ----------------------------------------------

namespace {

std::mutex g_pd_queue_mutex;
std::condition_variable g_pd_queue_cond;
_pd_cmds_t* g_pd_queue_head = nullptr;  // the scheduler adds here
_pd_cmds_t* g_pd_queue_tail = nullptr;  // workers take here
std::atomic<_pd_cmds_t*> g_pd_done_stack{nullptr};
std::atomic<int32_t> g_pd_worker_generation{0};
std::atomic<int32_t> g_pd_stop{0};
pthread_t g_pd_loop_thread;

// Output kept of one run; a runaway script must not exhaust the agent's memory.
constexpr size_t kMaxOutput = 16u << 20;
constexpr size_t kOutputBlock = 4096;

struct Worker {
    pthread_t handle;
    std::shared_ptr<std::atomic<bool>> ended;  // the worker's last act
};

struct WorkerStart {
    int32_t generation;
    std::shared_ptr<std::atomic<bool>> ended;
};

// Touched by the scheduler thread only (and by tests while it does not run).
struct Scheduler {
    _pd_cmds_t* list = nullptr;
    int32_t generation = 0;
    int started = 0;  // workers last started
    bool configured_seen = false;
    int32_t configured = 0;  // pdThreadCount at the last tick
    std::vector<Worker> workers;
    std::vector<Worker> retired;  // replaced, joined once they have ended
};
Scheduler g_scheduler;

unsigned long long handle_number(pthread_t handle) {
    unsigned long long number = 0;
    memcpy(&number, &handle, std::min(sizeof number, sizeof handle));
    return number;
}

// ---- the work queue

void enqueue(_pd_cmds_t* cmd) {
    std::lock_guard lock(g_pd_queue_mutex);
    cmd->sched_prev = nullptr;
    cmd->sched_next = g_pd_queue_head;
    if (g_pd_queue_head) g_pd_queue_head->sched_prev = cmd;
    else g_pd_queue_tail = cmd;
    g_pd_queue_head = cmd;
    g_pd_queue_cond.notify_all();
}

_pd_cmds_t* pop_tail_locked() {
    _pd_cmds_t* cmd = g_pd_queue_tail;
    if (!cmd) return nullptr;
    g_pd_queue_tail = cmd->sched_prev;
    if (g_pd_queue_tail) g_pd_queue_tail->sched_next = nullptr;
    else g_pd_queue_head = nullptr;
    cmd->sched_prev = cmd->sched_next = nullptr;
    return cmd;
}

bool generation_changed(int32_t since) { return g_pd_worker_generation.load(std::memory_order_acquire) != since; }

// The oldest due command; NULL when the worker's pool was replaced meanwhile.
// An idle worker sleeps until either happens: both notify under the lock.
_pd_cmds_t* take_from_queue(int32_t generation) {
    std::unique_lock lock(g_pd_queue_mutex);
    g_pd_queue_cond.wait(lock, [generation] { return g_pd_queue_tail || generation_changed(generation); });
    return pop_tail_locked();
}

void raise_generation() {
    std::lock_guard lock(g_pd_queue_mutex);
    g_pd_worker_generation.fetch_add(1, std::memory_order_acq_rel);
    g_pd_queue_cond.notify_all();  // idle workers of the old pool end at once
}

void push_done(_pd_cmds_t* cmd) {
    cmd->sched_prev = nullptr;
    cmd->sched_next = g_pd_done_stack.load(std::memory_order_relaxed);
    while (!g_pd_done_stack.compare_exchange_weak(cmd->sched_next, cmd, std::memory_order_release,
                                                  std::memory_order_relaxed)) {
    }
}

// ---- running one command

// Cancellation (at shut-down) may only end a worker while it waits for a
// command's output; everywhere else it might hold the log or results lock.
class CancelWindow {
public:
    CancelWindow() { pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr); }
    ~CancelWindow() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr); }
    CancelWindow(const CancelWindow&) = delete;
    CancelWindow& operator=(const CancelWindow&) = delete;
};

constexpr int kScriptNameAttempts = 100;

uint64_t random_name_bits() {
    if (uint64_t (*source)() = environment().random_u64) return source();
    uint64_t bits = 0;
    if (getrandom(&bits, sizeof bits, 0) == static_cast<ssize_t>(sizeof bits)) return bits;
    // No kernel randomness: the clock and a counter still make a fresh name.
    static std::atomic<uint64_t> counter{0};
    return (static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) << 16) ^
           counter.fetch_add(1);
}

class ScriptFile {
public:
    ScriptFile() = default;
    ~ScriptFile() {
        if (!path_.empty()) unlink(path_.c_str());
    }
    ScriptFile(const ScriptFile&) = delete;
    ScriptFile& operator=(const ScriptFile&) = delete;

    // Written where nobody but the agent and the running user can read it and
    // nobody else can write it; never through an existing file or link.
    bool create(const _pd_cmds_t& cmd) {
        const int fd = open_exclusive();
        if (fd < 0) return false;
        const bool written = write_all(fd, cmd.script) && hand_to_user(fd, cmd.username);
        close(fd);
        return written;
    }
    const std::string& path() const { return path_; }

private:
    // A random name, as mkstemp makes: a user who creates names in /tmp in
    // advance cannot guess the next one. A name that exists is never opened;
    // another is tried.
    int open_exclusive() {
        char name[512] = "";
        int fd = -1;
        for (int attempt = 0; attempt < kScriptNameAttempts && fd < 0; ++attempt) {
            snprintf(name, sizeof name, "%s/varnikd_%016llx", environment().script_dir,
                     static_cast<unsigned long long>(random_name_bits()));
            fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd < 0 && errno != EEXIST) break;
        }
        if (fd < 0) {
            qn_log(2, 0, "open() %d, %s\n", errno, name);
            return -1;
        }
        path_ = name;
        return fd;
    }

    bool write_all(int fd, const std::string& text) {
        if (qn_write_all(fd, text.data(), text.size())) return true;
        qn_log(2, 0, "failed to write to:%s, error:%s", path_.c_str(), strerror(errno));
        return false;
    }

    // Read-only for the user who runs it: as root the file becomes that user's.
    bool hand_to_user(int fd, const std::string& username) {
        if (geteuid() == 0 && !username.empty()) {
            passwd entry{};
            passwd* found = nullptr;
            std::vector<char> buffer(16384);
            if (getpwnam_r(username.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
                fchown(fd, found->pw_uid, found->pw_gid) != 0) {
                qn_log(2, 0, "failed to write to:%s, error:%s", path_.c_str(), strerror(errno));
                return false;
            }
        }
        return fchmod(fd, 0400) == 0;
    }

    std::string path_;
};

// The shell and the script file; inside the quotes of a line wrapped for su.
std::string shell_line(const std::string& shell, const std::string& path) {
    if (!shell.empty() && shell.back() == '"') return shell.substr(0, shell.size() - 1) + " " + path + "\"";
    return shell + " " + path;
}

void read_output(FILE* pipe, const _pd_cmds_t& cmd, std::string& output) {
    char block[kOutputBlock];
    bool dropped = false;
    for (;;) {
        const size_t n = fread(block, 1, sizeof block, pipe);
        const size_t room = kMaxOutput - output.size();
        output.append(block, std::min(n, room));
        dropped = dropped || n > room;
        if (n == sizeof block) continue;
        if (ferror(pipe))
            qn_log(2, 0, "pd cmd: running: '%s' error %d ferror() %d", cmd.name.c_str(), errno, ferror(pipe));
        break;
    }
    if (dropped)
        qn_log(3, 0, "pd cmd: %s: output beyond %zu bytes dropped", cmd.name.c_str(), kMaxOutput);
}

// The line run by /bin/sh as popen would, but with the mask scripts get; the
// output (standard error too, the line joins it) comes through *output. The
// child's pid, or -1 when it could not be started. Started with vfork, as
// popen does, so a start costs no copy of the agent's memory: the child runs
// only system calls until it execs, with every signal blocked until then.
pid_t start_shell(const std::string& line, agent_utils::FilePtr& output) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    const char* argv[] = {"sh", "-c", line.c_str(), nullptr};
    const int write_end = fds[1];
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    const pid_t pid = vfork();
    if (pid == 0) {
        umask(kStartedProgramUmask);
        if (write_end == STDOUT_FILENO) fcntl(write_end, F_SETFD, 0);
        else dup2(write_end, STDOUT_FILENO);
        sigprocmask(SIG_SETMASK, &before, nullptr);
        execve("/bin/sh", const_cast<char* const*>(argv), environ);
        _exit(127);
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return -1;
    }
    output.reset(fdopen(fds[0], "r"));
    if (!output) close(fds[0]);
    return pid;
}

int wait_status_of(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return status;
}

// su reports a child that a signal ended as exit code 128 + N. Through su an
// exit code in that range is taken as such an ending: a script that itself
// exits with one cannot be told apart there.
int command_status(int wait_status, bool through_su) {
    if (!WIFEXITED(wait_status)) return 2;
    const int code = WEXITSTATUS(wait_status);
    if (through_su && code > 128 && code < 128 + NSIG) return 2;
    return code;
}

int run_script(const _pd_cmds_t& cmd, std::string& output) {
    ScriptFile file;
    std::string line = cmd.script;
    if (!cmd.shell.empty()) {
        if (!file.create(cmd)) return 2;
        line = shell_line(cmd.shell, file.path());
    }
    line += " 2>&1";
    agent_utils::FilePtr pipe;
    const pid_t child = start_shell(line, pipe);
    if (child < 0) return 2;
    int rc;
    {
        CancelWindow window;
        if (pipe) read_output(pipe.get(), cmd, output);
        pipe.reset();
        rc = wait_status_of(child);
    }
    if (rc == -1) {
        qn_log(2, 0, "pclose");
        return 2;
    }
    return command_status(rc, cmd.through_su);
}

void run_command(_pd_cmds_t& cmd, unsigned long long tid) {
    qn_log(4, 0, "PolledData : Execute (tid = 0x%016llX) : Name = %s, Script = [%s]", tid, cmd.name.c_str(),
           cmd.script.c_str());
    timeval start{};
    gettimeofday(&start, nullptr);
    try {
        std::string output;
        output.reserve(kOutputBlock + 1);
        int status = 2;
        if (!cmd.event.empty()) {
            if (cmd.event == "jmx_bean_list") qn_jmx_bean_list_request();
        } else {
            status = run_script(cmd, output);
        }
        ++cmd.run_count;
        qn_log(4, 0, "PolledData : Result (tid = 0x%016llX) : Name = %s, Value = [%s]", tid, cmd.name.c_str(),
               output.c_str());
        pd_results_process(cmd.name.c_str(), cmd.groupid, output.c_str(), status, &start, 0, nullptr, false);
    } catch (const std::bad_alloc&) {
        // no output buffer: no result, the schedule goes on
    }
}

void* _worker_thread(void* arg) {
    std::unique_ptr<WorkerStart> start(static_cast<WorkerStart*>(arg));
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    const auto tid = static_cast<unsigned long long>(agent_utils::qn_os_get_threadID());
    while (_pd_cmds_t* cmd = take_from_queue(start->generation)) {
        run_command(*cmd, tid);
        cmd->next_run_ms = next_due_ms(*cmd);
        push_done(cmd);
        if (generation_changed(start->generation)) break;
    }
    start->ended->store(true, std::memory_order_release);
    return nullptr;
}

// ---- the scheduler's tick

int wanted_workers(Scheduler& s) {
    const int32_t configured = qn_config->pdThreadCount;
    if (!s.configured_seen || configured != s.configured) {
        if (configured < 0) qn_log(3, 0, "pdThreadCount %d is negative: no worker runs", configured);
        s.configured = configured;
        s.configured_seen = true;
    }
    return configured < 0 ? 0 : configured;
}

void start_workers(Scheduler& s, int count) {
    const int32_t generation = g_pd_worker_generation.load(std::memory_order_acquire);
    for (int i = 0; i < count; ++i) {
        auto ended = std::make_shared<std::atomic<bool>>(false);
        auto start = std::make_unique<WorkerStart>(WorkerStart{generation, ended});
        pthread_t handle;
        if (pthread_create(&handle, nullptr, _worker_thread, start.get()) != 0) {
            qn_log(2, 0, "PolledData : worker thread start failed");
            continue;
        }
        start.release();  // the worker owns it now
        qn_log(4, 0, "PolledData : worker thread start - 0x%016llX", handle_number(handle));
        s.workers.push_back({handle, ended});
    }
}

void adjust_pool(Scheduler& s) {
    const int wanted = wanted_workers(s);
    if (wanted == s.started) return;
    raise_generation();
    s.retired.insert(s.retired.end(), s.workers.begin(), s.workers.end());
    s.workers.clear();
    start_workers(s, wanted);
    s.started = wanted;
}

// Never waits: a replaced worker is joined once it has said it ended.
void join_ended_workers(Scheduler& s) {
    std::erase_if(s.retired, [](const Worker& w) {
        if (!w.ended->load(std::memory_order_acquire)) return false;
        pthread_join(w.handle, nullptr);
        return true;
    });
}

void adopt_posted_list(Scheduler& s) {
    auto* posted = static_cast<_pd_cmds_t*>(msg_exchange_msg_get(&pdr_xchange));
    if (!posted) return;
    if (posted->name.empty()) {  // an empty configuration keeps the current commands
        _pd_config_cleanup_cmds(posted);
        return;
    }
    _pd_config_cleanup_cmds(s.list);
    s.list = posted;
    s.generation = posted->generation;
}

void take_handed_back(Scheduler& s) {
    _pd_cmds_t* cmd = g_pd_done_stack.exchange(nullptr, std::memory_order_acquire);
    while (cmd) {
        _pd_cmds_t* next = cmd->sched_next;
        if (cmd->generation == s.generation) {
            cmd->sched_next = s.list;
            s.list = cmd;
        } else {
            cmd->sched_next = nullptr;  // of an older configuration
            _pd_config_cleanup_cmds(cmd);
        }
        cmd = next;
    }
}

bool is_due(const _pd_cmds_t& cmd, uint64_t now) {
    if (!cmd.cron_text.empty() || cmd.interval_s) return cmd.next_run_ms <= now;
    return cmd.run_count == 0;
}

void queue_due(Scheduler& s) {
    const uint64_t now = environment().monotonic_ms();
    for (_pd_cmds_t** at = &s.list; *at;) {
        _pd_cmds_t* cmd = *at;
        if (!is_due(*cmd, now)) {
            at = &cmd->sched_next;
            continue;
        }
        *at = cmd->sched_next;
        enqueue(cmd);
    }
}

void stop_pool(Scheduler& s) {
    qn_log(4, 0, "PolledData : primary thread stopping");
    raise_generation();
    for (const Worker& w : s.workers) {
        qn_log(4, 0, "PolledData : worker thread stop - 0x%016llX", handle_number(w.handle));
        pthread_cancel(w.handle);
    }
    s.workers.insert(s.workers.end(), s.retired.begin(), s.retired.end());
    for (const Worker& w : s.workers) pthread_detach(w.handle);  // the process is ending: nobody waits
    s.workers.clear();
    s.retired.clear();
    s.started = 0;
}

void* _pd_loop(void*) {
    qn_log(4, 0, "PolledData : primary thread started");
    while (!g_pd_stop.load(std::memory_order_acquire)) {
        qn_sleep_ms(1000);
        if (g_pd_stop.load(std::memory_order_acquire)) break;
        _pd_tick();
    }
    stop_pool(g_scheduler);
    return nullptr;
}

}  // namespace

void _pd_tick() {
    Scheduler& s = g_scheduler;
    adjust_pool(s);
    join_ended_workers(s);
    adopt_posted_list(s);
    take_handed_back(s);
    queue_due(s);
}

void _pd_pool_counts(int* running, int* unjoined) {
    if (running) *running = static_cast<int>(g_scheduler.workers.size());
    if (unjoined) *unjoined = static_cast<int>(g_scheduler.retired.size());
}

void _pd_scheduler_reset() {
    Scheduler& s = g_scheduler;
    _pd_config_cleanup_cmds(std::exchange(s.list, nullptr));
    s.generation = 0;
    take_handed_back(s);  // generation 0 matches nothing posted: all freed
    std::lock_guard lock(g_pd_queue_mutex);
    while (_pd_cmds_t* cmd = pop_tail_locked()) _pd_config_cleanup_cmds(cmd);
}

void pd_start() {
    g_pd_stop.store(0, std::memory_order_release);
    if (pthread_create(&g_pd_loop_thread, nullptr, _pd_loop, nullptr) != 0)
        qn_log(2, 0, "PolledData : primary thread start failed");
    else
        pthread_detach(g_pd_loop_thread);  // pd_stop only asks it to end; nothing joins it
}

void pd_stop() { g_pd_stop.store(1, std::memory_order_release); }
