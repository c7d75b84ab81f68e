#include "daemon/qn_config.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <deque>
#include <mutex>

namespace {

std::atomic<const collect_config*> g_current{nullptr};

// Replaced records stay readable: a reader may still hold a pointer into one.
struct Retired {
    std::unique_ptr<collect_config> record;
    std::chrono::steady_clock::time_point since;
};
std::deque<Retired> g_retired;
constexpr auto kGracePeriod = std::chrono::minutes(10);

collect_config* initial_record() {
    static collect_config* first = new collect_config();
    return first;
}

}  // namespace

const qn_config_handle qn_config{};
std::vector<std::string> g_known_disk_types;

const collect_config* qn_config_handle::operator->() const {
    const collect_config* c = g_current.load(std::memory_order_acquire);
    return c ? c : initial_record();
}

collect_config& qn_config_edit() { return const_cast<collect_config&>(*qn_config.operator->()); }

void qn_config_publish(std::unique_ptr<collect_config> next) {
    const auto now = std::chrono::steady_clock::now();
    const collect_config* old = g_current.exchange(next.release(), std::memory_order_acq_rel);
    if (old) g_retired.push_back({std::unique_ptr<collect_config>(const_cast<collect_config*>(old)), now});
    while (g_retired.size() > 1 && now - g_retired.front().since > kGracePeriod) g_retired.pop_front();
}

namespace agent_utils {
// Stand-in until the settings loader lands: the presets of an unreadable file,
// and the one key Tenant (blank-separated, last line wins, at most 9 characters).
void qn_get_config_info(const char* path, int /*flag*/) {
    auto next = std::make_unique<collect_config>(*qn_config);
    snprintf(next->Tenant, sizeof next->Tenant, "%s", "linuxtest");
    if (FILE* f = path ? fopen(path, "r") : nullptr) {
        char line[512];
        while (fgets(line, sizeof line, f)) {
            char key[64], value[64];
            if (sscanf(line, "%63s %63s", key, value) == 2 && strcasecmp(key, "Tenant") == 0 && strlen(value) < 10)
                snprintf(next->Tenant, sizeof next->Tenant, "%s", value);
        }
        fclose(f);
    }
    snprintf(next->CollectorID, sizeof next->CollectorID, "%s", "0");
    qn_config_publish(std::move(next));
}
}  // namespace agent_utils
