#include "local_collector.h"
#include "support/read_file.h"

#include "foundation/qn_path_utils.h"
#include "support/temp_dir.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

using namespace local_collector;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

struct Reply {
    long status = 0;
    std::string headers;
    std::string body;
};

size_t append(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

// A client made with libcurl directly, trusting only the collector's authority.
Reply fetch(const LocalCollector& c, const std::string& path, curl_mime* (*form)(CURL*) = nullptr) {
    std::unique_ptr<CURL, void (*)(CURL*)> h(curl_easy_init(), curl_easy_cleanup);
    Reply r;
    const std::string url = "https://" + c.front() + path;
    curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(h.get(), CURLOPT_CAINFO, c.ca_file().c_str());
    curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, append);
    curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &r.body);
    curl_easy_setopt(h.get(), CURLOPT_HEADERFUNCTION, append);
    curl_easy_setopt(h.get(), CURLOPT_HEADERDATA, &r.headers);
    curl_easy_setopt(h.get(), CURLOPT_TIMEOUT, 10L);
    std::unique_ptr<curl_mime, void (*)(curl_mime*)> mime(form ? form(h.get()) : nullptr, curl_mime_free);
    if (mime) curl_easy_setopt(h.get(), CURLOPT_MIMEPOST, mime.get());
    if (curl_easy_perform(h.get()) == CURLE_OK) curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &r.status);
    return r;
}

// A form-encoded POST, as the agent sends its time and alive messages.
bool post_fields(const LocalCollector& c, const std::string& path, const char* fields) {
    std::unique_ptr<CURL, void (*)(CURL*)> h(curl_easy_init(), curl_easy_cleanup);
    const std::string url = "https://" + c.front() + path;
    curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(h.get(), CURLOPT_CAINFO, c.ca_file().c_str());
    curl_easy_setopt(h.get(), CURLOPT_POSTFIELDS, fields);
    std::string sink;
    curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, append);
    curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &sink);
    return curl_easy_perform(h.get()) == CURLE_OK;
}

struct TempFile {
    fs::path path;
    TempFile(const std::string& name, const std::string& bytes) : path(fs::temp_directory_path() / name) {
        std::ofstream(path, std::ios::binary) << bytes;
    }
    ~TempFile() { fs::remove(path); }
};

using varnik_test::read_all;

class LocalCollectorTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(collector.start()); }
    LocalCollector collector;
};

TEST(LocalCollectorPaths, EndpointsAreToldFromThePath) {
    const struct {
        const char* path;
        Endpoint endpoint;
    } cases[] = {
        {"/api/collector/config/", Endpoint::Config},
        {"/api/collector/logconfig/", Endpoint::LogConfig},
        {"/api/collector/version/", Endpoint::Version},
        {"/api/collector/request_file_path/", Endpoint::RequestFilePath},
        {"/api/collector/alive/", Endpoint::Alive},
        {"/api/collector/time/update/", Endpoint::TimeUpdate},
        {"/api/collector/init//", Endpoint::Init},
        {"/api/collector/init/", Endpoint::Other},
        {"/api/collector/polled_data/sync/", Endpoint::PolledDataSync},
        {"/data/upload/", Endpoint::Upload},
        {"/data/upload/logfile/", Endpoint::LogUpload},
        {"/data/upload", Endpoint::Other},
    };
    for (const auto& c : cases) EXPECT_EQ(classify(c.path, "/data/upload/"), c.endpoint) << c.path;
}

TEST(LocalCollectorPaths, FormEncodedTextDecodesInOrder) {
    const Pairs got = parse_urlencoded("b=2&a=x+y&c=%41%zz&flag");
    const Pairs want = {{"b", "2"}, {"a", "x y"}, {"c", "A%zz"}, {"flag", ""}};
    EXPECT_EQ(got, want);
}

TEST_F(LocalCollectorTest, ServesTheAgentConfigurationWithItsOwnAddresses) {
    const Reply r = fetch(collector, "/api/collector/config/?collector_key=k&collector_id=0&init=True");
    ASSERT_EQ(r.status, 200);
    for (const std::string& line : std::vector<std::string>{"CollectorID 4711\n", "Tenant 1.2\n", "CollectorKey K3y0fT3stAg3nt5\n", "URLfront " + collector.front() + "\n",
          "URL " + collector.data_url() + "\n", "RequireWebCert true\n", "DiskTypes ext2 ext3 ext4 xfs btrfs tmpfs\n"})
        EXPECT_NE(r.body.find(line), std::string::npos) << line;
    EXPECT_NE(r.body.find("DataKeepDir /opt/varnik/datakeep\n"), std::string::npos);
    EXPECT_EQ(fetch(collector, "/api/collector/version/").status, 304);
    EXPECT_NE(fetch(collector, "/api/collector/logconfig/").body.find("\"FILE\""), std::string::npos);
    EXPECT_NE(fetch(collector, "/api/collector/polled_data/sync/").body.find("\"commands\""), std::string::npos);

    auto req = collector.wait_next(2s);
    ASSERT_TRUE(req);
    EXPECT_EQ(req->method, "GET");
    EXPECT_EQ(req->endpoint, Endpoint::Config);
    EXPECT_EQ(req->query, "collector_key=k&collector_id=0&init=True");
    EXPECT_EQ(req->field("init"), "True");
}

TEST_F(LocalCollectorTest, ScriptedAnswersComeInTurnThenTheDefault) {
    collector.script(Endpoint::Upload, retry_after(30));
    collector.script(Endpoint::Upload, json_answer("{\"send_system_file\": 1}"));
    Answer seven = plain_number(7);
    seven.status = 409;
    collector.set_default(Endpoint::Upload, seven);

    const Reply first = fetch(collector, "/data/upload/");
    EXPECT_EQ(first.status, 503);
    EXPECT_NE(first.headers.find("Retry-After: 30\r\n"), std::string::npos);
    const Reply second = fetch(collector, "/data/upload/");
    EXPECT_EQ(second.status, 200);
    EXPECT_EQ(second.body, "{\"send_system_file\": 1}");
    for (int i = 0; i < 2; ++i) {
        const Reply later = fetch(collector, "/data/upload/");
        EXPECT_EQ(later.status, 409);
        EXPECT_EQ(later.body, "7");
    }
    // Other endpoints keep their own answers: 200 and an empty body.
    const Reply alive = fetch(collector, "/api/collector/alive/");
    EXPECT_EQ(alive.status, 200);
    EXPECT_EQ(alive.body, "");
    EXPECT_EQ(collector.requests().size(), 5u);
}

TEST_F(LocalCollectorTest, AConditionalAnswerWaitsForTheRequestItsTestPasses) {
    collector.script_when(Endpoint::Upload, [](const RecordedRequest& r) { return r.query == "marked=1"; },
                          plain_number(3));
    collector.script(Endpoint::Upload, plain_number(5));
    EXPECT_EQ(fetch(collector, "/data/upload/").body, "5");  // passed over: the queue answers
    EXPECT_EQ(fetch(collector, "/data/upload/?marked=1").body, "3");
    EXPECT_EQ(fetch(collector, "/data/upload/?marked=1").body, "");  // given once
}

TEST_F(LocalCollectorTest, WaitingWithNothingToComeTimesOut) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(collector.wait_next(100ms));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    fetch(collector, "/api/collector/alive/");
    fetch(collector, "/api/collector/time/update/");
    auto time = collector.wait_for(Endpoint::TimeUpdate, 2s);
    ASSERT_TRUE(time);
    EXPECT_EQ(time->path, "/api/collector/time/update/");
    EXPECT_FALSE(collector.wait_next(50ms));  // the alive message was passed over
}

TEST_F(LocalCollectorTest, RecordsMultipartFieldsInOrderWithFileBytes) {
    static TempFile entry("varnik-2026-12-21-H10-M00-S00-US000001.sys.json", std::string("{\"a\":\0\"b\"}", 10));
    const Reply r = fetch(collector, "/data/upload/", [](CURL* h) {
        curl_mime* m = curl_mime_init(h);
        curl_mimepart* p = curl_mime_addpart(m);
        curl_mime_name(p, "datafile");
        curl_mime_filedata(p, entry.path.c_str());
        for (const auto& [k, v] : {std::pair{"filename", "varnik-x.sys.json"}, {"os", "Solaris"}, {"Tenant", "1.2"},
                                   {"collector_key", "k"}, {"submit", "send"}}) {
            p = curl_mime_addpart(m);
            curl_mime_name(p, k);
            curl_mime_data(p, v, CURL_ZERO_TERMINATED);
        }
        return m;
    });
    ASSERT_EQ(r.status, 200);
    auto req = collector.wait_for(Endpoint::Upload, 2s);
    ASSERT_TRUE(req);
    EXPECT_EQ(req->method, "POST");
    const std::vector<std::string> names = {"datafile", "filename", "os", "Tenant", "collector_key", "submit"};
    EXPECT_EQ(req->part_names(), names);
    const FormPart* file = req->part("datafile");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->filename, entry.path.filename().string());
    EXPECT_EQ(file->content, std::string("{\"a\":\0\"b\"}", 10));
    EXPECT_EQ(req->form_fields().front(), (std::pair<std::string, std::string>{"filename", "varnik-x.sys.json"}));
    EXPECT_NE(req->header("content-type").find("multipart/form-data; boundary="), std::string::npos);

    // The same request on disk: one directory per request, parts as files.
    const fs::path dir = fs::path(collector.state_dir()) / "requests" / "000001-upload";
    const std::string meta = read_all(dir / "request.txt");
    EXPECT_EQ(meta.rfind("POST /data/upload/ HTTP/1.1\n", 0), 0u) << meta;
    EXPECT_NE(meta.find("field filename=varnik-x.sys.json\nfield os=Solaris\n"), std::string::npos) << meta;
    EXPECT_EQ(read_all(dir / ("part-00-datafile-" + entry.path.filename().string())), file->content);
}

TEST_F(LocalCollectorTest, FormEncodedPostIsRecordedAsFields) {
    const Reply r = fetch(collector, "/api/collector/alive/", nullptr);
    ASSERT_EQ(r.status, 200);
    collector.wait_next(1s);
    ASSERT_TRUE(post_fields(collector, "/api/collector/time/update/", "collector_key=k&collector_id=9&time=1700000000"));
    auto req = collector.wait_next(2s);
    ASSERT_TRUE(req);
    const Pairs want = {{"collector_key", "k"}, {"collector_id", "9"}, {"time", "1700000000"}};
    EXPECT_EQ(req->body_fields(), want);
    EXPECT_EQ(req->method, "POST");
}

// What a user opens after the demo: the upload as sent, gzipped JSON also
// unpacked, and the collector key nowhere in the clear.
TEST(LocalCollectorRecord, KeepsUploadsAsSentInItsOwnDirectoryWithoutTheKey) {
    varnik_test::TempDir tmp;
    ASSERT_FALSE(tmp.path.empty());
    const std::string json = "{\"system\": {\"cpu\": \"4\"}}\n";
    const fs::path plain = tmp.path / "datafile.json";
    std::ofstream(plain) << json;
    ASSERT_TRUE(qn_zlib_compress(plain.string()));
    static std::string gz_path;
    gz_path = plain.string() + ".gz";

    Options o;
    o.record_dir = (tmp.path / "record").string();
    LocalCollector c(o);
    ASSERT_TRUE(c.start());
    EXPECT_EQ(c.record_dir(), o.record_dir);
    const Reply r = fetch(c, "/data/upload/?collector_key=Secr3tKey&tenant_id=1.2", [](CURL* h) {
        curl_mime* m = curl_mime_init(h);
        curl_mimepart* p = curl_mime_addpart(m);
        curl_mime_name(p, "datafile");
        curl_mime_filedata(p, gz_path.c_str());
        for (const auto& [k, v] : {std::pair{"filename", "varnik-x.json.gz"}, {"collector_key", "Secr3tKey"}}) {
            p = curl_mime_addpart(m);
            curl_mime_name(p, k);
            curl_mime_data(p, v, CURL_ZERO_TERMINATED);
        }
        return m;
    });
    ASSERT_EQ(r.status, 200);
    ASSERT_TRUE(c.wait_for(Endpoint::Upload, 2s));

    ASSERT_TRUE(post_fields(c, "/api/collector/time/update/", "collector_key=Secr3tKey&time=1700000000"));
    ASSERT_TRUE(c.wait_for(Endpoint::TimeUpdate, 2s));
    c.stop();

    const fs::path upload = tmp.path / "record" / "000001-upload";
    EXPECT_FALSE(fs::exists(fs::path(c.state_dir()) / "requests"));
    EXPECT_EQ(read_all(upload / "part-00-datafile-datafile.json.gz"), read_all(gz_path));
    EXPECT_EQ(read_all(upload / "part-00-datafile-datafile.json"), json);
    const std::string meta = read_all(upload / "request.txt");
    EXPECT_EQ(meta.rfind("POST /data/upload/?collector_key=***&tenant_id=1.2 HTTP/1.1\n", 0), 0u) << meta;
    EXPECT_NE(meta.find("field collector_key=***\n"), std::string::npos) << meta;
    EXPECT_NE(meta.find("(unpacked -> part-00-datafile-datafile.json)"), std::string::npos) << meta;
    const fs::path time = tmp.path / "record" / "000002-time";
    ASSERT_TRUE(fs::exists(time)) << "record holds: " << [&] {
        std::string names;
        for (const auto& e : fs::directory_iterator(tmp.path / "record")) names += e.path().filename().string() + " ";
        return names;
    }();
    EXPECT_EQ(read_all(time / "body"), "collector_key=***&time=1700000000");
    for (const auto& e : fs::recursive_directory_iterator(tmp.path / "record"))
        if (e.is_regular_file()) {
            EXPECT_EQ(read_all(e.path()).find("Secr3tKey"), std::string::npos) << e.path();
        }
}

TEST(LocalCollectorLife, OwnStateDirectoryGoesAwayWithIt) {
    std::string dir;
    {
        LocalCollector c;
        ASSERT_TRUE(c.start());
        dir = c.state_dir();
        EXPECT_TRUE(fs::exists(c.ca_file()));
        EXPECT_TRUE(fs::exists(c.key_file()));
        EXPECT_GT(c.port(), 0);
    }
    EXPECT_FALSE(fs::exists(dir));
}

}  // namespace
