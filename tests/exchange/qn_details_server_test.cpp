// The detail-ring reader over a ring image written by the record writer: the
// event line, wraps, filters, full files, and rings that lie about themselves.
#include "exchange/qn_details_server.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "exchange/qn_details.h"
#include "exchange/qn_shm_utils_common.h"
#include "logdata/log_test_support.h"
#include "recwriter.h"

namespace {

using namespace log_test;

constexpr uint64_t kHead = 0x10, kTail = 0x18, kMin = 0x20, kMax = 0x28;

// Ring 'T' (SQL events) as ordinary memory, attached for the reader while the test runs.
class RingReader : public LogFixture {
protected:
    void SetUp() override {
        LogFixture::SetUp();
        mem.assign(QN_SHM_DETAIL_SIZE, 0);
        ring = {mem.data(), mem.size(), true};
        recwriter::wr64(mem.data(), 3);
        recwriter::wr64(mem.data() + kMax, 0x1FFFA0);
        qn_detailSeg[DETAIL_SQL].store(mem.data());
        source = {};
        source.id = 9;
        source.type = LOG_TYPE_SQL_DETAILS;
        qn_copy_text(source.source, "QNSQL");
    }
    void TearDown() override {
        qn_detailSeg[DETAIL_SQL].store(nullptr);
        if (source.has_filter) release_log_filter(&source);
        LogFixture::TearDown();
    }
    uint64_t word(uint64_t at) const { return recwriter::rd64(mem.data() + at); }
    void set_word(uint64_t at, uint64_t v) { recwriter::wr64(mem.data() + at, v); }

    // Drains into a fresh file and returns the consumed count; the events land in `events`.
    int drain(int* stop_out = nullptr) {
        _LogUploadFile* file = upload_file_create(source.id);
        upload_file_set_log(file, source.id);
        upload_file_set_name(file, source.source);
        int stop = 0;
        const int consumed = read_events_from_shm(file, &source, &stop);
        if (stop_out) *stop_out = stop;
        upload_file_publish(&file);
        events.clear();
        for (UploadDoc doc : take_uploads(data_dir))
            for (const Event& e : doc.events[source.id]) events.push_back(e.text);
        return consumed;
    }

    // A raw record at ring offset `at` (no head change).
    void raw_record(uint64_t at, uint64_t type, uint64_t len) {
        uint8_t* r = mem.data() + 0x30 + at;
        recwriter::wr64(r, recwriter::START_MAGIC);
        recwriter::wr64(r + 8, type);
        recwriter::wr64(r + 16, len);
        recwriter::wr32(r + 24, 77);
    }

    std::vector<uint8_t> mem;
    recwriter::Segment ring;
    log_data source{};
    std::vector<std::string> events;
};

std::vector<uint8_t> mysql_event() {
    std::vector<uint8_t> p(0x90, 0);
    recwriter::wr32(&p[0], 1);
    recwriter::wr32(&p[4], 2);
    p[8] = 5;  // Connect
    p[9] = 2;  // MySQL
    recwriter::wr32(&p[0x0C], 3);
    recwriter::wr64(&p[0x10], 1700000000);
    recwriter::wr64(&p[0x18], 42);
    const uint8_t a1[] = {10, 0, 0, 1}, a2[] = {10, 0, 0, 2};
    recwriter::wr16(&p[0x20], 2);
    recwriter::wr16(&p[0x22], 5432);
    memcpy(&p[0x24], a1, 4);
    recwriter::wr16(&p[0x58], 2);
    recwriter::wr16(&p[0x5A], 40000);
    memcpy(&p[0x5C], a2, 4);
    const std::string text = "select 1";
    p.insert(p.end(), text.begin(), text.end());
    return p;
}

}  // namespace

TEST_F(RingReader, NothingToReadWhenHeadEqualsTail) {
    EXPECT_EQ(drain(), 0);
    EXPECT_TRUE(events.empty());
}

TEST_F(RingReader, EventRecordBecomesItsLine) {
    ASSERT_TRUE(recwriter::ring_event(ring, 5, 77, mysql_event()));
    EXPECT_EQ(drain(), 1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], "[\"Connect\", \"2\", \"MySQL\", 1700000000.000042, 1, 2, 3, \"10.0.0.1:5432\", "
                         "\"10.0.0.2:40000\", \"select 1\"]");
    EXPECT_EQ(word(kTail), word(kHead));
}

TEST_F(RingReader, AnEventWithoutTextReadsNothingBeyondItsRecord) {
    std::vector<uint8_t> event = mysql_event();
    event.resize(0x90);
    ASSERT_TRUE(recwriter::ring_event(ring, 4, 77, event));
    memset(mem.data() + 0x30 + word(kHead), 'x', 64);  // no NUL right after the record
    EXPECT_EQ(drain(), 1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].substr(events[0].size() - 5), ", \"\"]") << events[0];
}

TEST_F(RingReader, TextRecordsAndAWrapAtTheTail) {
    ASSERT_TRUE(recwriter::ring_text(ring, 2, 77, "at min"));
    const uint64_t head = word(kHead);
    // The reader stands at a wrap record further on; it sends it back to minOff.
    raw_record(0x1000, 1, 0);
    set_word(kTail, 0x1000);
    set_word(kHead, head);
    EXPECT_EQ(drain(), 1);
    EXPECT_EQ(events, std::vector<std::string>{"at min"});
    EXPECT_EQ(word(kTail), head);
}

TEST_F(RingReader, FilteredTextIsConsumedWithoutAnEvent) {
    ASSERT_EQ(parse_filter(&source.filter_regex, "^keep"), 1);
    source.has_filter = 1;
    ASSERT_TRUE(recwriter::ring_text(ring, 3, 77, "drop me"));
    ASSERT_TRUE(recwriter::ring_text(ring, 3, 77, "keep me"));
    EXPECT_EQ(drain(), 2);
    EXPECT_EQ(events, std::vector<std::string>{"keep me"});
}

TEST_F(RingReader, AFullFileLeavesTheRecordForTheNextFile) {
    source.limit = 1;
    ASSERT_TRUE(recwriter::ring_text(ring, 2, 77, "one"));
    ASSERT_TRUE(recwriter::ring_text(ring, 2, 77, "two"));
    int stop = 0;
    EXPECT_EQ(drain(&stop), 1);
    EXPECT_EQ(stop, 1);
    EXPECT_EQ(events, std::vector<std::string>{"one"});
    EXPECT_NE(word(kTail), word(kHead));
    EXPECT_EQ(drain(&stop), 1);
    EXPECT_EQ(events, std::vector<std::string>{"two"});
}

TEST_F(RingReader, InconsistentRingsAreDiscardedUpToTheHead) {
    struct Case {
        const char* label;
        uint64_t type, len, at;
        int consumed;
        const char* message;
    };
    const Case cases[] = {
        {"type out of range", 7, 8, 0, 0, "Unknown event type in shared memory: 7"},
        {"record reaching 0x1FFFF8", 2, 0xC8, 0x1FFF00, 1, "Bounds error in details.  tailOff = 2096896, tlv length = 200, for pid 77"},
        {"event shorter than its fixed part", 4, 0x20, 0, 1, "Bounds error in details."},
        {"tail beyond maxOff", 2, 8, 0x1FFFB0, 0, "is not within range of segment"},
        {"length that wraps the arithmetic", 2, ~0ull - 8, 0, 1, "Bounds error in details."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        raw_record(c.at, c.type, c.len);
        set_word(kTail, c.at);
        set_word(kHead, 0x4000);
        LogCapture log;
        EXPECT_EQ(drain(), c.consumed);
        EXPECT_NE(log.text().find(c.message), std::string::npos) << log.text();
        EXPECT_EQ(word(kTail), 0x4000u);
        EXPECT_TRUE(events.empty());
    }
}

TEST_F(RingReader, AWrapOntoAWrapEndsTheRead) {
    raw_record(0, 1, 0);  // minOff holds a wrap too
    raw_record(0x100, 1, 0);
    set_word(kTail, 0x100);
    set_word(kHead, 0x200);
    LogCapture log;
    EXPECT_EQ(drain(), 0);
    EXPECT_NE(log.text().find("is not within range of segment"), std::string::npos) << log.text();
    EXPECT_EQ(word(kTail), 0x200u);
}

TEST_F(RingReader, ARingNeverCreatedReadsNothingAndSaysNothing) {
    qn_detailSeg[DETAIL_SQL].store(nullptr);
    LogCapture log;
    EXPECT_EQ(drain(), 0);
    EXPECT_EQ(log.text(), "");
    source.type = LOG_TYPE_FILE;
    EXPECT_EQ(drain(), 0);
}
