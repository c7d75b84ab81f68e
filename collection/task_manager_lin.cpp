#include "collection/task_manager_lin.h"

#include <iterator>

#include "foundation/qn_logging.h"
#include "platform/plat_process.h"

bool TaskManager::get_process_ids() {
    plat::ProcDir dir;
    if (!dir.ok()) {
        qn_log(2, 0, "Unable to open /proc directory for pid search");
        return false;
    }
    ++listing_;
    for (int pid; (pid = dir.next()) >= 0;) {
        const uint32_t id = static_cast<uint32_t>(pid);
        auto [it, added] = known_.try_emplace(id, listing_);
        it->second = listing_;
        if (added) fresh_.push_back(id);
    }
    // Without this the set would keep every id that ever lived, and a process
    // that reuses an excluded or intercepted id would never be looked at.
    for (auto it = known_.begin(); it != known_.end();)
        it = it->second != listing_ ? known_.erase(it) : std::next(it);
    return true;
}

std::vector<uint32_t> TaskManager::get_change() {
    fresh_.clear();
    get_process_ids();
    return fresh_;
}

void TaskManager::remove(uint32_t pid) { known_.erase(pid); }

bool TaskManager::find(uint32_t pid) const { return known_.count(pid) != 0; }

std::vector<uint32_t> TaskManager::get_all() const {
    std::vector<uint32_t> all;
    all.reserve(known_.size());
    for (const auto& [id, seen] : known_) all.push_back(id);
    return all;
}
