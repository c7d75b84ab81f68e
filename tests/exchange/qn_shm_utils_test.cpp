// Segment attach/create, refusal of hostile segments, feature bits and rings,
// and the clock helpers. Segment tests run in a private IPC namespace.
#include "exchange/qn_shm_utils.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <cstring>
#include <vector>

#include "exchange/qn_details.h"
#include "exchange/qn_shm_utils_common.h"
#include "exchange/qn_tlv.h"
#include "ipc_namespace.h"
#include "recwriter.h"

namespace {

using test_ipc::in_private_ipc;

bool segment_exists(char id) {
    recwriter::Segment s;
    bool ok = recwriter::open_segment(id, 0, false, &s);
    recwriter::detach(&s);
    return ok;
}

uint64_t word0(const recwriter::Segment& x) { return recwriter::rd64(x.base + 0x08); }

TEST(ShmInit, AttachOnlyCreatesNothingThenCreateLaysOutTheChain) {
    in_private_ipc([] {
        EXPECT_FALSE(qn_shm_init(0));
        EXPECT_FALSE(segment_exists('X'));
        EXPECT_EQ(qn_lastAgentShmHarvestTimeAddr(), nullptr);
        EXPECT_FALSE(qn_setFeatureBit(FEATURE_FILE_DETAIL, 1));

        ASSERT_TRUE(qn_shm_init(1));
        EXPECT_TRUE(qn_shm_init(1));  // a second call keeps the first segment
        recwriter::Segment x;
        ASSERT_TRUE(recwriter::open_segment('X', 0, false, &x));
        EXPECT_EQ(x.size, 0xA00000u);
        EXPECT_EQ(recwriter::rd64(x.base), 2u);
        EXPECT_EQ(recwriter::rd64(x.base + 0x1008), 0x9FFFC8u);
        EXPECT_EQ(recwriter::rd64(x.base + 0x1010), 0xDEADBEEFDEADBEEFull);
        auto chain = recwriter::list_chain(x);
        ASSERT_EQ(chain.size(), 2u);
        EXPECT_EQ(chain[0].off, 0x1018u);
        EXPECT_EQ(chain[0].type, recwriter::T_EMPTY);
        EXPECT_EQ(chain[0].len, 0x9FEF78u);
        EXPECT_EQ(chain[1].off, 0x9FFFC8u);
        EXPECT_EQ(chain[1].type, recwriter::T_LOOPTOP);
        EXPECT_EQ(chain[1].len, 0u);
        for (size_t off = 0x08; off < 0x1008; ++off) ASSERT_EQ(x.base[off], 0) << off;
        EXPECT_EQ(static_cast<uint8_t*>(qn_lastAgentShmHarvestTimeAddr()), reinterpret_cast<uint8_t*>(tlvSegmentBase) + 0x28);
        recwriter::detach(&x);
    });
}

TEST(ShmInit, SegmentOfAnEarlierRunIsAttachedUnchanged) {
    in_private_ipc([] {
        recwriter::Segment x;
        ASSERT_TRUE(recwriter::open_segment('X', recwriter::X_SIZE, true, &x));
        recwriter::Record proc;
        proc.type = recwriter::T_PROC;
        proc.pid = 4242;
        proc.payload = recwriter::proc_payload(4242, 1, 7, "worker", "worker -x", 0, 0, 112);
        recwriter::build_chain(x, {proc});
        recwriter::wr64(x.base + 0x08, (1u << 5) | (1u << 8));
        std::vector<uint8_t> before(x.base, x.base + x.size);

        ASSERT_TRUE(qn_shm_init(0));
        EXPECT_EQ(std::memcmp(before.data(), x.base, x.size), 0);
        _qn_tlv_type_struct* r = qn_tlv_next(nullptr);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(qn_tlv_type_of(r), TLV_PROC);
        EXPECT_EQ(qn_field_text(qn_tlv_payload(r), TrackProcess::name), "worker");
        EXPECT_TRUE(qn_testFeatureBit(FEATURE_SQL_LOG));
        recwriter::detach(&x);
    });
}

std::string run_recwriter(const std::string& args) {
    std::string out;
    FILE* p = popen((std::string(VARNIK_BINARY_DIR) + "/tools/recwriter/recwriter " + args).c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// A segment made and filled by another process, as the library does it.
TEST(ShmInit, SegmentOfTheLibraryProcessIsAttachedAndWalked) {
    in_private_ipc([] {
        EXPECT_EQ(run_recwriter("create"), "created\n");
        EXPECT_NE(run_recwriter("proc 321 daemon").find("\"pid\":321"), std::string::npos);
        EXPECT_NE(run_recwriter("sockets 321"), "0\n");
        ASSERT_TRUE(qn_shm_init(0));
        ASSERT_TRUE(qn_control_set_enabled(FEATURE_URL_LOG, 1));
        EXPECT_EQ(system((std::string(VARNIK_BINARY_DIR) + "/tools/recwriter/recwriter ring U hello").c_str()), 0);

        std::vector<uint64_t> types;
        for (_qn_tlv_type_struct* r = qn_tlv_next(nullptr); r; r = qn_tlv_next(r)) types.push_back(qn_tlv_type_of(r));
        EXPECT_EQ(types, (std::vector<uint64_t>{TLV_PROC, TLV_THREAD, TLV_SOCKETS, TLV_EMPTY, TLV_LOOPTOP}));
        std::string json = run_recwriter("inspect --json");
        EXPECT_NE(json.find("\"kind\":2,\"control\":[128,"), std::string::npos) << json;
        EXPECT_NE(json.find("\"head\":54"), std::string::npos) << json;  // 48-byte header + "hello\0"
    });
}

struct HostileSegment {
    const char* name;
    size_t size;
    uint64_t kind;
    uid_t creator;
};
constexpr HostileSegment kHostileSegments[] = {
    {"undersized", 0x100000, 2, 0},
    {"wrong kind", recwriter::X_SIZE, 3, 0},
    {"no kind yet", recwriter::X_SIZE, 0, 0},
    {"foreign creator", recwriter::X_SIZE, 2, 65534},
};

// Makes segment 'X' as the case says, by a child of another uid for a foreign one.
void make_hostile_x(const HostileSegment& c) {
    if (c.creator) {
        pid_t pid = fork();
        if (pid == 0) {
            recwriter::Segment s;
            _exit(setuid(c.creator) == 0 && recwriter::create_raw('X', c.size, c.kind, &s) ? 0 : 1);
        }
        int st = 0;
        waitpid(pid, &st, 0);
        ASSERT_EQ(st, 0);
    } else {
        recwriter::Segment s;
        ASSERT_TRUE(recwriter::create_raw('X', c.size, c.kind, &s));
        recwriter::detach(&s);
    }
}

struct shmid_ds x_state() {
    struct shmid_ds ds {};
    shmctl(shmget(static_cast<key_t>(QN_SHM_KEY_BASE | 'X'), 0, 0), IPC_STAT, &ds);
    return ds;
}

// A hostile segment that a process holds attached is refused by the
// attach-only and the creating call alike, and the reason is kept.
TEST(ShmInit, RefusesAnAttachedUndersizedForeignOrWrongKindSegment) {
    for (const HostileSegment& c : kHostileSegments) {
        SCOPED_TRACE(c.name);
        in_private_ipc([&c] {
            make_hostile_x(c);
            void* held = shmat(shmget(static_cast<key_t>(QN_SHM_KEY_BASE | 'X'), 0, 0), nullptr, SHM_RDONLY);
            ASSERT_NE(held, reinterpret_cast<void*>(-1));
            void* out = reinterpret_cast<void*>(1);
            EXPECT_EQ(qn_shm_open_size('X', 1, &out, QN_SHM_TLV_SIZE), 0);
            EXPECT_EQ(out, nullptr);
            EXPECT_NE(std::string(qn_shm_last_failure()).find("shared memory 'X'"), std::string::npos);
            EXPECT_FALSE(qn_shm_init(0));
            EXPECT_FALSE(qn_shm_init(1));
            EXPECT_EQ(qn_tlv_segment_get(), nullptr);
            EXPECT_EQ(x_state().shm_perm.cuid, c.creator);
            shmdt(held);
        });
    }
}

// One that no process has attached is refused by the attach-only call; a
// root agent's creating call removes it and makes its own.
TEST(ShmInit, RootReplacesAHostileSegmentThatNobodyAttached) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    for (const HostileSegment& c : kHostileSegments) {
        SCOPED_TRACE(c.name);
        in_private_ipc([&c] {
            make_hostile_x(c);
            EXPECT_FALSE(qn_shm_init(0));
            EXPECT_NE(std::string(qn_shm_last_failure()), "");
            ASSERT_TRUE(qn_shm_init(1));
            EXPECT_STREQ(qn_shm_last_failure(), "");
            const struct shmid_ds ds = x_state();
            EXPECT_EQ(ds.shm_perm.cuid, 0u);
            EXPECT_GE(ds.shm_segsz, QN_SHM_TLV_SIZE);
            EXPECT_EQ(qn_be::get64(qn_tlv_segment_get()), QN_SHM_KIND_TLV);
        });
    }
}

TEST(ShmOpen, ResultsForCreateAttachAndMissingOutput) {
    in_private_ipc([] {
        void* a = nullptr;
        void* b = nullptr;
        EXPECT_EQ(qn_shm_open_size('Q', 0, &a, 4096), 0);
        EXPECT_EQ(qn_shm_open_size('Q', 1, nullptr, 4096), 0);
        EXPECT_EQ(qn_shm_open_size('Q', 1, &a, 4096), 2);
        EXPECT_EQ(qn_be::get64(a), 1u);
        EXPECT_EQ(qn_shm_get_addr_size('Q', 0, 4096, &b), 1);
        EXPECT_NE(b, nullptr);
        EXPECT_EQ(qn_shm_open_size(0, 1, &a, 4096), 2);  // id 0 stands for 'R'
        EXPECT_TRUE(segment_exists('R'));
        recwriter::remove_segment('Q');
    });
}

TEST(FeatureBits, DetailFeatureCreatesItsRingOnceAndOffOnlyClears) {
    in_private_ipc([] {
        ASSERT_TRUE(qn_shm_init(1));
        recwriter::Segment x;
        ASSERT_TRUE(recwriter::open_segment('X', 0, false, &x));

        EXPECT_TRUE(qn_control_set_enabled(FEATURE_FILE_DETAIL, 1));
        EXPECT_EQ(word0(x), 1u << 6);
        recwriter::Segment s;
        ASSERT_TRUE(recwriter::open_segment('S', 0, false, &s));
        EXPECT_EQ(s.size, 0x200000u);
        EXPECT_EQ(recwriter::rd64(s.base), 3u);
        EXPECT_EQ(recwriter::rd64(s.base + 0x10), 0u);
        EXPECT_EQ(recwriter::rd64(s.base + 0x18), 0u);
        EXPECT_EQ(recwriter::rd64(s.base + 0x20), 0u);
        EXPECT_EQ(recwriter::rd64(s.base + 0x28), 0x1FFFA0u);

        ASSERT_TRUE(recwriter::ring_text(s, 2, 77, "GET /"));
        uint64_t head = recwriter::rd64(s.base + 0x10);
        EXPECT_TRUE(qn_control_set_enabled(FEATURE_SOCK_DETAIL, 1));
        EXPECT_EQ(recwriter::rd64(s.base + 0x10), head);
        EXPECT_EQ(word0(x), (1u << 6) | (1u << 5));

        EXPECT_FALSE(qn_control_set_enabled(FEATURE_URL_LOG, 0));
        EXPECT_FALSE(segment_exists('U'));
        EXPECT_FALSE(qn_control_is_enabled(FEATURE_URL_LOG));

        EXPECT_TRUE(qn_control_set_enabled(FEATURE_FILE_DETAIL, 0));  // ring 'S' is attached
        EXPECT_EQ(word0(x), 1u << 5);
        EXPECT_TRUE(segment_exists('S'));

        for (int f : {int{FEATURE_UNKNOWN}, int{FEATURE_MAX}, -1}) {
            EXPECT_FALSE(qn_control_set_enabled(f, 1)) << f;
            EXPECT_FALSE(qn_control_is_enabled(f)) << f;
        }
        EXPECT_EQ(word0(x), 1u << 5);
        EXPECT_TRUE(qn_setFeatureBit(200, 1));  // word 3, bit 8
        EXPECT_EQ(recwriter::rd64(x.base + 0x20), 1u << 8);
        EXPECT_FALSE(qn_setFeatureBit(256, 1));
        EXPECT_TRUE(qn_control_set_enabled(FEATURE_TSC_NO_GOOD, 1));
        EXPECT_TRUE(qn_shm_flag_tsc_no_good());
        EXPECT_FALSE(qn_shm_flag_svc_verbose());
        recwriter::detach(&s);
        recwriter::detach(&x);
    });
}

TEST(FeatureBits, BitLeftByAnEarlierRunAttachesItsRingWhenTested) {
    in_private_ipc([] {
        recwriter::Segment x;
        ASSERT_TRUE(recwriter::open_segment('X', recwriter::X_SIZE, true, &x));
        recwriter::build_chain(x, {});
        recwriter::wr64(x.base + 0x08, 1u << 5);
        ASSERT_TRUE(qn_shm_init(0));
        EXPECT_EQ(qn_detailSeg[DETAIL_SOCKFILE].load(), nullptr);
        EXPECT_TRUE(qn_control_is_enabled(FEATURE_SOCK_DETAIL));
        EXPECT_NE(qn_detailSeg[DETAIL_SOCKFILE].load(), nullptr);
        EXPECT_TRUE(segment_exists('S'));
        recwriter::detach(&x);
    });
}

TEST(FeatureBits, SettingsReadCreatesOnlyTheRingsOfFeaturesThatAreOn) {
    in_private_ipc([] {
        ASSERT_TRUE(qn_shm_init(1));
        recwriter::Segment x;
        ASSERT_TRUE(recwriter::open_segment('X', 0, false, &x));
        recwriter::wr64(x.base + 0x08, 1u << 3);  // FileIgnore left over
        qn_control_apply_settings(/*socket*/ false, /*file*/ false, /*url*/ false, /*sql*/ true);
        EXPECT_EQ(word0(x), 1u << 8);
        EXPECT_TRUE(segment_exists('T'));
        EXPECT_FALSE(segment_exists('S'));
        EXPECT_FALSE(segment_exists('U'));

        qn_control_apply_settings(true, false, true, false);
        EXPECT_EQ(word0(x), (1u << 5) | (1u << 7));
        EXPECT_TRUE(segment_exists('S'));
        EXPECT_TRUE(segment_exists('U'));

        qn_control_apply_debug_level(3);
        EXPECT_EQ(word0(x), (1u << 5) | (1u << 7) | 0x6u);
        qn_control_apply_debug_level(2);
        EXPECT_EQ(word0(x) & 0x6u, 0x4u);
        recwriter::detach(&x);
    });
}

TEST(Clock, TicksPerRate) {
    EXPECT_EQ(qn_ticks_for_rate(100), 10000u);
    EXPECT_EQ(qn_ticks_for_rate(1000), 1000u);
    EXPECT_EQ(qn_ticks_for_rate(250), 100u);
    EXPECT_EQ(qn_get_ticks(), qn_ticks_for_rate(sysconf(_SC_CLK_TCK)));
}

TEST(Clock, MicrosecondsSince1601ToTimeval) {
    struct Case {
        uint64_t value;
        int result;
        time_t sec;
        suseconds_t usec;
    };
    constexpr Case cases[] = {
        {11644473599999999ull, 0, -7, 999999},
        {11644473600000000ull, 1, 0, 0},
        {11644473601000001ull, 1, 1, 1},
        {0, 0, -7, -7},
    };
    for (const Case& c : cases) {
        struct timeval tv {-7, -7};
        EXPECT_EQ(qn_msecs_to_timeval(c.value, &tv), c.result) << c.value;
        EXPECT_EQ(tv.tv_sec, c.sec) << c.value;
        EXPECT_EQ(tv.tv_usec, c.usec) << c.value;
    }
    EXPECT_EQ(qn_msecs_to_timeval(11644473601000001ull, nullptr), 0);
}

TEST(Clock, CurrentTimeAndThreadId) {
    uint64_t now = 0;
    ASSERT_TRUE(qn_current_time(&now));
    struct timeval tv {};
    ASSERT_TRUE(qn_msecs_to_timeval(now, &tv));
    EXPECT_LE(std::llabs(static_cast<long long>(tv.tv_sec - time(nullptr))), 2);
    EXPECT_EQ(qn_get_tid(), static_cast<int>(syscall(SYS_gettid)));
    EXPECT_EQ(qn_refresh_tid(), qn_get_tid());
}

}  // namespace
