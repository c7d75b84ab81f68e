// The process tree over a real segment 'X' that the record writer fills, each
// case in a private IPC namespace: the winning PROC record, orphans, exited
// workers (reaped and zombie), the short-lived rule, threads, and the socket
// harvest through the tree with its writer word and filters.
#include "collection/proc_tree.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <list>
#include <thread>
#include <vector>

#include "collection/polled_process_manager_lin.h"
#include "collection/qn_os.h"
#include "collection/snapshots.h"
#include "daemon/qn_config.h"
#include "exchange/ipc_namespace.h"
#include "exchange/qn_shm_utils_common.h"
#include "exchange/qn_tlv.h"
#include "foundation/qn_proc_filter.h"

namespace {

using recwriter::SocketSlot;

constexpr uint64_t kSecond = 1000000;  // µs
constexpr uint32_t kGoneTid = 99999999;  // above any pid_max

uint64_t now_us() {
    uint64_t now = 0;
    qn_current_time(&now);
    return now;
}

// A process record as the library writes it; times in µs since 1601.
struct Proc {
    int pid = static_cast<int>(getpid());
    uint64_t start = now_us() - 100 * kSecond;
    std::string name = "worker";
    uint64_t exit = 0, user = 0, sys = 0, resident = 0, faults = 0, minflt = 0, count = 0;

    std::vector<uint8_t> bytes() const {
        auto p = recwriter::proc_payload(pid, 1, start, name, name + " --serve", 0, 0, 112);
        const std::pair<size_t, uint64_t> fields[] = {{0x160, exit},   {0x168, user},   {0x170, sys},
                                                      {0x178, resident}, {0x180, faults}, {0x188, minflt},
                                                      {0x1A8, count}};
        for (auto [off, v] : fields) recwriter::wr64(&p[off], v);
        return p;
    }
};

// Segment 'X' made by the agent's side, written through the stand-in.
class Shm {
public:
    Shm() {
        ok_ = qn_tlv_init(1) != nullptr && recwriter::open_segment('X', recwriter::X_SIZE, false, &seg_);
        EXPECT_TRUE(ok_) << "segment 'X' could not be made";
    }
    ~Shm() { recwriter::detach(&seg_); }
    bool ok() const { return ok_; }

    size_t add(uint64_t type, const std::vector<uint8_t>& payload, const Proc& p) {
        size_t off = recwriter::allocate(seg_, type, payload, static_cast<uint32_t>(p.pid), 1, p.start);
        EXPECT_NE(off, 0u);
        return off;
    }
    size_t add_proc(const Proc& p) { return add(recwriter::T_PROC, p.bytes(), p); }
    size_t add_thread(const Proc& p, uint32_t tid) {
        return add(recwriter::T_THREAD, recwriter::thread_payload(static_cast<int32_t>(tid), p.pid, 777), p);
    }
    size_t add_sockets(const Proc& p, const std::vector<SocketSlot>& slots) {
        std::vector<uint8_t> bytes = recwriter::sockets_payload();
        for (size_t i = 0; i < slots.size(); ++i) recwriter::write_socket_slot(bytes.data(), i, slots[i]);
        return add(recwriter::T_SOCKETS, bytes, p);
    }

    uint64_t type_at(size_t off) const { return recwriter::rd64(seg_.base + off + 8); }
    // A record as the agent's own attachment sees it.
    _qn_tlv_type_struct* rec(size_t off) const {
        return reinterpret_cast<_qn_tlv_type_struct*>(reinterpret_cast<uint8_t*>(tlvSegmentBase) + off);
    }
    SocketSlot slot(size_t off, size_t i) const { return recwriter::read_socket_slot(seg_.base + off + 48, i); }
    uint32_t writer(size_t off) const { return recwriter::rd32(seg_.base + off + 48 + 4); }
    recwriter::Segment& seg() { return seg_; }

private:
    bool ok_ = false;
    recwriter::Segment seg_;
};

// Settings of a test: every info list a black list without tokens (all pass).
void settings(int aggregation, const char* socket_refused = nullptr, const char* thread_refused = nullptr) {
    qn_config_update([&](collect_config& c) {
        for (QN_BW_LIST_T& l : c.bw_lists) l = {1, std::nullopt};
        if (socket_refused) c.bw_lists[BW_SOCKET_INFO].bw_list = socket_refused;
        if (thread_refused) c.bw_lists[BW_THREAD_INFO].bw_list = thread_refused;
        c.QNPAggregation = aggregation;
        c.socket_filters = qn_init_socket_filters(nullptr);  // the default blocks loopback peers
    });
}

// One collect tick through the walk the data directory uses: the snapshots
// that are not short-lived.
std::list<ProcessSnapshot> collect(ProcTree& tree) {
    tree.build();
    std::list<ProcessSnapshot> reported;
    tree.walk([&reported](ProcessSnapshot& s) {
        if (!s.ShortLived) reported.push_back(s);
    });
    return reported;
}

SocketSlot client_slot(uint32_t state) {
    SocketSlot s;
    s.fd = 9;
    s.flags = recwriter::S_TCP | state | recwriter::S_CLIENT | recwriter::S_CONNECT;
    s.rd = 100;
    s.wr = 50;
    s.local = {2, 41000, {10, 0, 0, 5}, ""};
    s.remote = {2, 8080, {192, 0, 2, 1}, ""};
    s.open_s = 1700000000;
    return s;
}

// A child process that waits on a pipe; exits when told.
class Worker {
public:
    Worker() {
        int fds[2];
        if (pipe(fds) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(fds[1]);
            char c;
            while (read(fds[0], &c, 1) < 0) {
            }
            _exit(0);
        }
        close(fds[0]);
        release_ = fds[1];
    }
    ~Worker() {
        end();
        reap();
    }
    void end() {
        if (release_ >= 0) close(release_);
        release_ = -1;
    }
    void reap() {
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    bool zombie_within(std::chrono::milliseconds limit) const {
        const auto until = std::chrono::steady_clock::now() + limit;
        char state[8] = "", uid[64];
        while (std::chrono::steady_clock::now() < until) {
            if (agent_utils::qn_os_get_proc_state(pid_, state, uid) && std::strcmp(state, "zombie") == 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    int pid() const { return pid_; }

private:
    int pid_ = -1;
    int release_ = -1;
};

TEST(ProcTree, HigherProcCountKeepsTheProcessRecord) {
    struct Case {
        uint64_t first, second;
        bool first_wins;
    };
    for (const Case c : {Case{5, 7, false}, Case{7, 5, true}, Case{6, 6, false}}) {
        SCOPED_TRACE(std::to_string(c.first) + " then " + std::to_string(c.second));
        test_ipc::in_private_ipc([&] {
            Shm shm;
            if (!shm.ok()) return;
            settings(0);
            Proc p;
            p.count = c.first;
            size_t a = shm.add_proc(p);
            p.count = c.second;
            size_t b = shm.add_proc(p);
            ProcTree tree;
            tree.build();
            ASSERT_EQ(tree.size(), 1u);
            const ProcTreeItem& item = tree.begin()->second;
            EXPECT_EQ(tree.begin()->first, ProcTree::key(static_cast<uint32_t>(p.pid), p.start));
            EXPECT_EQ(item.process, shm.rec(c.first_wins ? a : b));
            EXPECT_EQ(shm.type_at(c.first_wins ? b : a), recwriter::T_EMPTY);
            EXPECT_EQ(shm.type_at(c.first_wins ? a : b), recwriter::T_PROC);
            tree.build();  // a second walk changes nothing
            EXPECT_EQ(tree.begin()->second.process, shm.rec(c.first_wins ? a : b));
        });
    }
}

TEST(ProcTree, ThreadOnlyItemIsDroppedAtItsSecondCheck) {
    test_ipc::in_private_ipc([] {
        Shm shm;
        if (!shm.ok()) return;
        settings(0);
        Proc p;
        p.pid = 4242;
        size_t t = shm.add_thread(p, 4243);
        ProcTree tree;
        EXPECT_TRUE(collect(tree).empty());
        EXPECT_EQ(tree.size(), 1u);
        EXPECT_EQ(shm.type_at(t), recwriter::T_THREAD);
        EXPECT_TRUE(collect(tree).empty());
        EXPECT_EQ(tree.size(), 0u);
        EXPECT_EQ(shm.type_at(t), recwriter::T_EMPTY);
    });
}

// A worker that has exited, with a thread and an open socket, as its records show it.
struct ExitedWorker {
    Shm shm;
    Worker worker;
    Proc p;
    size_t proc = 0, thread = 0, sockets = 0;
    ExitedWorker() {
        if (!shm.ok()) return;
        settings(0);
        p.pid = worker.pid();
        p.exit = now_us() - kSecond;
        p.user = 1500;
        p.sys = 700;
        p.resident = 10;
        p.faults = 3;
        p.minflt = 44;
        proc = shm.add_proc(p);
        thread = shm.add_thread(p, static_cast<uint32_t>(worker.pid()));
        sockets = shm.add_sockets(p, {client_slot(recwriter::S_OPEN)});
        worker.end();
    }
};

void expect_exit_report(const std::list<ProcessSnapshot>& reported, const Proc& p) {
    ASSERT_EQ(reported.size(), 1u);
    const ProcessSnapshot& s = reported.front();
    EXPECT_FALSE(s.Running);  // reported as "Exited"
    EXPECT_EQ(s.PID, static_cast<uint64_t>(p.pid));
    EXPECT_EQ(s.ExitTime, p.exit * 10);
    EXPECT_EQ(s.CreateTime, p.start * 10);
    EXPECT_EQ(s.UserTime, 1500u);
    EXPECT_EQ(s.KernelTime, 700u);
    EXPECT_EQ(s.WorkingSet, 10u * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)));
    EXPECT_EQ(s.PageFaultCount, 3u);
    EXPECT_EQ(s.MinorFaults, 44u);
    EXPECT_EQ(s.Name, "worker");
    EXPECT_EQ(s.LibVer, 112u);
    ASSERT_EQ(s.threads.size(), 1u);
    EXPECT_EQ(s.threads.front().ExitTime, s.ExitTime / 10);
    EXPECT_EQ(s.threads.front().CreateTime, 777u);
    ASSERT_EQ(s.transactions.size(), 1u);
    EXPECT_FALSE(s.transactions.front().Open);
    EXPECT_EQ(s.transactions.front().TransRead, 100u);
    EXPECT_EQ(s.transactions.front().TransCloseTime, p.exit * 10);  // closed at the exit
}

TEST(ProcTree, ReapedWorkerIsReportedOnceAsExitedThenGone) {
    test_ipc::in_private_ipc([] {
        ExitedWorker w;
        if (!w.shm.ok()) return;
        w.worker.reap();

        ProcTree tree;
        tree.build();
        ASSERT_EQ(tree.size(), 1u);
        EXPECT_TRUE(tree.begin()->second.local);
        for (size_t off : {w.proc, w.thread, w.sockets}) EXPECT_EQ(w.shm.type_at(off), recwriter::T_EMPTY);
        size_t late = w.shm.add(recwriter::T_OTHER, std::vector<uint8_t>(16, 1), w.p);
        tree.build();  // a record filed into a local item leaves the segment at once
        EXPECT_EQ(w.shm.type_at(late), recwriter::T_EMPTY);
        EXPECT_EQ(tree.begin()->second.others.size(), 1u);

        expect_exit_report(collect(tree), w.p);
        EXPECT_TRUE(tree.empty());
        EXPECT_TRUE(collect(tree).empty());
        EXPECT_TRUE(tree.empty());
    });
}

TEST(ProcTree, ZombieWorkerKeepsTheExitTimeOfItsRecord) {
    test_ipc::in_private_ipc([] {
        ExitedWorker w;
        if (!w.shm.ok()) return;
        ASSERT_TRUE(w.worker.zombie_within(std::chrono::seconds(5)));

        ProcTree tree;
        tree.build();
        ASSERT_EQ(tree.size(), 1u);
        EXPECT_FALSE(tree.begin()->second.local);  // /proc still lists the pid
        EXPECT_EQ(w.shm.type_at(w.proc), recwriter::T_PROC);
        expect_exit_report(collect(tree), w.p);
        EXPECT_EQ(w.shm.type_at(w.proc), recwriter::T_EMPTY);
        EXPECT_TRUE(tree.empty());
    });
}

TEST(ProcTree, ShortLivedRuleUnderQNPAggregation) {
    struct Case {
        const char* name;
        int mode;
        uint64_t age_s;
        int64_t lifetime_s;  // -1: still running
        bool transaction;
        bool marked;
    };
    const Case cases[] = {
        {"running 10 s, default", 0, 10, -1, false, true},
        {"running 10 s, None", 1, 10, -1, false, false},
        {"running 100 s, default", 0, 100, -1, false, false},
        {"exited after exactly 80 s, default", 0, 200, 80, false, true},
        {"exited after 81 s, default", 0, 200, 81, false, false},
        {"exited after 10 s, WithoutSockets, one transaction", 2, 200, 10, true, false},
        {"exited after 10 s, WithoutSockets, no transaction", 2, 200, 10, false, true},
        {"exited after 10 s, None", 1, 200, 10, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_ipc::in_private_ipc([&] {
            Shm shm;
            if (!shm.ok()) return;
            settings(c.mode);
            Proc p;
            p.start = now_us() - c.age_s * kSecond;
            if (c.lifetime_s >= 0) p.exit = p.start + static_cast<uint64_t>(c.lifetime_s) * kSecond;
            shm.add_proc(p);
            if (c.transaction) shm.add_sockets(p, {client_slot(recwriter::S_CLOSED)});
            ProcTree tree;
            tree.build();
            ASSERT_EQ(tree.size(), 1u);
            ProcessSnapshot s;
            s.Running = true;
            tree.begin()->second.populate(s);
            EXPECT_EQ(s.ShortLived, c.marked);
            EXPECT_EQ(s.transactions.size(), c.transaction ? 1u : 0u);
            EXPECT_EQ(s.Running, c.lifetime_s < 0);
            if (s.Running) {
                EXPECT_EQ(s.UserTime + s.KernelTime, 0u);  // /proc gives them, later
            }
        });
    }
}

TEST(ProcTree, ThreadsOfARunningProcess) {
    for (const char* refused : {static_cast<const char*>(nullptr), "work"}) {
        SCOPED_TRACE(refused ? "refused by ThreadInfo" : "reported");
        test_ipc::in_private_ipc([&] {
            Shm shm;
            if (!shm.ok()) return;
            settings(1, nullptr, refused);
            Proc p;
            p.start = agent_utils::qn_os_get_proc_starttime(p.pid, nullptr);
            shm.add_proc(p);
            size_t live = shm.add_thread(p, static_cast<uint32_t>(gettid()));
            size_t gone = shm.add_thread(p, kGoneTid);
            ProcTree tree;
            std::list<ProcessSnapshot> reported = collect(tree);
            ASSERT_EQ(reported.size(), 1u);
            const ProcessSnapshot& s = reported.front();
            EXPECT_TRUE(s.Running);
            EXPECT_EQ(s.ExitTime, 0u);
            ASSERT_EQ(s.threads.size(), refused ? 0u : 2u);
            for (const ThreadSnapshot& t : s.threads) {
                EXPECT_EQ(t.CreateTime, 777u);
                if (t.TID == kGoneTid) {
                    EXPECT_NE(t.ExitTime, 0u);
                } else {
                    EXPECT_EQ(t.ExitTime, 0u);
                    EXPECT_GT(t.StackSize, 0u);
                }
            }
            EXPECT_EQ(shm.type_at(live), recwriter::T_THREAD);
            EXPECT_EQ(shm.type_at(gone), recwriter::T_EMPTY);  // an ended thread leaves either way
            EXPECT_EQ(tree.begin()->second.threads.size(), 1u);
        });
    }
}

// The test process itself, running, with one SOCKETS record of the given slots.
struct RunningWithSockets {
    Shm shm;
    Proc p;
    size_t sockets = 0;
    ProcTree tree;
    explicit RunningWithSockets(const std::vector<SocketSlot>& slots, const char* socket_refused = nullptr) {
        if (!shm.ok()) return;
        settings(1, socket_refused);
        p.start = agent_utils::qn_os_get_proc_starttime(p.pid, nullptr);
        shm.add_proc(p);
        sockets = shm.add_sockets(p, slots);
    }
    // The transactions of the one process a collect tick reports.
    std::list<TransactionSnapshot> collect_transactions() {
        std::list<ProcessSnapshot> reported = collect(tree);
        EXPECT_EQ(reported.size(), 1u);
        return reported.empty() ? std::list<TransactionSnapshot>{} : reported.front().transactions;
    }
    SocketSlot slot() const { return shm.slot(sockets, 0); }
};

TEST(ProcTreeSockets, OpenClientSocketGivesDeltasAndTheSlotIsResetWithFamilyBits) {
    test_ipc::in_private_ipc([] {
        RunningWithSockets r({client_slot(recwriter::S_OPEN)});
        if (!r.shm.ok()) return;
        std::list<TransactionSnapshot> t = r.collect_transactions();
        ASSERT_EQ(t.size(), 1u);
        EXPECT_EQ(t.front().TransRead, 100u);
        EXPECT_EQ(t.front().TransSent, 50u);
        EXPECT_TRUE(t.front().Open);
        EXPECT_EQ(t.front().PeerIP, "192.0.2.1");
        EXPECT_EQ(r.slot().rd, 0u);
        EXPECT_EQ(r.slot().wr, 0u);
        EXPECT_EQ((r.slot().flags >> 23) & 7, 1u);
        EXPECT_EQ((r.slot().flags >> 20) & 7, 1u);
        EXPECT_EQ(r.shm.writer(r.sockets), recwriter::WRITER_FREE);  // given back

        t = r.collect_transactions();
        ASSERT_EQ(t.size(), 1u);
        EXPECT_EQ(t.front().TransRead, 0u);
        EXPECT_EQ(r.shm.type_at(r.sockets), recwriter::T_SOCKETS);
    });
}

TEST(ProcTreeSockets, FilteredSocketsAreConsumedWithoutReport) {
    SocketSlot loopback = client_slot(recwriter::S_OPEN);
    loopback.remote.addr = {127, 0, 0, 1};
    struct Case {
        const char* name;
        SocketSlot slot;
        const char* socket_refused;
    };
    const Case cases[] = {
        {"loopback peer", loopback, nullptr},
        {"process refused by SocketInfo", client_slot(recwriter::S_OPEN), "work"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_ipc::in_private_ipc([&] {
            RunningWithSockets r({c.slot}, c.socket_refused);
            if (!r.shm.ok()) return;
            EXPECT_TRUE(r.collect_transactions().empty());
            EXPECT_EQ(r.slot().rd, 0u);
        });
    }
}

TEST(ProcTreeSockets, ClosedSlotIsReportedOnceAndItsRecordFreed) {
    test_ipc::in_private_ipc([] {
        RunningWithSockets r({client_slot(recwriter::S_CLOSED)});
        if (!r.shm.ok()) return;
        std::list<TransactionSnapshot> t = r.collect_transactions();
        ASSERT_EQ(t.size(), 1u);
        EXPECT_FALSE(t.front().Open);
        EXPECT_EQ(r.shm.type_at(r.sockets), recwriter::T_EMPTY);
        EXPECT_TRUE(r.tree.begin()->second.sockets.empty());
        EXPECT_TRUE(r.collect_transactions().empty());
    });
}

TEST(ProcTreeSockets, WriterWordHeldByTheLibraryLeavesTheSlotUntouched) {
    test_ipc::in_private_ipc([] {
        RunningWithSockets r({client_slot(recwriter::S_OPEN)});
        if (!r.shm.ok()) return;
        ASSERT_TRUE(recwriter::take_writer(r.shm.seg(), r.sockets, 0x12345678u));
        EXPECT_TRUE(r.collect_transactions().empty());
        EXPECT_EQ(r.slot().rd, 100u);
        EXPECT_EQ(r.slot().flags, client_slot(recwriter::S_OPEN).flags);
        EXPECT_EQ(r.shm.writer(r.sockets), 0x12345678u);

        recwriter::release_writer(r.shm.seg(), r.sockets);
        std::list<TransactionSnapshot> t = r.collect_transactions();
        ASSERT_EQ(t.size(), 1u);
        EXPECT_EQ(t.front().TransRead, 100u);
    });
}

TEST(ProcTreeSockets, Ipv6IsFamily26) {
    SocketSlot s = client_slot(recwriter::S_OPEN);
    s.remote = {26, 443, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9}, ""};
    test_ipc::in_private_ipc([&] {
        RunningWithSockets r({s});
        if (!r.shm.ok()) return;
        std::list<TransactionSnapshot> t = r.collect_transactions();
        ASSERT_EQ(t.size(), 1u);
        EXPECT_EQ(t.front().PeerIP, "2001:db8::9");
        EXPECT_EQ((r.slot().flags >> 20) & 7, 2u);
    });
}

}  // namespace
