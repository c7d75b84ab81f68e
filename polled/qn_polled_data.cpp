#include "polled/qn_polled_data.h"

#include <map>
#include <new>
#include <vector>

#include "foundation/qn_logging.h"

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

// Stand-in until the polled-data configuration lands.
namespace {
std::mutex g_pd_group_standin_mutex;
std::map<uint64_t, int32_t> g_pd_group_standin;
}  // namespace

int32_t pd_cmd_group_count_get(uint64_t groupid) {
    std::lock_guard lock(g_pd_group_standin_mutex);
    auto it = g_pd_group_standin.find(groupid);
    if (it != g_pd_group_standin.end()) return it->second;
    qn_log(2, 0, "error: groupid %u, not found", static_cast<unsigned>(groupid));
    return 0;
}

void pd_cmd_group_standin_set(uint64_t groupid, int32_t member_count) {
    std::lock_guard lock(g_pd_group_standin_mutex);
    g_pd_group_standin[groupid] = member_count;
}

void pd_cmd_group_standin_clear() {
    std::lock_guard lock(g_pd_group_standin_mutex);
    g_pd_group_standin.clear();
}

// Stand-in until the polled-data configuration lands.
void pd_config_process(char* /*text*/) {}
// Stand-in until the scheduler lands.
void pd_stop() {}
// Stand-in until the polled-data scheduler lands.
void pd_start() {}
