// The segment dump over images written by the record writer: a fresh segment
// as golden text, decoded payloads, walks that stop, and the folded hex dump.
#include "exchange/qn_shm_dump.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "exchange/qn_shm_utils_common.h"
#include "exchange/qn_tlv.h"
#include "recwriter.h"

namespace {

// Collects what a dump function writes to its stream.
class Capture {
public:
    Capture() : stream_(open_memstream(&text_, &size_)) {}
    ~Capture() {
        if (stream_) fclose(stream_);
        free(text_);
    }
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    FILE* stream() { return stream_; }
    std::string text() {
        fflush(stream_);
        return std::string(text_, size_);
    }

private:
    char* text_ = nullptr;
    size_t size_ = 0;
    FILE* stream_;
};

struct Image {
    explicit Image(size_t size = QN_SHM_TLV_SIZE) : mem(size, 0) {
        seg = {mem.data(), size, true};
        recwriter::wr64(mem.data(), 2);
    }
    std::vector<uint8_t> mem;
    recwriter::Segment seg;
    qn_tlv_chain chain() { return qn_tlv_chain_open(mem.data(), mem.size()); }
};

recwriter::Record record(uint64_t type, std::vector<uint8_t> payload, uint32_t pid = 0) {
    recwriter::Record r;
    r.type = type;
    r.payload = std::move(payload);
    r.pid = pid;
    r.live = true;
    return r;
}

std::string details(Image& image) {
    Capture out;
    qn_shm_dump_tlv_details(out.stream(), image.chain(), 0);
    // The control block's address differs from run to run.
    std::string text = out.text();
    const size_t open = text.find("Control ("), close = text.find(')', open);
    if (open != std::string::npos && close != std::string::npos) text.replace(open + 9, close - open - 9, "ADDR");
    return text;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string raw(const std::vector<uint8_t>& bytes) {
    Capture out;
    agent_utils::qn_raw_dump(out.stream(), nullptr, bytes.data(), bytes.size());
    return out.text();
}

constexpr const char* kZeroLine = "0000000000000000 : 0000000000000000 : ................\n";

}  // namespace

TEST(SegmentDump, FreshSegmentAsGoldenText) {
    Image image;
    qn_tlv_chain_layout(image.mem.data(), image.mem.size());
    const std::string expected =
        "Control (ADDR)\n"
        "\tcontrol code bits: 0x0\n"
        "\tUnknown = Disabled\n\tSVC-verbose = Disabled\n\tLib-verbose = Disabled\n\tFileIgnore = Disabled\n"
        "\tTSC-No-Good = Disabled\n\tSock-detail = Disabled\n\tFile-detail = Disabled\n\tURL-log = Disabled\n"
        "\tSQL-log = Disabled\n\tMax = Disabled\n"
        "\tlastAgentShmHarvestTime = 0\n\tlastTlvDefrag = 0\n\ttlvFailCount = 0\n\ttlvFailTime = 0\n"
        "\ttlvFailLen = 0\n\ttlvCreateCount = 0\n\tprocCreateCount = 0\n"
        "\n"
        "\ttlv EMPTY    (0x1018/1010/4112)\tlen: 10481528 / 10481584\n"
        "\t\tpid: 0 ppid: 0 stime: 0 proc_off: 0x0\n"
        "\t\tstartVal: CAFEBABECAFEBABE endVal : DEADBEEFDEADBEEF\n"
        "\ttlv LOOPTOP  (0x9fffc8/9fffc0/10485696)\tlen: 0 / 10481640\n"
        "\t\tpid: 0 ppid: 0 stime: 0 proc_off: 0x0\n"
        "\t\tstartVal: CAFEBABECAFEBABE endVal : DEADBEEFDEADBEEF\n"
        "TLV Count:  0\n"
        "\nFile Stats: name count 0, total name length 0, len/name 0\n"
        "tlvLast:  0x9fffc8\n"
        "Total Count:  10481688\n"
        "Total Length: 10481632\n\n"
        "Count[1] (EMPTY   ) 1\tSize 10481584\n"
        "Count[2] (LOOPTOP ) 1\tSize 56\n"
        "\n";
    EXPECT_EQ(details(image), expected);
}

TEST(SegmentDump, FeatureBitsAreDecodedFromTheWordAlone) {
    Image image;
    qn_tlv_chain_layout(image.mem.data(), image.mem.size());
    recwriter::wr64(image.mem.data() + 0x08, (1u << 5) | (1u << 8));
    const std::string text = details(image);
    EXPECT_TRUE(has(text, "\tcontrol code bits: 0x120\n")) << text;
    EXPECT_TRUE(has(text, "\tSock-detail = Enabled\n\tFile-detail = Disabled\n\tURL-log = Disabled\n\tSQL-log = Enabled\n"));
    Capture brief;
    qn_shm_dump_control_decode(brief.stream(), (1u << 5) | (1u << 8), 0);
    EXPECT_EQ(brief.text(), "Sock-detail SQL-log ");
}

TEST(SegmentDump, AnUnknownTypeEndsTheWalkWithTheAbortLine) {
    Image image;
    const auto offs = recwriter::build_chain(
        image.seg, {record(recwriter::T_THREAD, recwriter::thread_payload(43, 42, 7), 42),
                    record(recwriter::T_OTHER, std::vector<uint8_t>(16, 0), 42)});
    const std::string text = details(image);
    char abort_line[80];
    snprintf(abort_line, sizeof abort_line, "aborting dump due to tlv(%zu) type=99/0x63\ntlv details tlv issue\n", offs[1]);
    EXPECT_TRUE(has(text, abort_line)) << text;
    EXPECT_TRUE(has(text, "\t\t\ttid: 43 flags: 0x0\n")) << text;
    EXPECT_TRUE(has(text, "TLV Count:  1\n")) << text;
    EXPECT_TRUE(has(text, "     pid    count     size\n---------------------------------\n"
                          "      42        1       96\n---------------------------------\n"
                          "                1       96\n"))
        << text;
}

TEST(SegmentDump, SocketSlotsShowBothAddressesAndTheirFlagWords) {
    Image image;
    const auto offs = recwriter::build_chain(image.seg, {record(recwriter::T_SOCKETS, recwriter::sockets_payload(), 9)});
    recwriter::SocketSlot slot;
    slot.fd = 5;
    slot.tid = 77;
    slot.rd = 100;
    slot.wr = 200;
    slot.resp = 3;
    slot.flags = recwriter::S_TCP | recwriter::S_OPEN | recwriter::S_CLIENT | recwriter::S_CONNECT | (1u << 23) |
                 (2u << 20);
    slot.local = {2, 1234, {10, 0, 0, 1}, ""};
    slot.remote = {26, 80, std::vector<uint8_t>(16, 0), ""};
    slot.remote.addr[15] = 1;
    recwriter::write_socket_slot(image.mem.data() + offs[0] + 0x30, 3, slot);
    const std::string text = details(image);
    char expected[200];
    snprintf(expected, sizeof expected,
             "\t\t\tsd: 5, tid: 77 flags: 0x%x (TCP Open S4 P6 Client Connect ) 10.0.0.1:1234 -> ::1:80\n"
             "\t\t\t\trd: 100 wr: 200 resp: 3\n",
             slot.flags);
    EXPECT_TRUE(has(text, expected)) << text;
    EXPECT_TRUE(has(text, "\t\t\tflags: 0x4feed000 count: 0x64\n")) << text;
}

TEST(SegmentDump, FileNamesAreListedOnlyWhenTheLengthFitsTheSlots) {
    Image image;
    std::vector<uint8_t> names = recwriter::fnames_payload(2, 40);
    recwriter::wr64(&names[0x18], 7ull << 32);
    recwriter::wr64(&names[0x18 + 8], 1ull << 47);
    memcpy(&names[0x18 + 16], "/etc/hosts", 10);
    recwriter::wr64(&names[0x18 + 56], (3ull << 32) | (5u << 1) | 1);
    memcpy(&names[0x18 + 56 + 16], "/tmp/a", 6);
    std::vector<uint8_t> claims_more = recwriter::fnames_payload(2, 40);
    recwriter::wr64(&claims_more[0x08], 1ull << 60);  // a count that would wrap the size arithmetic
    recwriter::build_chain(image.seg, {record(recwriter::T_FNAMES, names, 1), record(recwriter::T_FNAMES, claims_more, 1)});
    const std::string text = details(image);
    EXPECT_TRUE(has(text, "\t\t\tmax size: 40\n\t\t\tmax count: 2\n\t\t\t\tfile[7]:\t0x800000000000\t/etc/hosts\n"
                          "\t\t\t\tfile[5:3]:\t0x0\t/tmp/a\n\t\t\tcount: 2\n"))
        << text;
    EXPECT_TRUE(has(text, "\t\t\t\tCorrupt TLV\n")) << text;
    EXPECT_TRUE(has(text, "File Stats: name count 2, total name length 16, len/name 8\n")) << text;
}

TEST(SegmentDump, ProcessRecordsAreDecoded) {
    Image image;
    recwriter::build_chain(image.seg, {record(recwriter::T_PROC,
                                              recwriter::proc_payload(42, 1, 5, "worker", "worker --x", 0, 0, 3), 42)});
    const std::string text = details(image);
    EXPECT_TRUE(has(text, "\t\t\tpid: 42 ppid: 1 flags: 0x0\n\t\t\tname: worker\n")) << text;
    EXPECT_TRUE(has(text, "\t\t\tcmdline: worker --x\n")) << text;
}

TEST(SegmentDump, NoSegmentMeansTheNotPresentLineAndNoRawPart) {
    Capture out;
    qn_shm_dump_tlv_details(out.stream(), qn_tlv_chain{}, 0);
    qn_shm_dump_mem(out.stream(), 0, nullptr, nullptr, 0);
    EXPECT_EQ(out.text(), "Extended shared memory segment not present\n");
}

TEST(SegmentDump, HexDumpFoldsRepeatedLines) {
    std::vector<uint8_t> two(48, 0);
    for (size_t i = 0; i < 16; ++i) two[i] = static_cast<uint8_t>('A' + i);
    const std::string abb = raw(two);
    EXPECT_EQ(abb,
              "0x00000000 (00000000) : 4847464544434241 : 504f4e4d4c4b4a49 : ABCDEFGHIJKLMNOP\n"
              "0x00000010 (00000016) : " + std::string(kZeroLine) +
              "0x00000020 (00000032) : " + kZeroLine);

    const std::string zeros = raw(std::vector<uint8_t>(4096, 0));
    EXPECT_EQ(zeros, "0x00000000 (00000000) : " + std::string(kZeroLine) + "[0x0000fe]\n0x00000ff0 (00004080) : " +
                         kZeroLine);

    std::vector<uint8_t> aaab(64, 0);
    aaab[48] = 0x7F;
    aaab[49] = 0x80;
    const std::string folded = raw(aaab);
    EXPECT_EQ(folded, "0x00000000 (00000000) : " + std::string(kZeroLine) +
                          "[0x000002]\n0x00000030 (00000048) : 000000000000807f : 0000000000000000 : \x7f...............\n");
}

// The text column a dump line should show for its hex columns (bytes 7 to 0,
// then 15 to 8); empty when the line is no full hex line.
std::string text_of_hex_line(const std::string& line) {
    const size_t first = line.find(") : ");
    if (first == std::string::npos || line.size() < first + 4 + 16 + 3 + 16 + 3) return "";
    const std::string halves[2] = {line.substr(first + 4, 16), line.substr(first + 4 + 16 + 3, 16)};
    std::string text;
    for (const std::string& half : halves)
        for (int b = 7; b >= 0; --b) {
            const auto ch = static_cast<unsigned char>(std::stoul(half.substr(static_cast<size_t>(b) * 2, 2), nullptr, 16));
            text += ch < 0x20 || ch > 0x7F ? '.' : static_cast<char>(ch);
        }
    return text;
}

// The segment is written while it is dumped, as the defrag and the library do;
// each line of the dump still shows one reading of its bytes, in hex and text.
TEST(SegmentDump, ASegmentWrittenMeanwhileIsDumpedFromOneReading) {
    std::vector<uint64_t> words(512, 0x4141414141414141ull);
    // Stopped and joined however the test ends.
    struct Writer {
        std::atomic<bool> done{false};
        std::thread thread;
        ~Writer() {
            done = true;
            if (thread.joinable()) thread.join();
        }
    } writer;
    writer.thread = std::thread([&words, &done = writer.done] {
        while (!done.load())
            for (auto& word : words) {
                const uint64_t now = qn_be::get64_acquire(&word);
                qn_be::cas64(&word, now, now ^ 0x0303030303030303ull);  // 'A' <-> 'B'
            }
    });
    size_t lines = 0;
    for (int dump = 0; dump < 40; ++dump) {
        Capture out;
        qn_shm_dump_mem(out.stream(), 0, nullptr, reinterpret_cast<const uint8_t*>(words.data()), words.size() * 8);
        std::istringstream text(out.text());
        for (std::string line; std::getline(text, line);) {
            if (line.empty() || line[0] == '[') continue;  // a folded run
            ASSERT_GE(line.size(), 16u) << line;
            EXPECT_EQ(line.substr(line.size() - 16), text_of_hex_line(line)) << line;
            ++lines;
        }
    }
    EXPECT_GT(lines, 40u);
}

TEST(SegmentDump, RawPartStaysInsideTheSegment) {
    std::vector<uint8_t> segment(64, 0);
    char prog[] = "varnikd", x[] = "-x", start[] = "48", len[] = "1000", far[] = "9999";
    char* within[] = {prog, x, start, len};
    Capture a;
    qn_shm_dump_mem(a.stream(), 4, within, segment.data(), segment.size());
    EXPECT_EQ(a.text(), "0x00000000 (00000000) : " + std::string(kZeroLine));
    char* beyond[] = {prog, x, far};
    Capture b;
    qn_shm_dump_mem(b.stream(), 3, beyond, segment.data(), segment.size());
    EXPECT_EQ(b.text(), "");
}
