// The process ids seen in /proc by the manager of non-intercepted processes:
// each tick reports the ids that are new since the last one. Collection thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

class TaskManager {
public:
    // Lists /proc: every numbered entry becomes known; ids known before but no
    // longer listed are forgotten, so a later process reusing one is new again.
    // false (logged) when /proc cannot be opened; the known set stays as it was.
    bool get_process_ids();
    // The ids listed now that were not known before; the known set grows by them.
    std::vector<uint32_t> get_change();
    // Forgets an id: it counts as new at the next get_change.
    void remove(uint32_t pid);
    bool find(uint32_t pid) const;
    std::vector<uint32_t> get_all() const;
    size_t size() const { return known_.size(); }

private:
    // id -> the listing that last saw it
    std::unordered_map<uint32_t, uint32_t> known_;
    std::vector<uint32_t> fresh_;
    uint32_t listing_ = 0;
};
