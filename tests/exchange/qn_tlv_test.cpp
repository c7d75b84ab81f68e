// The record chain: layout, walk over damaged and hostile records, delete,
// compaction, payload accessors, and compaction racing the record writer.
#include "exchange/qn_tlv.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "exchange/qn_shm_utils.h"
#include "exchange/qn_shm_utils_common.h"
#include "foundation/qn_logging.h"
#include "ipc_namespace.h"
#include "recwriter.h"
#include "support/console_capture.h"

namespace {

constexpr size_t SMALL = 0x4000;

// A segment image in ordinary memory, written by the record writer.
struct Image {
    explicit Image(size_t size) : mem(size, 0) { seg = {mem.data(), size, true}; recwriter::wr64(mem.data(), 2); }
    std::vector<uint8_t> mem;
    recwriter::Segment seg;
    qn_tlv_chain chain() { return qn_tlv_chain_open(mem.data(), mem.size()); }
    _qn_tlv_type_struct* at(size_t off) { return reinterpret_cast<_qn_tlv_type_struct*>(mem.data() + off); }
};

recwriter::Record rec(uint64_t type, size_t len, uint32_t pid = 0) {
    recwriter::Record r;
    r.type = type;
    r.payload.assign(len, 0xAB);
    r.pid = pid;
    r.live = type != recwriter::T_EMPTY;
    return r;
}

std::vector<uint64_t> walk_types(const qn_tlv_chain& c) {
    std::vector<uint64_t> types;
    for (_qn_tlv_type_struct* r = qn_tlv_next_in(c, nullptr); r; r = qn_tlv_next_in(c, r)) {
        types.push_back(qn_tlv_type_of(r));
        if (types.size() > c.size / QN_TLV_OVERHEAD) break;  // a walk that never ends
    }
    return types;
}

TEST(TlvChain, FreshLayoutHoldsOneEmptyAndTheClosingRecord) {
    Image img(QN_SHM_TLV_SIZE);
    qn_tlv_chain c = qn_tlv_chain_layout(img.mem.data(), img.mem.size());
    EXPECT_EQ(c.last, 0x9FFFC8u);
    auto chain = recwriter::list_chain(img.seg);
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[0].off, 0x1018u);
    EXPECT_EQ(chain[0].len, 0x9FEF78u);
    EXPECT_EQ(chain[0].type, recwriter::T_EMPTY);
    EXPECT_EQ(chain[1].off, 0x9FFFC8u);
    EXPECT_EQ(chain[1].type, recwriter::T_LOOPTOP);
    EXPECT_EQ(recwriter::rd64(img.mem.data() + 0x9FFFF8), recwriter::END_MAGIC);
    EXPECT_EQ(walk_types(c), (std::vector<uint64_t>{TLV_EMPTY, TLV_LOOPTOP}));
    EXPECT_EQ(recwriter::rd64(img.mem.data() + 0x1008), 0x9FFFC8u);
}

// What a walk sees of a chain PROC, THREAD, PROC after one kind of damage.
TEST(TlvChain, WalkOverDamagedAndHostileRecords) {
    using Damage = std::function<void(Image&, const std::vector<size_t>&)>;
    struct Case {
        const char* name;
        Damage damage;
        std::vector<uint64_t> seen;
    };
    const std::vector<uint64_t> all{TLV_PROC, TLV_THREAD, TLV_PROC, TLV_EMPTY, TLV_LOOPTOP};
    auto set64 = [](Image& im, size_t off, uint64_t v) { recwriter::wr64(im.mem.data() + off, v); };
    const Case cases[] = {
        {"intact", [](Image&, const std::vector<size_t>&) {}, all},
        {"bad start marker", [&](Image& im, auto& o) { set64(im, o[1], 0); }, {TLV_PROC}},
        {"bad end marker", [&](Image& im, auto& o) { set64(im, o[1] + 48 + 0x28, 1); }, {TLV_PROC}},
        {"END ends the walk", [&](Image& im, auto& o) { set64(im, o[1] + 8, TLV_END); }, {TLV_PROC, TLV_END}},
        {"type 99 is walked over", [&](Image& im, auto& o) { set64(im, o[1] + 8, 99); },
         {TLV_PROC, 99, TLV_PROC, TLV_EMPTY, TLV_LOOPTOP}},
        {"length past the segment", [&](Image& im, auto& o) { set64(im, o[1] + 16, SMALL); }, {TLV_PROC}},
        {"length that wraps to itself", [&](Image& im, auto& o) { set64(im, o[1] + 16, ~uint64_t{0} - 55); },
         {TLV_PROC}},
        {"length giving an unaligned next record",
         [&](Image& im, auto& o) {
             set64(im, o[1] + 16, 0x25);
             set64(im, o[1] + 48 + 0x25, recwriter::END_MAGIC);
         },
         {TLV_PROC, TLV_THREAD}},
        {"closing offset outside the segment", [&](Image& im, auto&) { set64(im, 0x1008, ~uint64_t{0} - 7); }, all},
        {"closing offset unaligned", [&](Image& im, auto&) { set64(im, 0x1008, 0x2001); }, all},
        {"closing offset at the first record", [&](Image& im, auto&) { set64(im, 0x1008, 0x1018); }, {TLV_PROC}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Image img(SMALL);
        auto offs = recwriter::build_chain(img.seg, {rec(TLV_PROC, 0x20, 1), rec(TLV_THREAD, 0x28, 1), rec(TLV_PROC, 0x20, 2)});
        c.damage(img, offs);
        qn_tlv_chain chain = img.chain();
        qn_init_logging(true);
        varnik_test::ConsoleCapture console;
        EXPECT_EQ(walk_types(chain), c.seen);
        const std::string logged = console.text();
        qn_init_logging(false);
        EXPECT_EQ(logged, "") << "a broken record ends the walk silently";
        EXPECT_LE(chain.last, SMALL - QN_TLV_OVERHEAD);
    }
}

TEST(TlvChain, ValidChecksBoundsMarkersAndAlignment) {
    Image img(SMALL);
    auto offs = recwriter::build_chain(img.seg, {rec(TLV_PROC, 0x20, 1)});
    qn_tlv_chain c = img.chain();
    EXPECT_TRUE(qn_tlv_valid_in(c, img.at(offs[0])));
    EXPECT_FALSE(qn_tlv_valid_in(c, img.at(offs[0] + 4)));
    EXPECT_FALSE(qn_tlv_valid_in(c, img.at(0x1010)));
    EXPECT_FALSE(qn_tlv_valid_in(c, nullptr));
    uint8_t outside[64] = {};
    EXPECT_FALSE(qn_tlv_valid_in(c, reinterpret_cast<_qn_tlv_type_struct*>(outside)));
    EXPECT_EQ(qn_tlv_next_in(c, reinterpret_cast<_qn_tlv_type_struct*>(outside)), nullptr);
}

TEST(TlvChain, DeleteFreesRecordsButNotTheChainsOwn) {
    Image img(SMALL);
    auto offs = recwriter::build_chain(img.seg, {rec(TLV_PROC, 0x20, 31), rec(TLV_END, 0)});
    qn_tlv_chain c = img.chain();
    std::vector<uint8_t> payload_before(img.mem.begin() + offs[0] + 48, img.mem.begin() + offs[0] + 48 + 0x20);

    qn_tlv_delete_in(c, img.at(offs[0]));
    EXPECT_EQ(qn_tlv_type_of(img.at(offs[0])), TLV_EMPTY);
    EXPECT_EQ(qn_tlv_word_of(img.at(offs[0])) & QN_TLV_LIVE, 0u);
    EXPECT_EQ(qn_tlv_pid_of(img.at(offs[0])), 31u);
    EXPECT_TRUE(qn_tlv_valid_in(c, img.at(offs[0])));
    EXPECT_TRUE(std::equal(payload_before.begin(), payload_before.end(), img.mem.begin() + offs[0] + 48));

    std::vector<uint8_t> before = img.mem;
    qn_tlv_delete_in(c, img.at(offs[1]));       // END
    qn_tlv_delete_in(c, img.at(c.last));        // LOOPTOP
    qn_tlv_delete_in(c, img.at(SMALL - 8));     // too near the end for a header
    qn_tlv_delete_in(c, img.at(offs[0] + 4));   // unaligned
    EXPECT_EQ(img.mem, before);
}

TEST(TlvChain, LocalCopyKeepsHeaderAndPayloadAndIsFreedByDelete) {
    Image img(SMALL);
    auto offs = recwriter::build_chain(img.seg, {rec(TLV_THREAD, 0x28, 9)});
    qn_tlv_chain c = img.chain();
    ASSERT_EQ(qn_tlv_next_in(c, nullptr), img.at(offs[0]));
    // The process-wide chain is not attached here, so copy through the image's chain.
    qn_payload pl = qn_tlv_payload_in(c, img.at(offs[0]));
    ASSERT_EQ(pl.len, 0x28u);
    EXPECT_EQ(pl.p, img.mem.data() + offs[0] + 48);
    EXPECT_EQ(qn_tlv_payload_in(c, img.at(offs[0] + 8)).p, nullptr);

    _qn_tlv_type_struct* copy = qn_tlv_local_copy_in(c, img.at(offs[0]));
    ASSERT_NE(copy, nullptr);
    recwriter::wr64(img.mem.data() + offs[0] + 16, 0x100000);  // the shared record changes afterwards
    qn_payload cp = qn_tlv_payload_in(c, copy);
    EXPECT_EQ(cp.len, 0x28u);
    EXPECT_EQ(qn_tlv_pid_of(copy), 9u);
    EXPECT_TRUE(std::equal(cp.p, cp.p + cp.len, pl.p));
    EXPECT_FALSE(qn_tlv_valid_in(c, copy));
    qn_tlv_delete_in(c, copy);  // released; the leak checker sees it
}

TEST(TlvDefrag, AdjacentFreeRecordsBecomeOne) {
    Image img(SMALL);
    auto offs = recwriter::build_chain(img.seg, {rec(TLV_EMPTY, 0x10), rec(TLV_EMPTY, 0x18), rec(TLV_EMPTY, 0x20),
                                                 rec(TLV_PROC, 0x20), rec(TLV_DELETE, 0x8), rec(TLV_EMPTY, 0x8)});
    size_t tail = offs.back() + 56 + 8;  // the writer's EMPTY rest before LOOPTOP
    qn_tlv_chain c = img.chain();
    ASSERT_TRUE(qn_tlv_defrag_in(c));
    auto chain = recwriter::list_chain(img.seg);
    ASSERT_EQ(chain.size(), 5u);
    EXPECT_EQ(chain[0].off, offs[0]);
    EXPECT_EQ(chain[0].type, recwriter::T_EMPTY);
    EXPECT_EQ(chain[0].len, 0x10u + 0x18 + 0x20 + 112);
    EXPECT_EQ(recwriter::rd64(img.mem.data() + offs[1]), 0u);
    EXPECT_EQ(recwriter::rd64(img.mem.data() + offs[2]), 0u);
    EXPECT_EQ(chain[1].type, recwriter::T_PROC);
    EXPECT_EQ(chain[2].type, recwriter::T_DELETE);  // met at the start: left alone, breaks the run
    EXPECT_EQ(chain[3].off, offs[5]);
    EXPECT_EQ(chain[3].len, 8u + 56 + (c.last - tail - 56));
    EXPECT_EQ(chain[4].type, recwriter::T_LOOPTOP);
    EXPECT_NE(recwriter::rd64(img.mem.data() + 0x30), 0u);
}

TEST(TlvDefrag, FreeRecordsAroundALiveOneAreStampedNotMerged) {
    Image img(SMALL);
    recwriter::build_chain(img.seg, {rec(TLV_EMPTY, 0x10), rec(TLV_PROC, 0x20), rec(TLV_EMPTY, 0x10), rec(TLV_PROC, 8)});
    std::vector<uint8_t> before = img.mem;
    uint64_t t0 = 0;
    qn_current_time(&t0);
    EXPECT_TRUE(qn_tlv_defrag_in(img.chain()));
    EXPECT_GE(recwriter::rd64(img.mem.data() + 0x30), t0);
    recwriter::wr64(img.mem.data() + 0x30, 0);
    EXPECT_EQ(img.mem, before);
}

TEST(TlvDefrag, ChainWithoutFreeRecordsIsLeftAlone) {
    Image img(SMALL);
    size_t fill = SMALL - 56 - 0x1018 - 56;  // one PROC record up to the closing record
    recwriter::build_chain(img.seg, {rec(TLV_PROC, fill)});
    std::vector<uint8_t> before = img.mem;
    EXPECT_FALSE(qn_tlv_defrag_in(img.chain()));
    EXPECT_EQ(img.mem, before);
}

TEST(TlvPayload, ProcessThreadSocketAndFileAccessors) {
    Image img(0x40000);
    auto proc = recwriter::proc_payload(-5, 1, 123456789, std::string(300, 'n'), "a.out -v", 1000, 3ull << 49, 112);
    recwriter::Record p = rec(TLV_PROC, 0);
    p.payload = proc;
    recwriter::Record s = rec(TLV_SOCKETS, 0);
    s.payload = recwriter::sockets_payload();
    recwriter::Record f = rec(TLV_FNAMES, 0);
    f.payload = recwriter::fnames_payload(4, 40);
    recwriter::Record t = rec(TLV_THREAD, 0);
    t.payload = recwriter::thread_payload(77, 5, 999);
    auto offs = recwriter::build_chain(img.seg, {p, s, f, t});
    qn_tlv_chain c = img.chain();

    qn_payload pp = qn_tlv_payload_in(c, img.at(offs[0]));
    EXPECT_EQ(static_cast<int32_t>(qn_field_get(pp, TrackProcess::pid)), -5);
    EXPECT_EQ(qn_field_get(pp, TrackProcess::start), 123456789u);
    EXPECT_EQ(qn_field_text(pp, TrackProcess::name), std::string(263, 'n'));
    EXPECT_EQ(qn_field_text(pp, TrackProcess::cmdline), "a.out -v");
    EXPECT_EQ(qn_field_get(pp, TrackProcess::uid), 1000u);
    EXPECT_EQ(qn_get_libver(pp), 113);
    qn_field_put(pp, TrackProcess::flags, 0);
    EXPECT_EQ(qn_get_libver(pp), 112);
    EXPECT_EQ(qn_get_libver({}), 0);
    EXPECT_EQ(qn_adjust_uname(pp).p, pp.p + 0x158);
    EXPECT_EQ(qn_field_get(qn_sub(pp, 0, 0x10), TrackProcess::start), 0u);  // outside the view

    qn_payload sp = qn_tlv_payload_in(c, img.at(offs[1]));
    EXPECT_EQ(qn_field_get(sp, TrackSocketExtended_t::writer), QN_WRITER_FREE);
    EXPECT_TRUE(recwriter::take_writer(img.seg, offs[1], QN_WRITER_AGENT));
    EXPECT_EQ(qn_field_get(sp, TrackSocketExtended_t::writer), QN_WRITER_AGENT);
    recwriter::release_writer(img.seg, offs[1]);
    EXPECT_EQ(qn_field_get(qn_socket_slot(sp, 99), TrackSocketExtended_t::fd), 0xFFFFFFFFu);
    EXPECT_EQ(qn_socket_slot(sp, 100).p, nullptr);
    qn_payload local = qn_sub(qn_socket_slot(sp, 3), TrackSocketExtended_t::LOCAL, SockAddr::SIZE);
    ASSERT_NE(local.p, nullptr);
    qn_field_put(local, SockAddr::family, SockAddr::FAMILY_IPV4);
    EXPECT_EQ(recwriter::rd32(img.mem.data() + offs[1] + 48 + 0x10 + 3 * 256 + 0x20) >> 16, 2u);

    qn_payload fp = qn_tlv_payload_in(c, img.at(offs[2]));
    EXPECT_EQ(qn_field_get(qn_file_slot(fp, 3), TrackFilesExtended_t::id), ~uint64_t{0});
    EXPECT_EQ(qn_file_slot(fp, 4).p, nullptr);
    qn_field_put(fp, TrackFilesExtended_t::count, 1000);  // a hostile count stays inside the payload
    EXPECT_EQ(qn_file_slot(fp, 4).p, nullptr);

    qn_payload tp = qn_tlv_payload_in(c, img.at(offs[3]));
    EXPECT_EQ(qn_field_get(tp, Tracks::tid), 77u);
    EXPECT_EQ(qn_field_get(tp, Tracks::ctime), 999u);

    uint8_t key[0x18] = {};
    qn_be::put32(key + 8, 5);
    EXPECT_EQ(qn_tlv_traverse_type_in(c, nullptr, TLV_THREAD, nullptr, 1), img.at(offs[3]));
    EXPECT_EQ(qn_tlv_traverse_type_in(c, key, TLV_THREAD, nullptr, 1), nullptr);  // header pid is 0
    EXPECT_STREQ(qn_tlv_type_str(99), "UNKNOWN ");
    EXPECT_STREQ(qn_tlv_type_str(TLV_SOCKETS), "SOCKETS ");
}

// The writer allocates and the agent frees and compacts at the same time; in
// the end the chain is whole and every record the writer made is intact.
TEST(TlvDefrag, CompactionRacingTheRecordWriterKeepsTheChainWhole) {
    test_ipc::in_private_ipc([] {
        ASSERT_TRUE(qn_shm_init(1));
        recwriter::Segment x;
        ASSERT_TRUE(recwriter::open_segment('X', 0, false, &x));
        constexpr int N = 4000;
        std::atomic<bool> done{false};
        std::atomic<int> failed{0};
        std::thread writer([&] {
            for (int i = 1; i <= N; ++i) {
                auto pid = static_cast<uint32_t>(i);
                if (!recwriter::allocate(x, recwriter::T_PROC, recwriter::proc_payload(i, 1, i, "p", "p", 0, 0, 112), pid, 1, i))
                    failed++;
                if (!recwriter::allocate(x, recwriter::T_THREAD, recwriter::thread_payload(i, i, i), pid, 1, i))
                    failed++;
            }
            done = true;
        });
        int passes = 0, concurrent = 0;
        while (!done || passes < 2) {
            concurrent += done ? 0 : 1;
            for (_qn_tlv_type_struct* r = qn_tlv_next(nullptr); r; r = qn_tlv_next(r))
                if (qn_tlv_type_of(r) == TLV_THREAD && (qn_tlv_word_of(r) & QN_TLV_LIVE)) qn_tlv_delete(r);
            qn_tlv_defrag();
            passes += done ? 1 : 0;
        }
        writer.join();
        EXPECT_EQ(failed.load(), 0);
        EXPECT_GT(concurrent, 2) << "the compaction never ran while the writer allocated";

        auto chain = recwriter::list_chain(x);
        ASSERT_FALSE(chain.empty());
        EXPECT_EQ(chain.back().type, recwriter::T_LOOPTOP);
        EXPECT_EQ(chain.back().off, 0x9FFFC8u);
        std::vector<bool> seen(N + 1, false);
        uint64_t prev = recwriter::T_END;
        for (const auto& e : chain) {
            if (e.type == recwriter::T_PROC) {
                qn_payload pl = qn_tlv_payload(reinterpret_cast<_qn_tlv_type_struct*>(x.base + e.off));
                EXPECT_EQ(qn_field_get(pl, TrackProcess::pid), e.pid);
                ASSERT_LE(e.pid, static_cast<uint32_t>(N));
                EXPECT_FALSE(seen[e.pid]);
                seen[e.pid] = true;
            }
            EXPECT_NE(e.type, recwriter::T_DELETE);
            EXPECT_FALSE(e.type == recwriter::T_EMPTY && prev == recwriter::T_EMPTY) << "unmerged free records";
            EXPECT_NE(e.type, recwriter::T_THREAD);
            prev = e.type;
        }
        EXPECT_EQ(std::count(seen.begin() + 1, seen.end(), true), N);
        recwriter::detach(&x);
    });
}

}  // namespace
