#include "exchange/qn_files_server.h"

#include <regex.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "collection/snapshots.h"
#include "daemon/qn_config.h"
#include "exchange/qn_shm_utils_common.h"
#include "foundation/qn_exchange.h"
#include "foundation/qn_logging.h"
#include "foundation/qn_utils.h"

// The newest file-monitor pattern (a malloc'ed text) waiting for the collection thread.
msg_exchange_slot g_monitor_mailbox{nullptr};

namespace {

namespace F = TrackFilesExtended_t;

constexpr uint64_t bit(int n) { return uint64_t{1} << n; }

struct FlagMapping {
    int slot_bit;
    uint64_t file_flag;
};
constexpr FlagMapping kSlotFlags[] = {
    {63, 0x1},   {62, 0x2},   {61, 0x4},    {60, 0x8},   {59, 0x10},  {58, 0x20},  {57, 0x4000},
    {47, 0x40},  {46, 0x80},  {45, 0x100},  {44, 0x400}, {43, 0x800}, {42, 0x1000},
};

constexpr uint64_t kRead = bit(47), kWritten = bit(46), kClosed = bit(45);
constexpr uint64_t kRenameSource = bit(43), kRenameTarget = bit(42);
constexpr uint64_t kMonitoredChanges = 0x5C0000000000;  // written, deleted, rename source or target
constexpr int kClassShift = 40;
constexpr uint64_t kClassMask = uint64_t{3} << kClassShift;
constexpr uint64_t kMonitored = 1, kNotMonitored = 2;
constexpr uint64_t kFreeId = UINT64_MAX;

constexpr uint64_t kSlotCounts[] = {2, 4, 8, 16, 32, 64};
constexpr uint64_t kNameSizes[] = {40, 48, 100, 128, 200, 336, 880, 2000, 2304};

// A slot as copied out of the segment.
struct SlotCopy {
    uint64_t id;
    uint64_t flags;
    std::string name;
};

// Collection-thread state.
struct MonitorState {
    bool has_pattern = false;
    regex_t regex{};
    int reclassify = 1;
    std::list<SlotCopy> monitored;  // most recent first
    std::list<SlotCopy> renames;    // most recent first
};
MonitorState g_monitor;

// A copy that finds no memory is lost alone: the line says so and the harvest
// goes on. False when it was lost.
template <typename Copy>
bool or_lost(const char* line, Copy&& copy) {
    try {
        copy();
        return true;
    } catch (const std::bad_alloc&) {
        qn_log(2, 0, "%s", line);
        return false;
    }
}

template <size_t N>
bool one_of(const uint64_t (&values)[N], uint64_t v) {
    for (uint64_t allowed : values)
        if (allowed == v) return true;
    return false;
}

void drop_pattern() {
    if (g_monitor.has_pattern) regfree(&g_monitor.regex);
    g_monitor.has_pattern = false;
}

void adopt_pattern(const char* text) {
    drop_pattern();
    // An empty or invalid pattern monitors nothing.
    if (*text == '\0') return;
    g_monitor.has_pattern = agent_utils::qn_regcomp(&g_monitor.regex, text, REG_EXTENDED | REG_ICASE | REG_NOSUB) == 0;
}

uint64_t classify(uint64_t flags, const std::string& name) {
    if (!g_monitor.reclassify && (flags & kClassMask) != 0) return flags;
    const bool match = g_monitor.has_pattern && regexec(&g_monitor.regex, name.c_str(), 0, nullptr, 0) == 0;
    return (flags & ~kClassMask) | ((match ? kMonitored : kNotMonitored) << kClassShift);
}

bool monitored_change(uint64_t flags) {
    if (((flags & kClassMask) >> kClassShift) != kMonitored) return false;
    const uint64_t changes = kMonitoredChanges | (qn_config->FileMonitorRead ? kRead : 0);
    return (flags & changes) != 0;
}

// The library reads the id to see a free slot: it is written last.
void free_slot(qn_payload slot) {
    qn_field_put(slot, F::flags, 0);
    qn_field_put(slot, {F::NAME, 1}, 0);
    qn_field_put(slot, F::id, kFreeId);
}

FileSnapshot file_of(const std::string& name, uint64_t flags) {
    FileSnapshot file;
    file.Name = name;
    file.FileFlags = qn_file_flags_of_slot(flags);
    return file;
}

void collect_rename(std::list<FileSnapshot>& files, const SlotCopy& a, const SlotCopy& b) {
    const SlotCopy* source = nullptr;
    const SlotCopy* target = nullptr;
    if ((a.flags & kRenameSource) && (b.flags & kRenameTarget)) {
        source = &a;
        target = &b;
    } else if ((b.flags & kRenameSource) && (a.flags & kRenameTarget)) {
        source = &b;
        target = &a;
    } else {
        return;
    }
    or_lost("Out of memory", [&] {
        FileSnapshot rename;
        rename.IsRename = true;
        rename.Name = source->name;
        rename.NewName = target->name;
        files.push_back(std::move(rename));
    });
}

// One used slot that is not a rename half; true when it was freed. A slot
// whose name finds no memory stays as it is for the next harvest.
bool harvest_slot(std::list<FileSnapshot>& files, qn_payload slot, uint64_t id, uint64_t flags, uint64_t name_size,
                  bool consume) {
    std::string name;
    if (!or_lost("malloc failed", [&] { name = qn_field_text(slot, {F::NAME, name_size}); })) return false;
    flags = classify(flags, name);
    qn_field_put(slot, F::flags, flags);
    if (monitored_change(flags)) or_lost("malloc failed", [&] { g_monitor.monitored.push_front({id, flags, name}); });
    else or_lost("malloc failed", [&] { files.push_back(file_of(name, flags)); });
    if (!consume) return false;
    if (flags & kClosed) {
        free_slot(slot);
        return true;
    }
    // Only new activity shows at the next harvest.
    qn_field_put(slot, F::flags, flags & ~(kRead | kWritten));
    return false;
}

}  // namespace

uint64_t qn_file_flags_of_slot(uint64_t slot_flags) {
    uint64_t out = 0;
    for (const FlagMapping& m : kSlotFlags)
        if (slot_flags & bit(m.slot_bit)) out |= m.file_flag;
    return out;
}

void qn_monitor_config(const char* pattern) {
    // No pattern is posted as an empty one, so that it replaces the last.
    char* copy = strdup(pattern ? pattern : "");
    if (!copy) return;
    void* displaced = nullptr;
    msg_exchange_msg_set(&g_monitor_mailbox, copy, &displaced);
    free(displaced);  // posted earlier and never taken
}

void qn_monitor_output_start() {
    char* posted = static_cast<char*>(msg_exchange_msg_get(&g_monitor_mailbox));
    if (!posted) {
        g_monitor.reclassify = 0;
        return;
    }
    g_monitor.reclassify = 1;
    adopt_pattern(posted);
    free(posted);
}

bool qn_filename_writer_collector(void* writer) {
    return writer && qn_be::cas32(writer, QN_WRITER_FREE, QN_WRITER_AGENT);
}

bool qn_harvest_filenames(std::list<FileSnapshot>& files, qn_payload fnames, bool consume, uint32_t pid) {
    const uint64_t count = qn_field_get(fnames, F::count), name_size = qn_field_get(fnames, F::name_size);
    if (!one_of(kSlotCounts, count)) {
        qn_log(2, 0, "Unexpected entrycount %d while procesing files for pid %d", static_cast<int>(count),
               static_cast<int>(pid));
        return false;
    }
    if (!one_of(kNameSizes, name_size)) {
        qn_log(2, 0, "Unexpected entrysize %d while procesing files for pid %d", static_cast<int>(name_size),
               static_cast<int>(pid));
        return false;
    }
    const uint64_t slot_size = name_size + F::SLOT_HDR;
    if (fnames.len < F::SLOTS + count * slot_size) {
        qn_log(2, 0, "File record of pid %d is shorter than its %d slots", static_cast<int>(pid), static_cast<int>(count));
        return false;
    }
    uint64_t free_slots = 0;
    for (uint64_t i = 0; i < count; ++i) {
        const qn_payload slot = qn_sub(fnames, F::SLOTS + i * slot_size, slot_size);
        const uint64_t id = qn_field_get(slot, F::id);
        if (id == kFreeId) {
            ++free_slots;
            continue;
        }
        const uint64_t flags = qn_field_get(slot, F::flags);
        if (flags & (kRenameSource | kRenameTarget)) {
            or_lost("Out of memory",
                    [&] { g_monitor.renames.push_front({id, flags, qn_field_text(slot, {F::NAME, name_size})}); });
            if (consume) free_slot(slot);  // counted free only at the next harvest
            continue;
        }
        if (harvest_slot(files, slot, id, flags, name_size, consume)) ++free_slots;
    }
    return free_slots == count;
}

void qn_harvest_movelist(std::list<FileSnapshot>& files, bool consume) {
    for (auto p = g_monitor.renames.begin(); p != g_monitor.renames.end(); ++p) {
        auto c = std::next(p);
        while (c != g_monitor.renames.end() && c->id != p->id) ++c;
        if (c == g_monitor.renames.end()) continue;
        p->flags = classify(p->flags, p->name);
        c->flags = classify(c->flags, c->name);
        const bool monitored = monitored_change(p->flags) || monitored_change(c->flags);
        if (monitored == consume) collect_rename(files, *p, *c);
    }
    // A half whose twin was not harvested with it is lost here.
    if (consume) g_monitor.renames.clear();
}

void qn_populate_file_monitor(ProcessSnapshot& snapshot) {
    for (const SlotCopy& copy : g_monitor.monitored)
        or_lost("malloc failed", [&] { snapshot.fileMonitor.push_back(file_of(copy.name, copy.flags)); });
    g_monitor.monitored.clear();
    qn_harvest_movelist(snapshot.fileMonitor, true);
}
