#include "daemon/qn_data_collection.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "daemon/qn_collector.h"
#include "daemon/qn_http_request.h"
#include "foundation/qn_path_utils.h"
#include "platform_link_support.h"

using namespace local_collector;
using namespace platform_link_test;

namespace {

fs::path root() { return shared_root(); }
fs::path data_dir() { return shared_data_dir(); }
fs::path keep_dir() { return shared_keep_dir(); }

constexpr const char* kD1 = "varnik-2026-12-21-H10-M00-S01-US000001";
constexpr const char* kS2 = "varnik-2026-12-21-H10-M00-S02-US000002.sys.json";
constexpr const char* kD3 = "varnik-2026-12-21-H10-M00-S03-US000003";
constexpr const char* kS4 = "varnik-2026-12-21-H10-M00-S04-US000004.sys.json";
constexpr const char* kD5 = "varnik-2026-12-21-H10-M00-S05-US000005";
constexpr const char* kLog = "varnik-2026-12-21-H10-M00-S06-US000006-3.bin";
constexpr const char* kDiag = "varnik-2026-12-21-H10-M00-S07-US000007.diag.tar.gz";

void make_data_dir(const char* name, std::initializer_list<std::pair<const char*, std::string>> files) {
    fs::create_directories(data_dir() / name);
    for (const auto& [file, text] : files) write_file(data_dir() / name / file, text);
}

std::vector<RecordedRequest> uploads(const LocalCollector& c) {
    std::vector<RecordedRequest> out;
    for (const auto& r : c.requests())
        if (r.endpoint == Endpoint::Upload || r.endpoint == Endpoint::LogUpload || r.endpoint == Endpoint::Init)
            out.push_back(r);
    return out;
}

// The fields every upload ends with, the caller's pair among them.
std::vector<std::string> common_fields(const std::string& caller_field) {
    return {"os", "Tenant", "tenant_id", "collector_key", "collector_id", "version", "host_name",
            "collector_time", "pending", caller_field, "submit"};
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class DataCollectionTest : public CollectorSuite {
protected:
    void SetUp() override {
        empty_dir(data_dir());
        empty_dir(keep_dir());
        point_settings_at(*collector, data_dir(), keep_dir());
        g_collection_path.init_file = (root() / "varnik.init").string();
        g_collection_path.config_file = (root() / "varnik.conf").string();
        qn_data_cache_init();
        std::fill(std::begin(g_server_requests), std::end(g_server_requests), 0);
        streamer_req_backoff = false;
        g_new_upload_files = 0;
        drain();
        collector->on_request(nullptr);
        before = collector->requests().size();
    }
    void TearDown() override {
        collector->on_request(nullptr);
        CollectorSuite::TearDown();
    }
    std::vector<RecordedRequest> new_uploads() const {
        auto all = uploads(*collector);
        std::vector<RecordedRequest> out;
        for (const auto& r : all)
            if (r.seq > before) out.push_back(r);
        return out;
    }
    std::vector<std::string> sent_filenames() const {
        std::vector<std::string> names;
        for (const auto& r : new_uploads()) names.push_back(r.field("filename").value_or("?"));
        return names;
    }
    void answer_uploads(Answer a) { collector->set_default(Endpoint::Upload, a); }
    void answer_uploads_ok() { collector->set_default(Endpoint::Upload, Answer{}); }

    FakeClock clock;
    size_t before = 0;
};

// ---- Forms by kind ----

TEST_F(DataCollectionTest, EveryKindIsPostedWithItsFieldsInOrder) {
    answer_uploads_ok();
    make_data_dir(kD1, {{"s_snap.jvl", "SNAP"}, {"processes.gz", "PROCS"}, {"container_id", "CID"}});
    write_file(data_dir() / kS2, "{\"system\":1}");
    make_data_dir(kD3, {{"s_sum.jvl.gz", "SUM"}, {"procsums", "PS"}, {"jmx_bean_list.gz", "BEANS"}});
    make_data_dir(kD5, {{"datafile.json", "JSON"}, {"statsd", "STATSD"}});
    write_file(data_dir() / kLog, "LOGBYTES");
    write_file(data_dir() / kDiag, "DIAGBYTES");
    g_new_upload_files = 5;

    ASSERT_TRUE(_upload_pass());
    const auto sent = new_uploads();
    ASSERT_EQ(sent.size(), 6u);
    struct Expect {
        Endpoint endpoint;
        std::vector<std::string> parts;
        std::string filename;
        std::string first_part_bytes;
    };
    const std::vector<std::string> common = common_fields("hostname");
    const Expect want[] = {
        {Endpoint::Upload, concat({"datafile", "filename", "processes", "container_id"}, common),
         std::string(kD1) + ".jvl", "SNAP"},
        {Endpoint::Upload, concat({"datafile", "filename"}, common), kS2, "{\"system\":1}"},
        {Endpoint::Upload, concat({"datafile", "filename", "procsums", "jmx_bean_list"}, common),
         std::string(kD3) + "_sum.jvl", "SUM"},
        {Endpoint::Upload, concat({"datafile", "filename", "statsd"}, common), std::string(kD5) + ".json.gz",
         "JSON"},
        {Endpoint::LogUpload, concat({"logdata", "filename"}, common), kLog, "LOGBYTES"},
        {Endpoint::Upload, concat({"diagdata", "filename"}, common), kDiag, "DIAGBYTES"},
    };
    for (size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(want[i].filename);
        EXPECT_EQ(sent[i].method, "POST");
        EXPECT_EQ(sent[i].endpoint, want[i].endpoint);
        EXPECT_EQ(sent[i].part_names(), want[i].parts);
        EXPECT_EQ(sent[i].field("filename"), want[i].filename);
        ASSERT_FALSE(sent[i].parts.empty());
        EXPECT_EQ(sent[i].parts[0].content, want[i].first_part_bytes);
        EXPECT_FALSE(sent[i].has_header("Expect"));
        const std::pair<const char*, std::string> fields[] = {
            {"os", "Solaris"}, {"Tenant", "1.2"}, {"tenant_id", "1.2"}, {"collector_key", "K3y0fT3stAg3nt5"},
            {"collector_id", "4711"}, {"version", "182"}, {"host_name", "testhost"},
            {"collector_time", std::to_string(FakeClock::wall.load())},
            // The counter was reset when the pass began: what is left of the listing.
            {"pending", std::to_string(6 - i)}, {"hostname", "testhost"}, {"submit", "send"}};
        for (const auto& [name, value] : fields) EXPECT_EQ(sent[i].field(name), value) << name;
    }
    EXPECT_EQ(sent[0].part("processes")->content, "PROCS");
    // Delivered and moved on: DataKeep 1 keeps only the last one.
    EXPECT_EQ(entries(data_dir()), std::vector<std::string>({".varnik-active", ".varnik-active.sys.json"}));
    EXPECT_EQ(entries(keep_dir()), std::vector<std::string>({kDiag}));
    EXPECT_EQ(read_all(data_dir() / ".varnik-active"), "DIAGBYTES");
    EXPECT_EQ(read_all(qn_data_cache_get_sysfile_name()), "{\"system\":1}");
}

// The kind of an entry is told by its own name: a data directory whose path
// holds ".bin" or ".sys.json" changes nothing.
TEST_F(DataCollectionTest, KindIsToldByTheEntrysNameNotItsPath) {
    answer_uploads_ok();
    // The system-file paths are built once per process from DataDir: built
    // here from the suite's data directory, so no later test inherits these.
    ASSERT_NE(qn_data_cache_get_sysfile_name(), nullptr);
    for (const char* parent : {"opt-x.bin", "opt-y.sys.json", "opt-z.diag.tar"}) {
        SCOPED_TRACE(parent);
        const fs::path dir = root() / parent / "data";
        empty_dir(dir);
        qn_config_update([&](collect_config& c) { PL_SET_TEXT(c.DataDir, dir.string()); });
        fs::create_directories(dir / kD1);
        write_file(dir / kD1 / "s_snap.jvl", "SNAP");
        write_file(dir / kD1 / "processes.gz", "PROCS");
        write_file(dir / kS2, "{\"system\":1}");
        before = collector->requests().size();
        ASSERT_TRUE(_upload_pass());
        const auto sent = new_uploads();
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[0].endpoint, Endpoint::Upload);
        EXPECT_EQ(sent[0].field("filename"), std::string(kD1) + ".jvl");
        EXPECT_EQ(sent[0].part_names(), concat({"datafile", "filename", "processes"}, common_fields("hostname")));
        EXPECT_EQ(sent[1].endpoint, Endpoint::Upload);
        EXPECT_EQ(sent[1].field("filename"), kS2);
        EXPECT_EQ(sent[1].part_names(), concat({"datafile", "filename"}, common_fields("hostname")));
        std::error_code ec;
        fs::remove_all(root() / parent, ec);
    }
}

// The data cache set-up can be repeated: a cache directory removed since is made again.
TEST_F(DataCollectionTest, CacheSetUpMakesARemovedDirectoryAgain) {
    const fs::path cache = data_dir() / ".varnik-active";
    ASSERT_TRUE(fs::is_directory(cache));
    fs::remove_all(cache);
    qn_data_cache_init();
    EXPECT_TRUE(fs::is_directory(cache));
}

TEST_F(DataCollectionTest, DataDirectoryWithoutMainFileLeavesWithoutAPost) {
    answer_uploads_ok();
    make_data_dir(kD1, {{"processes", "P"}});
    ASSERT_TRUE(_upload_pass());
    EXPECT_TRUE(new_uploads().empty());
    EXPECT_FALSE(fs::exists(data_dir() / kD1));
}

TEST_F(DataCollectionTest, EmptyDataDirectoryIsAFailedPass) { EXPECT_FALSE(_upload_pass()); }

TEST_F(DataCollectionTest, InitFileGoesToTheInitPathOnceAndIsRemoved) {
    write_file(g_collection_path.init_file, "INIT");
    g_upload_app_config_init = 1;
    collector->script(Endpoint::Init, status_answer(500));
    upload_app_config_init_file();
    EXPECT_EQ(g_upload_app_config_init, 1);
    EXPECT_TRUE(fs::exists(g_collection_path.init_file));

    upload_app_config_init_file();
    EXPECT_EQ(g_upload_app_config_init, 0);
    EXPECT_FALSE(fs::exists(g_collection_path.init_file));
    const auto sent = new_uploads();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].path, "/api/collector/init//");
    EXPECT_EQ(sent[1].part_names(), concat({"file_contents", "filename"}, common_fields("init_file")));
    EXPECT_EQ(sent[1].part("file_contents")->content, "INIT");
    EXPECT_EQ(sent[1].field("filename"), "varnik.init");
    EXPECT_EQ(sent[1].field("init_file"), "success");
    EXPECT_EQ(sent[1].field("pending"), "1");

    upload_app_config_init_file();
    EXPECT_EQ(new_uploads().size(), 2u);
}

TEST_F(DataCollectionTest, RequestedFileOfNoKindIsPostedAsAFilePart) {
    answer_uploads_ok();
    const fs::path wanted = root() / "notes.txt";
    write_file(wanted, "NOTES");
    EXPECT_TRUE(_curl_upload(wanted.string(), "file_request", "success", 0));
    write_file(g_collection_path.config_file, "CollectorID 4711\n");
    EXPECT_TRUE(_curl_upload(g_collection_path.config_file, "error_msg", "Can't open /x: No such file", 0));
    const auto sent = new_uploads();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].part_names(), concat({"file", "filename"}, common_fields("file_request")));
    EXPECT_EQ(sent[0].part("file")->content, "NOTES");
    EXPECT_EQ(sent[0].field("filename"), "notes.txt");
    EXPECT_EQ(sent[0].field("file_request"), "success");
    EXPECT_EQ(sent[1].field("error_msg"), "Can't open /x: No such file");
    EXPECT_EQ(sent[1].field("filename"), "varnik.conf");
    EXPECT_TRUE(fs::exists(wanted));

    answer_uploads(status_answer(404));
    EXPECT_FALSE(_curl_upload(wanted.string(), "file_request", "success", 0));
}

// ---- Order, gates, throttle and the time cap ----

TEST_F(DataCollectionTest, NewestFirstPutsSystemFilesAheadOldestFirst) {
    answer_uploads_ok();
    qn_config_edit().UploadNewestFirst = true;
    for (const char* d : {kD1, kD3, kD5}) make_data_dir(d, {{"s_snap.jvl", "S"}});
    for (const char* s : {kS2, kS4}) write_file(data_dir() / s, "{}");
    ASSERT_TRUE(_upload_pass());
    const std::string j = ".jvl";
    EXPECT_EQ(sent_filenames(), std::vector<std::string>({kS2, kS4, kD5 + j, kD3 + j, kD1 + j}));
}

TEST_F(DataCollectionTest, BackOffGatesHoldTheirKindOnly) {
    answer_uploads_ok();
    for (int logs_held = 0; logs_held < 2; ++logs_held) {
        SCOPED_TRACE(logs_held ? "logs held" : "data held");
        write_file(data_dir() / kS2, "{}");
        write_file(data_dir() / kLog, "L");
        g_collector_loop_state.upload_next_logs = logs_held ? FakeClock::mono + 1 : 0;
        g_collector_loop_state.upload_next_data = logs_held ? 0 : FakeClock::mono + 1;
        before = collector->requests().size();
        ASSERT_TRUE(_upload_pass());
        EXPECT_EQ(sent_filenames(), std::vector<std::string>({logs_held ? kS2 : kLog}));
        EXPECT_EQ(fs::exists(data_dir() / kLog), logs_held == 1);
        EXPECT_EQ(fs::exists(data_dir() / kS2), logs_held == 0);
        fs::remove(data_dir() / kLog);
        fs::remove(data_dir() / kS2);
    }
}

TEST_F(DataCollectionTest, ThrottlePausesByIndexBetweenPosts) {
    answer_uploads_ok();
    qn_config_edit().ThrottleTime = 100;
    g_collector_loop_state.upload_next_logs = FakeClock::mono + 10;
    write_file(data_dir() / kS2, "{}");
    write_file(data_dir() / kS4, "{}");
    write_file(data_dir() / kLog, "L");  // last, skipped by its gate: no pause
    write_file(data_dir() / "varnik-2026-12-21-H10-M00-S00-US000000-1.bin", "L");  // first, skipped
    ASSERT_TRUE(_upload_pass());
    EXPECT_EQ(new_uploads().size(), 2u);
    EXPECT_EQ(FakeClock::sleeps, std::vector<uint64_t>({100, 100}));
}

TEST_F(DataCollectionTest, PassEndsAfterMoreThan29Seconds) {
    answer_uploads_ok();
    collector->on_request([](const RecordedRequest&, const Answer&) { FakeClock::wall += 15; });
    for (const char* s : {kS2, kS4}) write_file(data_dir() / s, "{}");
    write_file(data_dir() / kDiag, "D");
    ASSERT_TRUE(_upload_pass());
    EXPECT_EQ(sent_filenames(), std::vector<std::string>({kS2, kS4}));
    EXPECT_TRUE(fs::exists(data_dir() / kDiag));
}

// ---- Statuses ----

TEST_F(DataCollectionTest, EachStatusDecidesDeliveryAndTheNextPass) {
    struct Case {
        const char* name;
        Answer answer;
        bool delivered;
        uint64_t upload_next;  // offset from the clock, 0 = no wait
        bool alive;
    };
    Answer lower_case_retry = status_answer(503);
    lower_case_retry.headers = {{"retry-after", "45"}};
    const Case cases[] = {
        {"200", status_answer(200), true, 0, false},
        {"409", status_answer(409), true, 0, false},
        {"413", status_answer(413), true, 0, false},
        {"503 Retry-After", retry_after(30), false, 30, false},
        {"503 retry-after", lower_case_retry, false, 45, false},
        {"503 bare", status_answer(503), false, 0, false},
        {"500", status_answer(500), false, 20, true},
        {"520", status_answer(520), false, 20, true},
        {"404", status_answer(404), false, 20, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(data_dir() / kS2, "{}");
        write_file(data_dir() / kS4, "{}");
        collector->script(Endpoint::Upload, c.answer);
        answer_uploads_ok();
        const size_t start = collector->requests().size();
        EXPECT_EQ(_upload_pass(), c.delivered);
        EXPECT_EQ(fs::exists(data_dir() / kS2), !c.delivered);
        EXPECT_EQ(g_collector_loop_state.upload_next, c.upload_next ? FakeClock::mono + c.upload_next : 0);
        bool alive = false;
        auto all = collector->requests();
        for (size_t i = start; i < all.size(); ++i) alive = alive || all[i].endpoint == Endpoint::Alive;
        EXPECT_EQ(alive, c.alive);
        fs::remove(data_dir() / kS2);
        fs::remove(data_dir() / kS4);
    }
}

TEST_F(DataCollectionTest, NoAnswerIsAFailureThatDelaysThePass) {
    PL_SET_TEXT(qn_config_edit().URL, "https://127.0.0.1:1/data/upload/");
    write_file(data_dir() / kS2, "{}");
    EXPECT_FALSE(_upload_pass());
    EXPECT_TRUE(fs::exists(data_dir() / kS2));
    EXPECT_EQ(g_collector_loop_state.upload_next, FakeClock::mono + 20);
}

// A data directory whose main file cannot be read is not posted and holds
// nothing back; one whose later part cannot be added is a request without an
// answer, which delays the next pass by 20 s. Unreadable means mode 0 for an
// agent that is not root, so the upload runs in a child as uid 65534.
TEST_F(DataCollectionTest, PartThatCannotBeAddedFailsTheUpload) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to another user";
    struct Case {
        const char* unreadable;
        uint64_t upload_next;
    };
    const Case cases[] = {{"s_snap.jvl", 0}, {"processes", FakeClock::mono + 20}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.unreadable);
        varnik_test::TempDir dir("qn-unreadable");
        fs::permissions(dir.path, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
        write_file(dir.path / "s_snap.jvl", "SNAP");
        write_file(dir.path / "processes", "PROCS");
        fs::permissions(dir.path / c.unreadable, fs::perms::none);
        const pid_t child = fork();
        if (child == 0) {
            g_collector_loop_state.upload_next = 0;
            if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(77);
            const bool delivered = _curl_upload(dir.path.string(), "hostname", "h", 1);
            _exit((delivered ? 1 : 0) | (g_collector_loop_state.upload_next == c.upload_next ? 0 : 2));
        }
        ASSERT_GT(child, 0);
        const int status = varnik_test::wait_child_exit(child);
        if (status == 77) GTEST_SKIP() << "cannot switch to uid 65534";
        EXPECT_EQ(status, 0) << "1: counted as delivered, 2: wrong delay of the next pass";
        EXPECT_TRUE(new_uploads().empty());
    }
}

TEST_F(DataCollectionTest, Status505EndsTheAgentWithStatus0) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    write_file(data_dir() / kS2, "{}");
    answer_uploads(status_answer(505));
    const varnik_test::ChildrenTempDir child_tmp;
    EXPECT_EXIT(_upload_pass(), ::testing::ExitedWithCode(0), "");
}

// ---- Answer bodies ----

TEST_F(DataCollectionTest, AnswerKeysRaiseTheirRequests) {
    const std::pair<const char*, int> keys[] = {{"send_system_file", 1}, {"get_agent_update", 3},
                                                {"get_agent_config", 2}, {"get_log_config", 5},
                                                {"get_pd_config", 4},    {"send_diagnostic", 9},
                                                {"purge_uploads", 10}};
    for (const auto& [key, flag] : keys) {
        SCOPED_TRACE(key);
        std::fill(std::begin(g_server_requests), std::end(g_server_requests), 0);
        answer_uploads(json_answer(std::string("{\"") + key + "\": false}"));
        write_file(data_dir() / kS2, "{}");
        ASSERT_TRUE(_curl_upload((data_dir() / kS2).string(), "hostname", "testhost", 1));
        for (int i = 0; i < 11; ++i) EXPECT_EQ(g_server_requests[i], i == flag ? 1 : 0) << i;
    }
}

TEST_F(DataCollectionTest, PlainNumbersRaiseFlagsOneToTen) {
    const std::pair<const char*, int> bodies[] = {{"7", 7}, {"6", 6}, {"8", 8}, {"10", 10}, {"0", 0},
                                                  {"11", 0}, {"-3", 0}, {"abc", 0}, {"{oops", 0}};
    for (const auto& [body, flag] : bodies) {
        SCOPED_TRACE(body);
        std::fill(std::begin(g_server_requests), std::end(g_server_requests), 0);
        Answer a;
        a.body = body;
        answer_uploads(a);
        write_file(data_dir() / kS2, "{}");
        ASSERT_TRUE(_curl_upload((data_dir() / kS2).string(), "hostname", "testhost", 1));
        for (int i = 0; i < 11; ++i) EXPECT_EQ(g_server_requests[i], i == flag && flag ? 1 : 0) << i;
    }
}

TEST_F(DataCollectionTest, BackOffAnswersMoveTheirGateAndEndThePass) {
    struct Case {
        const char* body;
        uint64_t CollectorLoopState::*gate;
        uint64_t offset;
        size_t sent;
    };
    const Case cases[] = {
        {"{\"set_data_backoff\": 60}", &CollectorLoopState::upload_next_data, 60, 1},
        {"{\"set_log_backoff\": 90}", &CollectorLoopState::upload_next_logs, 90, 1},
        {"{\"set_data_backoff\": 0}", &CollectorLoopState::upload_next_data, 0, 2},
        {"{\"set_log_backoff\": -5}", &CollectorLoopState::upload_next_logs, 0, 2},
        {"{\"set_data_backoff\": \"30\"}", &CollectorLoopState::upload_next_data, 30, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        g_collector_loop_state.upload_next_data = g_collector_loop_state.upload_next_logs = 0;
        write_file(data_dir() / kS2, "{}");
        write_file(data_dir() / kS4, "{}");
        answer_uploads(json_answer(c.body));
        before = collector->requests().size();
        ASSERT_TRUE(_upload_pass());
        EXPECT_EQ(new_uploads().size(), c.sent);
        EXPECT_EQ(g_collector_loop_state.*c.gate, c.offset ? FakeClock::mono + c.offset : 0);
        EXPECT_FALSE(streamer_req_backoff);
        fs::remove(data_dir() / kS4);
    }
}

// A Retry-After that is no plain count of seconds up to a day counts as no header:
// the next pass may start at once instead of never.
TEST_F(DataCollectionTest, RetryAfterTakesOnlyAPlainCountUpToADay) {
    const std::pair<const char*, uint64_t> cases[] = {
        {"1000000000000", 0}, {"-999999999999", 0}, {"86401", 0},   {"86400", 86400},
        {" 30 ", 30},         {"120abc", 0},        {"+5", 0},      {"1.5", 0},
        {"0", 0},             {"", 0},              {"Wed, 21 Oct 2026 07:28:00 GMT", 0},
        {"99999999999999999999999", 0},
    };
    for (const auto& [value, delay] : cases) {
        SCOPED_TRACE(value);
        write_file(data_dir() / kS2, "{}");
        Answer a = status_answer(503);
        a.headers = {{"Retry-After", value}};
        answer_uploads(a);
        g_collector_loop_state.upload_next = 0;
        EXPECT_FALSE(_upload_pass());
        EXPECT_EQ(g_collector_loop_state.upload_next, delay ? FakeClock::mono + delay : 0);
    }
}

// Back-offs of the answer body: 1 s to a day, added without wrapping; anything else changes nothing.
TEST_F(DataCollectionTest, BackOffsOfTheAnswerAreBoundedAndNeverWrap) {
    FakeClock::mono = 5000000000ull;  // beyond 32 bits
    const std::pair<const char*, uint64_t> cases[] = {
        {"{\"set_data_backoff\": 60}", 60},
        {"{\"set_data_backoff\": 86400}", 86400},
        {"{\"set_data_backoff\": 86401}", 0},
        {"{\"set_data_backoff\": 1000000000000}", 0},
        {"{\"set_data_backoff\": -999999999999}", 0},
        {"{\"set_data_backoff\": 4294967356}", 0},
        {"{\"set_data_backoff\": \"1e12\"}", 0},
    };
    for (const auto& [body, offset] : cases) {
        SCOPED_TRACE(body);
        g_collector_loop_state.upload_next_data = 0;
        streamer_req_backoff = false;
        answer_uploads(json_answer(body));
        write_file(data_dir() / kS2, "{}");
        ASSERT_TRUE(_curl_upload((data_dir() / kS2).string(), "hostname", "testhost", 1));
        EXPECT_EQ(g_collector_loop_state.upload_next_data, offset ? FakeClock::mono + offset : 0);
        EXPECT_EQ(streamer_req_backoff, offset != 0);
    }
}

// A key whose value has the wrong JSON type is ignored: it never sets its value to 0.
TEST_F(DataCollectionTest, KeysOfTheWrongTypeAreIgnored) {
    const std::pair<const char*, int> cases[] = {
        {"{\"set_data_keep\": true}", 5},  {"{\"set_data_keep\": null}", 5}, {"{\"set_data_keep\": \"abc\"}", 5},
        {"{\"set_data_keep\": {}}", 5},    {"{\"set_data_keep\": []}", 5},   {"{\"set_data_keep\": \"3x\"}", 5},
        {"{\"set_data_keep\": \"3\"}", 3}, {"{\"set_data_keep\": 0}", 0},
    };
    for (const auto& [body, keep] : cases) {
        SCOPED_TRACE(body);
        qn_config_edit().DataKeep = 5;
        g_collector_loop_state.data_keep.reset();
        answer_uploads(json_answer(body));
        write_file(data_dir() / kS2, "{}");
        ASSERT_TRUE(_curl_upload((data_dir() / kS2).string(), "hostname", "testhost", 1));
        EXPECT_EQ(qn_data_keep_in_force(), keep);
    }
    for (const char* body : {"{\"set_log_backoff\": true}", "{\"set_log_backoff\": [60]}", "{\"set_log_backoff\": \"x\"}"}) {
        SCOPED_TRACE(body);
        g_collector_loop_state.upload_next_logs = 0;
        answer_uploads(json_answer(body));
        write_file(data_dir() / kS2, "{}");
        ASSERT_TRUE(_curl_upload((data_dir() / kS2).string(), "hostname", "testhost", 1));
        EXPECT_EQ(g_collector_loop_state.upload_next_logs, 0u);
    }
}

TEST_F(DataCollectionTest, SystemFileOrPurgeRequestEndsThePass) {
    for (const char* key : {"send_system_file", "purge_uploads"}) {
        SCOPED_TRACE(key);
        std::fill(std::begin(g_server_requests), std::end(g_server_requests), 0);
        write_file(data_dir() / kS2, "{}");
        write_file(data_dir() / kS4, "{}");
        answer_uploads(json_answer(std::string("{\"") + key + "\": 1}"));
        before = collector->requests().size();
        ASSERT_TRUE(_upload_pass());
        EXPECT_EQ(new_uploads().size(), 1u);
        fs::remove(data_dir() / kS4);
    }
}

// ---- Keeping delivered entries ----

TEST_F(DataCollectionTest, DataKeepKeepsTheNewestAndTheCacheACopy) {
    answer_uploads(json_answer("{\"set_data_keep\": 3}"));
    for (const char* old : {"varnik-2026-12-20-H00-M00-S01-US000000", "varnik-2026-12-20-H00-M00-S02-US000000",
                            "varnik-2026-12-20-H00-M00-S03-US000000"})
        fs::create_directories(keep_dir() / old);
    write_file(data_dir() / kS2, "{}");
    ASSERT_TRUE(_upload_pass());
    EXPECT_EQ(qn_data_keep_in_force(), 3);
    // The answer is the loop's own state: the published settings stay as loaded.
    EXPECT_EQ(qn_config->DataKeep, 1);
    // The keep count of the answer holds from the next delivery on.
    make_data_dir(kD3, {{"s_snap.jvl", "SNAP3"}});
    ASSERT_TRUE(_upload_pass());
    EXPECT_EQ(entries(keep_dir()),
              std::vector<std::string>({"varnik-2026-12-20-H00-M00-S03-US000000", kS2, kD3}));
    EXPECT_EQ(read_all(data_dir() / ".varnik-active" / "s_snap.jvl"), "SNAP3");
}

TEST_F(DataCollectionTest, DataKeepZeroOrBelowCachesDirectoriesAndDeletesFiles) {
    answer_uploads_ok();
    for (int keep : {0, -2}) {
        SCOPED_TRACE(keep);
        qn_config_edit().DataKeep = keep;
        make_data_dir(kD1, {{"s_snap.jvl", "SNAP" + std::to_string(keep)}});
        write_file(data_dir() / kS2, "{}");
        ASSERT_TRUE(_upload_pass());
        EXPECT_EQ(entries(data_dir()), std::vector<std::string>({".varnik-active", ".varnik-active.sys.json"}));
        EXPECT_EQ(read_all(data_dir() / ".varnik-active" / "s_snap.jvl"), "SNAP" + std::to_string(keep));
        EXPECT_TRUE(entries(keep_dir()).empty());
    }
}

TEST(DISABLED_DataKeepChild, AKeepCountWithoutDirectoryNeverMovesToTheRoot) {
    LocalCollector c;
    ASSERT_TRUE(c.start());
    TempDir dir;
    fs::create_directories(dir.path / "data");
    point_settings_at(c, dir.path / "data", "");
    qn_config_edit().DataKeep = 0;
    FakeClock clock;
    write_file(dir.path / "data" / kS2, "{}");
    c.set_default(Endpoint::Upload, json_answer("{\"set_data_keep\": 2}"));
    ASSERT_TRUE(_upload_pass());
    write_file(dir.path / "data" / kS4, "{}");
    ASSERT_TRUE(_upload_pass());
    EXPECT_FALSE(fs::exists(fs::path("/") / kS4));
    EXPECT_STREQ(qn_config->DataKeepDir, kDefaultDataKeepDir);
    EXPECT_TRUE(fs::exists(fs::path(kDefaultDataKeepDir) / kS4));
    struct stat st;
    ASSERT_EQ(stat(kDefaultDataKeepDir, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 02775u);
}

TEST(DataKeep, AKeepCountWithoutDirectoryNeverMovesToTheRoot) {
    if (!can_use_namespaces()) GTEST_SKIP() << "needs root";
    EXPECT_EQ(run_with_private_tmp("DISABLED_DataKeepChild.*"), 0);
}

// ---- System files and the cache ----

TEST_F(DataCollectionTest, AcceptedSystemFileBecomesActiveExceptTheRepublishedOne) {
    answer_uploads_ok();
    qn_config_edit().DataKeep = 0;
    const fs::path active = qn_data_cache_get_sysfile_name();
    write_file(data_dir() / kS2, "{\"n\":2}");
    ASSERT_TRUE(_upload_pass());
    EXPECT_EQ(read_all(active), "{\"n\":2}");

    ASSERT_TRUE(qn_sysfile_cache_expose());
    EXPECT_EQ(read_all(data_dir() / "varnik-0.sys.json"), "{\"n\":2}");
    write_file(data_dir() / "varnik-0.sys.json", "{\"n\":0}");
    ASSERT_TRUE(_upload_pass());
    EXPECT_EQ(read_all(active), "{\"n\":2}");
    fs::remove(active);
}

TEST_F(DataCollectionTest, CleanupRemovesHiddenLeftoversButTheActiveSystemFile) {
    const fs::path active = qn_data_cache_get_sysfile_name();
    write_file(active, "{}");
    fs::create_directories(data_dir() / ".varnik-2026-12-21-H10-M00-S01-US000001");
    write_file(data_dir() / ".varnik-0.sys.json", "{}");
    write_file(data_dir() / ".varnik-2026-12-21-H10-M00-S02-US000002.sys.json", "{}");
    write_file(data_dir() / kS2, "{}");
    qn_data_collect_cleanup(data_dir().string());
    EXPECT_EQ(entries(data_dir()), std::vector<std::string>({".varnik-active", ".varnik-active.sys.json", kS2}));
    fs::remove(active);
}

TEST_F(DataCollectionTest, NewSystemFileIsPublishedAndActivatedOnRequest) {
    qn_data_create_system_file(true);
    const auto names = entries(data_dir());
    // The new file under its own name, its republished copy and the active one.
    ASSERT_EQ(names.size(), 4u) << ::testing::PrintToString(names);
    EXPECT_EQ(names[1], ".varnik-active.sys.json");
    EXPECT_EQ(names[2], "varnik-0.sys.json");
    EXPECT_NE(names[3].find(".sys.json"), std::string::npos);
    EXPECT_EQ(read_all(data_dir() / names[3]), read_all(data_dir() / names[1]));
    fs::remove(qn_data_cache_get_sysfile_name());
}

// ---- The writing gate ----

TEST_F(DataCollectionTest, GateHoldsTheSpaceLimitExactly) {
    const uint64_t base = qn_calc_dir_usage(data_dir().string());
    qn_config_edit().DiskSpace = 1;
    const fs::path big = data_dir() / "varnik-2026-12-21-H10-M00-S01-US000001";
    const int fd = open(big.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(posix_fallocate(fd, 0, static_cast<off_t>(1048576 - base)), 0);
    EXPECT_EQ(qn_calc_dir_usage(data_dir().string()), 1048576u);
    EXPECT_TRUE(agent_utils::qn_avail_disk_space());
    ASSERT_EQ(posix_fallocate(fd, 0, static_cast<off_t>(1048576 - base + 4096)), 0);
    close(fd);
    EXPECT_FALSE(agent_utils::qn_avail_disk_space());
    EXPECT_FALSE(agent_utils::qn_should_create_data(false));
    EXPECT_TRUE(agent_utils::qn_should_create_data(true));
}

TEST_F(DataCollectionTest, GateHoldsTheAgeLimitInWholeHours) {
    EXPECT_TRUE(agent_utils::qn_avail_disk_space_time());  // empty
    const char* name = "varnik-2026-12-21-H00-M00-S00-US000000";
    fs::create_directories(data_dir() / name);
    const int64_t stamp = 1797811200;  // 2026-12-21 00:00:00 UTC
    FakeClock::wall = stamp + 72 * 3600 - 60;
    EXPECT_TRUE(agent_utils::qn_avail_disk_space_time());
    EXPECT_TRUE(agent_utils::qn_should_create_data(false));
    FakeClock::wall = stamp + 72 * 3600;
    EXPECT_FALSE(agent_utils::qn_avail_disk_space_time());
    EXPECT_FALSE(agent_utils::qn_should_create_data(false));
    // The republished system file has no time and sorts first: the data behind it still counts.
    write_file(data_dir() / "varnik-0.sys.json", "{}");
    EXPECT_FALSE(agent_utils::qn_avail_disk_space_time());
    fs::remove_all(data_dir() / name);
    EXPECT_TRUE(agent_utils::qn_avail_disk_space_time());
}

TEST(DISABLED_GateChild, LowFreeSpaceStopsWritingWhateverTheLimit) {
    ASSERT_EQ(mount("tmpfs", "/tmp", "tmpfs", 0, "size=9m"), 0);
    PL_SET_TEXT(qn_config_edit().DataDir, "/tmp");
    qn_config_edit().DiskSpace = 1000;
    EXPECT_FALSE(agent_utils::qn_avail_disk_space());
    EXPECT_FALSE(agent_utils::qn_should_create_data(false));
    EXPECT_TRUE(agent_utils::qn_should_create_data(true));
}

TEST(Gate, LowFreeSpaceStopsWritingWhateverTheLimit) {
    if (!can_use_namespaces()) GTEST_SKIP() << "needs root";
    EXPECT_EQ(run_with_private_tmp("DISABLED_GateChild.LowFreeSpaceStopsWritingWhateverTheLimit"), 0);
}

// A download into a file stops when its file system reaches the gate's free-space
// floor (10240 KB), long before the disk is full.
TEST(DISABLED_GateChild, DownloadStopsAtTheFreeSpaceFloor) {
    ASSERT_EQ(mount("tmpfs", "/tmp", "tmpfs", 0, "size=24m"), 0);
    Options o;
    o.state_dir = "/tmp/collector";
    o.record_files = false;
    LocalCollector c(o);
    ASSERT_TRUE(c.start());
    point_settings_at(c, "/tmp", "/tmp");
    Answer big;
    big.generated_body = 30 << 20;
    c.script(Endpoint::Version, big);
    FILE* package = fopen("/tmp/package", "w");
    ASSERT_TRUE(package);
    HttpRequest r(("https://" + c.front() + "/api/collector/version/").c_str());
    r.set_output_file(package);
    EXPECT_EQ(r.perform(), 0);
    fclose(package);
    struct statvfs fs;
    ASSERT_EQ(statvfs("/tmp", &fs), 0);
    EXPECT_GE(static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize, 8u << 20);
}

TEST(Gate, DownloadStopsAtTheFreeSpaceFloor) {
    if (!can_use_namespaces()) GTEST_SKIP() << "needs root";
    EXPECT_EQ(run_with_private_tmp("DISABLED_GateChild.DownloadStopsAtTheFreeSpaceFloor"), 0);
}

TEST(Gate, CounterIsSharedByProducers) {
    g_new_upload_files = 0;
    std::vector<std::thread> producers;
    for (int t = 0; t < 4; ++t)
        producers.emplace_back([] {
            for (int i = 0; i < 1000; ++i) ++g_new_upload_files;
        });
    for (auto& p : producers) p.join();
    EXPECT_EQ(g_new_upload_files.load(), 4000u);
}

TEST(Listing, EntryTimesComeFromTheNameOnly) {
    EXPECT_EQ(qn_upload_entry_time("varnik-2026-12-21-H00-M00-S00-US000000"), 1797811200);
    EXPECT_EQ(qn_upload_entry_time("varnik-2026-12-21-H00-M00-S01-US000000-3.bin"), 1797811201);
    EXPECT_EQ(qn_upload_entry_time("varnik-0.sys.json"), -1);
    EXPECT_EQ(qn_upload_entry_time("varnik-"), -1);
    EXPECT_EQ(qn_upload_entry_time("varnik-2026-xx"), -1);
}

TEST(Listing, MissingDirectoryGivesNothing) {
    EXPECT_TRUE(qn_scandir("/nonexistent-qn-dir", qn_upload_file_filter).empty());
}

}  // namespace

namespace {

// ---- Links a member of the data directory's group plants ----

TEST_F(DataCollectionTest, PlantedLinksAreNeitherUploadedNorFollowed) {
    answer_uploads_ok();
    qn_config_edit().DataKeep = 0;
    const fs::path victim = root() / "victim";
    write_file(victim, "root only");
    // A data directory whose side file, and one whose main file, is a link; an entry that is one.
    make_data_dir(kD1, {{"s_snap.jvl", "SNAP"}});
    fs::create_symlink(victim, data_dir() / kD1 / "processes");
    fs::create_directories(data_dir() / kD3);
    fs::create_symlink(victim, data_dir() / kD3 / "s_snap.jvl");
    fs::create_symlink(victim, data_dir() / kS2);
    ASSERT_TRUE(_upload_pass());
    const auto sent = new_uploads();
    ASSERT_EQ(sent.size(), 1u) << ::testing::PrintToString(sent_filenames());
    EXPECT_EQ(sent[0].part_names(), concat({"datafile", "filename"}, common_fields("hostname")));
    EXPECT_EQ(sent[0].part("datafile")->content, "SNAP");
    for (const auto& r : sent)
        for (const auto& p : r.parts) EXPECT_EQ(p.content.find("root only"), std::string::npos) << p.name;
    EXPECT_EQ(read_all(victim), "root only");
    EXPECT_TRUE(fs::is_symlink(data_dir() / kS2)) << "left for pruning, never read";
    fs::remove(data_dir() / kS2);
    fs::remove(victim);
}

}  // namespace
