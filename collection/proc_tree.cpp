// The process tree. Records are reached only through the record-chain
// accessors; slots of SOCKETS and FNAMES records only while their writer word
// is held. Records of a process that has gone are copied out of the segment at
// once, so the library gets the space back after the next compaction.
#include "collection/proc_tree.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "collection/polled_process_manager_lin.h"
#include "collection/qn_os.h"
#include "collection/qn_snapshot_collector.h"
#include "collection/snapshots.h"
#include "daemon/qn_config.h"
#include "exchange/qn_files_server.h"
#include "exchange/qn_shm_utils_common.h"
#include "exchange/qn_socket_server.h"
#include "exchange/qn_tlv.h"
#include "foundation/qn_logging.h"
#include "foundation/qn_proc_filter.h"
#include "foundation/qn_time_lin.h"
#include "platform/plat_process.h"

namespace {

constexpr size_t kBucketHint = 10;
constexpr uint64_t kShortLived100ns = 800000000;  // 80 s
enum { AGGREGATE = 0, AGGREGATE_NONE = 1, AGGREGATE_WITHOUT_SOCKETS = 2 };

bool grouped(uint64_t type) {
    return type == TLV_FNAMES || type == TLV_SOCKETS || type == TLV_PROC || type == TLV_THREAD ||
           type == TLV_UNKNOWN;
}

bool in_segment(const _qn_tlv_type_struct* rec) {
    auto p = reinterpret_cast<uintptr_t>(rec), b = reinterpret_cast<uintptr_t>(tlvSegmentBase);
    return tlvSegmentBase && p >= b && p - b < QN_SHM_TLV_SIZE;
}

// A local copy in place of a shared record, which is freed; the shared record
// itself when the copy cannot be made (it then stays in use).
_qn_tlv_type_struct* copied_out(_qn_tlv_type_struct* rec) {
    if (!in_segment(rec)) return rec;
    _qn_tlv_type_struct* copy = qn_tlv_local_copy(rec);
    if (!copy) {
        if (qn_tlv_valid(rec)) qn_log(2, 0, "malloc() %u", static_cast<unsigned>(errno));
        return rec;
    }
    qn_tlv_delete(rec);
    return copy;
}

uint64_t proc_field(const _qn_tlv_type_struct* rec, qn_field f) { return qn_field_get(qn_tlv_payload(rec), f); }

bool process_gone(uint32_t pid) {
    char state[8];
    return !agent_utils::qn_os_get_proc_state(static_cast<int>(pid), state, nullptr);
}

uint64_t page_bytes() {
    static const uint64_t size = [] {
        long v = sysconf(_SC_PAGESIZE);
        return v > 0 ? static_cast<uint64_t>(v) : 4096u;
    }();
    return size;
}

std::string account_name(uint32_t uid) {
    const std::string& name = plat::user_name(uid);
    return name.empty() ? "unknown" : name;
}

bool passes(BwListIndex list, const std::string& name) {
    return agent_utils::qn_access_pass(name.c_str(), &qn_config->bw_lists[list]) != 0;
}

// The first part of a fill: identity, times, name, command line, owner and
// counters, as the process record tells them.
void fill_from_record(ProcessSnapshot& s, qn_payload p) {
    namespace P = TrackProcess;
    s.PID = static_cast<uint32_t>(qn_field_get(p, P::pid));
    s.PPID = static_cast<uint32_t>(qn_field_get(p, P::ppid));
    s.CreateTime = qn_field_get(p, P::start) * 10;
    s.ExitTime = qn_field_get(p, P::exittime) * 10;
    s.Name = qn_field_text(p, P::name);
    s.CommandLine = qn_field_text(p, P::cmdline);
    s.Uname = account_name(static_cast<uint32_t>(qn_field_get(p, P::uid)));
    s.FileWrite = qn_field_get(p, P::fio_byteswrit);
    s.FileRead = qn_field_get(p, P::fio_bytesread);
    s.SockRead = qn_field_get(p, P::tio_bytesread);
    s.SockWrite = qn_field_get(p, P::tio_byteswrit);
    s.SockSends = qn_field_get(p, P::send_num);
    s.SockRecv = qn_field_get(p, P::recv_num);
    s.UserTime = s.KernelTime = 0;
    s.ProcessFlags = qn_field_get(p, P::flags);
    s.Is64 = (s.ProcessFlags & P::FLAG_32BIT) == 0;
    s.LibVer = static_cast<uint32_t>(qn_get_libver(p));
    if (qn_field_get(p, P::exittime) == 0) return;
    s.Running = false;
    s.UserTime = qn_field_get(p, P::usertime);
    s.KernelTime = qn_field_get(p, P::systime);
    s.WorkingSet = qn_field_get(p, P::resident) * page_bytes();
    s.PageFaultCount = qn_field_get(p, P::pagefaults);
    s.MinorFaults = qn_field_get(p, P::minflt);
    if (s.ExitTime == 0) s.ExitTime = qn_time_since_win_epoch_100ns();
}

void* writer_word(qn_payload pl, qn_field writer) { return qn_sub(pl, writer.off, writer.size).p; }

// Harvests every record of a slot set whose writer word can be taken; a record
// whose slots are all free leaves the set and the segment, the others give the
// word back. A word the library holds leaves its record for the next cycle.
template <class Take, class Harvest>
void harvest_records(TlvSet& set, qn_field writer, Take take, Harvest harvest) {
    std::vector<_qn_tlv_type_struct*> records(set.begin(), set.end());
    for (_qn_tlv_type_struct* rec : records) {
        qn_payload pl = qn_tlv_payload(rec);
        if (!take(writer_word(pl, writer))) continue;
        if (harvest(rec, pl)) {
            set.erase(rec);
            qn_tlv_delete(rec);
        } else {
            qn_field_put(pl, writer, QN_WRITER_FREE);
        }
    }
}

ThreadSnapshot thread_of(const _qn_tlv_type_struct* rec, const ProcessSnapshot& process) {
    qn_payload t = qn_tlv_payload(rec);
    ThreadSnapshot th;
    th.TID = static_cast<uint32_t>(qn_field_get(t, Tracks::tid));
    th.CreateTime = qn_field_get(t, Tracks::ctime);
    if (!process.Running) {
        th.ExitTime = process.ExitTime / 10;
        return th;
    }
    const auto pid = static_cast<int32_t>(qn_field_get(t, Tracks::pid));
    proc_stat st{};
    if (!agent_utils::qn_os_get_thread_stat(pid, static_cast<int32_t>(th.TID), &st)) {
        th.ExitTime = qn_time_since_win_epoch_100ns() / 10;  // the thread has ended
        return th;
    }
    if (t.len >= Tracks::pid.off + Tracks::pid.size)
        agent_utils::qn_os_get_stack_size(reinterpret_cast<const agent_utils::Tracks*>(t.p), &th.StackSize);
    th.UserTime = st.utime;
    th.KernelTime = st.stime;
    return th;
}

bool short_lived(const ProcessSnapshot& s) {
    const uint64_t end = s.ExitTime ? s.ExitTime : qn_time_since_win_epoch_100ns();
    if (end - s.CreateTime > kShortLived100ns) return false;
    switch (qn_config->QNPAggregation) {
    case AGGREGATE_NONE: return false;
    case AGGREGATE_WITHOUT_SOCKETS: return s.transactions.empty();
    default: return true;
    }
}

}  // namespace

// --- ProcTreeItem ---

ProcTreeItem::ProcTreeItem() {
    for (TlvSet* set : {&threads, &sockets, &others, &files}) set->reserve(kBucketHint);
}

ProcTreeItem::~ProcTreeItem() {
    for (TlvSet* set : {&threads, &sockets, &others, &files})
        for (_qn_tlv_type_struct* rec : *set)
            if (!in_segment(rec)) qn_tlv_delete(rec);
    if (process && !in_segment(process)) qn_tlv_delete(process);
}

void ProcTreeItem::add_tlv(_qn_tlv_type_struct* rec) {
    if (!rec) return;
    if (local) rec = copied_out(rec);
    switch (qn_tlv_type_of(rec)) {
    case TLV_PROC:
        if (process && process != rec) {
            if (proc_field(process, TrackProcess::procCount) > proc_field(rec, TrackProcess::procCount)) {
                qn_tlv_delete(rec);
                return;
            }
            qn_tlv_delete(process);
        }
        process = rec;
        if (proc_field(rec, TrackProcess::exittime) != 0 && process_gone(qn_tlv_pid_of(rec))) {
            local = 1;
            make_all_local();
        }
        break;
    case TLV_THREAD: threads.insert(rec); break;
    case TLV_SOCKETS: sockets.insert(rec); break;
    case TLV_UNKNOWN: others.insert(rec); break;
    case TLV_FNAMES: files.insert(rec); break;
    default: break;
    }
}

void ProcTreeItem::make_all_local() {
    if (process) process = copied_out(process);
    for (TlvSet* set : {&threads, &sockets, &others, &files}) {
        TlvSet copies(kBucketHint);
        for (_qn_tlv_type_struct* rec : *set) copies.insert(copied_out(rec));
        set->swap(copies);
    }
}

bool ProcTreeItem::is_orphan() {
    if (process) return false;
    ++misses;
    if (misses <= 1) return false;
    cleanup_shm();
    return true;
}

void ProcTreeItem::cleanup_shm() {
    for (TlvSet* set : {&threads, &sockets, &others, &files}) {
        for (_qn_tlv_type_struct* rec : *set) qn_tlv_delete(rec);
        set->clear();
    }
    qn_tlv_delete(process);
    process = nullptr;
}

void ProcTreeItem::populate(ProcessSnapshot& s) {
    if (!process) return;
    const qn_payload p = qn_tlv_payload(process);
    fill_from_record(s, p);

    // A refused process still has its slots consumed, into a scratch snapshot.
    ProcessSnapshot scratch;
    scratch.Running = true;
    ProcessSnapshot& socket_target = passes(BW_SOCKET_INFO, s.Name) ? s : scratch;
    harvest_records(sockets, TrackSocketExtended_t::writer, qn_sock_writer_collector,
                    [&](_qn_tlv_type_struct*, qn_payload pl) { return qn_harvest_socks(socket_target, pl, p); });

    ProcessSnapshot& thread_target = passes(BW_THREAD_INFO, s.Name) ? s : scratch;
    std::vector<_qn_tlv_type_struct*> thread_records(threads.begin(), threads.end());
    for (_qn_tlv_type_struct* rec : thread_records) {
        thread_target.threads.push_back(thread_of(rec, s));
        if (thread_target.threads.back().ExitTime == 0) continue;
        threads.erase(rec);
        qn_tlv_delete(rec);
    }

    ProcessSnapshot& file_target = passes(BW_FILE_INFO, s.Name) ? s : scratch;
    harvest_records(files, TrackFilesExtended_t::writer, qn_filename_writer_collector,
                    [&](_qn_tlv_type_struct* rec, qn_payload pl) {
                        return qn_harvest_filenames(file_target.files, pl, true, qn_tlv_pid_of(rec));
                    });
    qn_populate_file_monitor(s);

    // What a short-lived process did is consumed above without being reported.
    s.ShortLived = short_lived(s);
}

// --- ProcTree ---

ProcTree::ProcTree() { reserve(kBucketHint); }

void ProcTree::build() {
    const bool timed = qn_log_level_get() > 3;
    const uint64_t started = timed ? qni_time_monotonic_ms() : 0;
    for (_qn_tlv_type_struct* rec = qn_tlv_next(nullptr); rec; rec = qn_tlv_next(rec)) {
        if (!grouped(qn_tlv_type_of(rec))) continue;
        try_emplace(key(qn_tlv_pid_of(rec), qn_tlv_stime_of(rec))).first->second.add_tlv(rec);
    }
    qn_log(4, 0, "ProcTree count, %u", static_cast<unsigned>(size()));
    if (timed)
        qn_log(4, 0, "Timed [%s] [%llu] ms", "build",
               static_cast<unsigned long long>(qni_time_monotonic_ms() - started));
}

void ProcTree::walk(const std::function<void(ProcessSnapshot&)>& visit) {
    for (auto it = begin(); it != end();) {
        ProcTreeItem& item = it->second;
        if (item.is_orphan()) {
            it = erase(it);
            continue;
        }
        if (!item.process) {
            ++it;
            continue;
        }
        ProcessSnapshot snapshot;
        snapshot.Running = true;
        snapshot.Is64 = true;
        snapshot.ShortLived = false;
        item.populate(snapshot);
        qn_process_get_info(snapshot);
        visit(snapshot);
        if (snapshot.Running) {
            ++it;
            continue;
        }
        // Reported once with its exit, then forgotten.
        item.cleanup_shm();
        it = erase(it);
    }
}

bool qn_process_passes_filters(const ProcessSnapshot& s) {
    return !s.ShortLived && !agent_utils::qn_check_exclude(s.Name.c_str()) &&
           (!qn_config->GlobalZoneOnly || agent_utils::qn_os_proc_in_global_zone(static_cast<int>(s.PID)));
}
