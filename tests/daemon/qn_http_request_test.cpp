#include "daemon/qn_http_request.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>

#include "foundation/qn_owners.h"
#include "support/child_wait.h"
#include "support/console_capture.h"
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "daemon/qn_collector.h"
#include "daemon/qn_config.h"
#include "foundation/qn_logging.h"
#include "foundation/qn_utils.h"
#include "local_collector.h"
#include "support/read_file.h"
#include "support/rerun_self.h"
#include "support/temp_dir.h"

using namespace local_collector;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr const char* kQuery = "?collector_key=K3y0fT3stAg3nt5&collector_id=0&tenant_id=1.2&host_name=testhost";
constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

void set_text(char* field, size_t size, const std::string& value) { snprintf(field, size, "%s", value.c_str()); }
#define SET_TEXT(field, value) set_text(field, sizeof field, value)

// Settings as a test wants them; every test starts from the same record.
void reset_settings() {
    auto next = std::make_unique<collect_config>(*qn_config.snapshot());
    next->RequireWebCert = false;
    next->NetworkTimeout = 10;
    SET_TEXT(next->hostname, "testhost");
    for (char* f : {next->Proxy_Server, next->Proxy_Port, next->Proxy_Username, next->Proxy_Password}) f[0] = '\0';
    qn_config_publish(std::move(next));
}

using agent_utils::Fd;

int bound_listener(int& port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 4) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        close(s);
        return -1;
    }
    port = ntohs(a.sin_port);
    return s;
}

using varnik_test::read_all;

using varnik_test::TempDir;


class HttpRequestTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        qn_init_logging(true);  // the agent's lines then stand in the output of a failed test
        collector = new LocalCollector();
        ASSERT_TRUE(collector->start());
    }
    static void TearDownTestSuite() {
        delete collector;
        collector = nullptr;
        qn_init_logging(false);
    }
    void SetUp() override {
        reset_settings();
        while (collector->wait_next(0ms)) {
        }
    }
    static std::string front_url(const std::string& path) { return "https://" + collector->front() + path; }
    static LocalCollector* collector;
};
LocalCollector* HttpRequestTest::collector = nullptr;

TEST_F(HttpRequestTest, GetCarriesQueryFieldsAndTheAgentsIdentity) {
    std::string body;
    HttpRequest r((front_url("/api/collector/config/") + kQuery).c_str());
    r.set_output_string(body);
    ASSERT_EQ(r.perform(), 200);
    EXPECT_NE(body.find("CollectorID 4711"), std::string::npos);
    auto req = collector->wait_next(2s);
    ASSERT_TRUE(req);
    EXPECT_EQ(req->method, "GET");
    EXPECT_EQ(req->path, "/api/collector/config/");
    EXPECT_EQ(req->query, std::string(kQuery + 1));
    EXPECT_EQ(req->version, "HTTP/1.1");
    EXPECT_EQ(req->header("User-Agent"), "Linux Fernlight Svc : testhost");
}

TEST_F(HttpRequestTest, MultipartPostSendsPartsInOrderWithTheFile) {
    TempDir dir;
    const fs::path entry = dir.path / "varnik-2026-12-21-H10-M00-S00-US000001.sys.json";
    const std::string bytes("{\"cpu\": 8}\n\0tail", 16);
    std::ofstream(entry, std::ios::binary) << bytes;

    HttpRequest r(collector->data_url().c_str());
    ASSERT_TRUE(r.append_file_for_upload("datafile", entry.c_str()));
    ASSERT_TRUE(r.append_string_for_upload("filename", entry.filename().c_str()));
    ASSERT_TRUE(r.append_string_for_upload("os", "Solaris"));
    ASSERT_TRUE(r.append_string_for_upload("submit", "send"));
    ASSERT_TRUE(r.append_header("Expect:"));
    EXPECT_EQ(r.perform(), 200);

    auto req = collector->wait_for(Endpoint::Upload, 2s);
    ASSERT_TRUE(req);
    EXPECT_EQ(req->method, "POST");
    EXPECT_EQ(req->part_names(), (std::vector<std::string>{"datafile", "filename", "os", "submit"}));
    ASSERT_TRUE(req->part("datafile"));
    EXPECT_EQ(req->part("datafile")->content, bytes);
    EXPECT_EQ(req->part("datafile")->filename, entry.filename().string());
    EXPECT_EQ(req->field("filename"), entry.filename().string());
    EXPECT_FALSE(req->has_header("Expect"));
}

TEST_F(HttpRequestTest, MissingUploadFileIsRefusedWhenAdded) {
    HttpRequest r(collector->data_url().c_str());
    EXPECT_FALSE(r.append_file_for_upload("datafile", "/nonexistent/varnik-x"));
}

TEST_F(HttpRequestTest, FormEncodedPostSendsTheFieldsAsGiven) {
    HttpRequest r(front_url("/api/collector/alive/").c_str());
    r.set_post_fields("collector_key=K3y0fT3stAg3nt5&collector_id=77&tenant_id=1.2&host_name=testhost");
    EXPECT_EQ(r.perform(), 200);
    auto req = collector->wait_for(Endpoint::Alive, 2s);
    ASSERT_TRUE(req);
    EXPECT_EQ(req->method, "POST");
    const Pairs want = {{"collector_key", "K3y0fT3stAg3nt5"}, {"collector_id", "77"}, {"tenant_id", "1.2"},
                        {"host_name", "testhost"}};
    EXPECT_EQ(req->body_fields(), want);
}

TEST_F(HttpRequestTest, StatusesPassThroughWithTheirHeaders) {
    const struct {
        int status;
        const char* header;
        const char* body;
    } cases[] = {{200, nullptr, "{\"get_log_config\": 1}"}, {304, nullptr, ""}, {404, nullptr, "none"},
                 {503, "Retry-After", "busy"}, {505, nullptr, ""}};
    for (const auto& c : cases) {
        Answer a;
        a.status = c.status;
        a.body = c.body;
        if (c.header) a.headers = {{c.header, "120"}};
        collector->script(Endpoint::Upload, a);
        std::string body, headers;
        HttpRequest r(collector->data_url().c_str());
        r.set_output_string(body);
        r.set_response_header_string(headers);
        EXPECT_EQ(r.perform(), c.status);
        EXPECT_EQ(body, c.status == 304 ? "" : c.body) << c.status;
        EXPECT_EQ(headers.rfind("HTTP/1.1 " + std::to_string(c.status), 0), 0u) << headers;
        if (c.header) {
            EXPECT_NE(headers.find("Retry-After: 120\r\n"), std::string::npos) << headers;
        }
    }
}

TEST_F(HttpRequestTest, BodyGoesToTheStringBeforeTheFile) {
    TempDir dir;
    const fs::path target = dir.path / "varnik_log.conf";
    FILE* f = fopen(target.c_str(), "w");
    ASSERT_TRUE(f);
    std::string body;
    {
        HttpRequest r(front_url("/api/collector/logconfig/").c_str());
        r.set_output_file(f);
        r.set_output_string(body);
        EXPECT_EQ(r.perform(), 200);
    }
    {
        HttpRequest r(front_url("/api/collector/logconfig/").c_str());
        r.set_output_file(f);
        EXPECT_EQ(r.perform(), 200);
    }
    fclose(f);
    EXPECT_FALSE(body.empty());
    EXPECT_EQ(read_all(target), body);  // only the second answer reached the file
}

TEST_F(HttpRequestTest, BodyThatCannotBeStoredIsNoAnswer) {
    FILE* full = fopen("/dev/full", "w");
    ASSERT_TRUE(full);
    setvbuf(full, nullptr, _IONBF, 0);
    HttpRequest r(front_url("/api/collector/config/").c_str());
    r.set_output_file(full);
    EXPECT_EQ(r.perform(), 0);  // a status line had arrived, the body did not fit
    fclose(full);
}

TEST_F(HttpRequestTest, ClosedPortGivesNoAnswer) {
    int port = 0;
    { Fd s(bound_listener(port)); }
    HttpRequest r(("https://127.0.0.1:" + std::to_string(port) + "/api/collector/alive/").c_str());
    EXPECT_EQ(r.perform(), 0);
    EXPECT_STRNE(r.error_text(), "");
}

TEST_F(HttpRequestTest, StalledServerIsCutOffByNetworkTimeout) {
    qn_config_edit().NetworkTimeout = 1;
    Answer slow;
    slow.delay = 4s;
    collector->script(Endpoint::Alive, slow);
    const auto start = std::chrono::steady_clock::now();
    HttpRequest r(front_url("/api/collector/alive/").c_str());
    EXPECT_EQ(r.perform(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST_F(HttpRequestTest, NegativeNetworkTimeoutStillLetsRequestsThrough) {
    qn_config_edit().NetworkTimeout = -5;
    HttpRequest r(front_url("/api/collector/alive/").c_str());
    EXPECT_EQ(r.perform(), 200);
}

// The settings load warns about a negative time-out once; requests do not.
TEST_F(HttpRequestTest, NegativeNetworkTimeoutIsNotWarnedAboutPerRequest) {
    qn_config_edit().NetworkTimeout = -5;
    qn_init_logging(true);
    varnik_test::ConsoleCapture capture;
    for (int i = 0; i < 3; ++i) {
        HttpRequest r(front_url("/api/collector/alive/").c_str());
        EXPECT_EQ(r.perform(), 200);
    }
    const std::string log = capture.text();
    EXPECT_NE(log.find("CURL_EASY_PERFORM"), std::string::npos) << log;
    EXPECT_EQ(log.find("negative"), std::string::npos) << log;
}

TEST_F(HttpRequestTest, UntrustedCertificateIsRefusedWhenRequired) {
    qn_config_edit().RequireWebCert = true;
    HttpRequest r(front_url("/api/collector/alive/").c_str());
    EXPECT_EQ(r.perform(), 0);
    EXPECT_FALSE(collector->wait_next(200ms));  // refused before any request was sent
}

// Runs the disabled test `filter` of this program in a child whose system CA bundle holds
// only `bundle_text`. The child is a fresh exec: nothing runs between fork and exec but
// the namespace set-up, so the parent's threads cannot leave it a held lock.
int run_with_trusted_bundle(const std::string& bundle_text, const std::string& filter) {
    TempDir dir;
    const fs::path bundle = dir.path / "bundle.pem";
    std::ofstream(bundle) << bundle_text;
    const std::string bundle_path = bundle.string();
    return varnik_test::rerun_disabled_test(filter, [&bundle_path] {
        return unshare(CLONE_NEWNS) == 0 && mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
               mount(bundle_path.c_str(), kSystemBundle, nullptr, MS_BIND, nullptr) == 0;
    });
}

// Only run by CertificateAndHostNameAreVerifiedAgainstTheBundle, in its child.
TEST(DISABLED_TrustedBundleChild, VerifiesPeerAndHostName) {
    const char* good = getenv("VARNIK_TEST_TRUSTED_URL");
    const char* misnamed = getenv("VARNIK_TEST_MISNAMED_URL");
    ASSERT_TRUE(good && misnamed);
    reset_settings();
    qn_config_edit().RequireWebCert = true;
    EXPECT_EQ(HttpRequest(good).perform(), 200);
    EXPECT_EQ(HttpRequest(misnamed).perform(), 0);
    qn_config_edit().RequireWebCert = false;
    EXPECT_EQ(HttpRequest(misnamed).perform(), 200);
}

TEST_F(HttpRequestTest, CertificateAndHostNameAreVerifiedAgainstTheBundle) {
    if (geteuid() != 0 || access(kSystemBundle, F_OK) != 0) GTEST_SKIP() << "needs root and " << kSystemBundle;
    Options other;
    other.cert_names = {"other.invalid"};
    LocalCollector misnamed(other);
    ASSERT_TRUE(misnamed.start());
    setenv("VARNIK_TEST_TRUSTED_URL", front_url("/api/collector/alive/").c_str(), 1);
    setenv("VARNIK_TEST_MISNAMED_URL", ("https://" + misnamed.front() + "/api/collector/alive/").c_str(), 1);
    const int rc = run_with_trusted_bundle(read_all(collector->ca_file()) + read_all(misnamed.ca_file()),
                                           "DISABLED_TrustedBundleChild.VerifiesPeerAndHostName");
    EXPECT_EQ(rc, 0);
    auto req = collector->wait_for(Endpoint::Alive, 2s);
    ASSERT_TRUE(req);
    EXPECT_EQ(req->header("User-Agent"), "Linux Fernlight Svc : testhost");
}

// Opens of one file by anyone, counted by the kernel (inotify), so that the
// count does not depend on how the reader reaches the file.
class OpenCounter {
public:
    explicit OpenCounter(const char* path) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        watch_ = fd_.ok() ? inotify_add_watch(fd_.get(), path, IN_OPEN) : -1;
    }
    bool ok() const { return watch_ >= 0; }
    // Opens since the last call. The kernel folds opens that follow each other
    // unread into one event, so a count is taken after each step.
    int take() {
        int opens = 0;
        alignas(inotify_event) char buf[4096];
        for (ssize_t n; (n = read(fd_.get(), buf, sizeof buf)) > 0;)
            for (const char* p = buf; p < buf + n; p += sizeof(inotify_event) + reinterpret_cast<const inotify_event*>(p)->len)
                opens += (reinterpret_cast<const inotify_event*>(p)->mask & IN_OPEN) != 0;
        return opens;
    }

private:
    Fd fd_;
    int watch_ = -1;
};

// Only run by TheBundleIsReadOnceUntilItChanges, in its child, whose system
// bundle trusts the first collector alone.
TEST(DISABLED_CaStoreChild, ReadsTheBundleOnceUntilItChanges) {
    const char* first = getenv("VARNIK_TEST_TRUSTED_URL");
    const char* second = getenv("VARNIK_TEST_SECOND_URL");
    const char* both = getenv("VARNIK_TEST_BOTH_CAS");
    ASSERT_TRUE(first && second && both);
    reset_settings();
    qn_config_edit().RequireWebCert = true;
    OpenCounter opens(kSystemBundle);
    ASSERT_TRUE(opens.ok());
    // Each request a new connection (the collectors close theirs): the store is loaded at the first.
    int first_opens = 0;
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(HttpRequest(first).perform(), 200) << i;
        first_opens += opens.take();
    }
    EXPECT_EQ(first_opens, 1);
    EXPECT_EQ(HttpRequest(second).perform(), 0);  // not trusted yet
    EXPECT_EQ(opens.take(), 0);

    // The bundle is rewritten in place, as an update of the authorities does.
    std::ofstream(kSystemBundle, std::ios::trunc) << read_all(both);
    opens.take();
    EXPECT_EQ(HttpRequest(second).perform(), 200);
    EXPECT_EQ(opens.take(), 1);
    EXPECT_EQ(HttpRequest(first).perform(), 200);
    EXPECT_EQ(opens.take(), 0);

    // Without certificate checks the bundle is not read at all, as before.
    qn_config_edit().RequireWebCert = false;
    std::ofstream(kSystemBundle, std::ios::trunc) << read_all(both);
    opens.take();
    EXPECT_EQ(HttpRequest(second).perform(), 200);
    EXPECT_EQ(opens.take(), 0);
}

TEST_F(HttpRequestTest, TheBundleIsReadOnceUntilItChanges) {
    if (geteuid() != 0 || access(kSystemBundle, F_OK) != 0) GTEST_SKIP() << "needs root and " << kSystemBundle;
    LocalCollector first, second;
    ASSERT_TRUE(first.start());
    ASSERT_TRUE(second.start());
    Answer closing;
    closing.headers = {{"Connection", "close"}};
    first.set_default(Endpoint::Alive, closing);
    second.set_default(Endpoint::Alive, closing);
    TempDir dir;
    const fs::path both = dir.path / "both.pem";
    std::ofstream(both) << read_all(first.ca_file()) + read_all(second.ca_file());
    setenv("VARNIK_TEST_TRUSTED_URL", ("https://" + first.front() + "/api/collector/alive/").c_str(), 1);
    setenv("VARNIK_TEST_SECOND_URL", ("https://" + second.front() + "/api/collector/alive/").c_str(), 1);
    setenv("VARNIK_TEST_BOTH_CAS", both.c_str(), 1);
    EXPECT_EQ(run_with_trusted_bundle(read_all(first.ca_file()), "DISABLED_CaStoreChild.ReadsTheBundleOnceUntilItChanges"),
              0);
    std::set<int> ports;
    int requests = 0;
    while (auto r = first.wait_next(100ms)) {
        ports.insert(r->peer_port);
        ++requests;
    }
    EXPECT_EQ(requests, 6);
    EXPECT_EQ(ports.size(), 6u);  // each on a connection of its own, so each checked a certificate
    for (const char* name : {"VARNIK_TEST_TRUSTED_URL", "VARNIK_TEST_SECOND_URL", "VARNIK_TEST_BOTH_CAS"}) unsetenv(name);
}

// A proxy that tunnels one CONNECT to its target and keeps what it was asked.
class TunnelProxy {
public:
    TunnelProxy() : listener_(bound_listener(port_)) {
        thread_ = std::thread([this] { serve(); });
    }
    ~TunnelProxy() {
        shutdown(listener_.get(), SHUT_RDWR);
        thread_.join();
    }
    int port() const { return port_; }
    std::string request_head() {
        thread_.join();
        thread_ = std::thread([] {});
        return head_;
    }

private:
    void serve() {
        Fd client(accept(listener_.get(), nullptr, nullptr));
        if (!client.ok()) return;
        char buf[16384];
        while (head_.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = read(client.get(), buf, sizeof buf);
            if (n <= 0) return;
            head_.append(buf, static_cast<size_t>(n));
        }
        const size_t sp = head_.find(' '), colon = head_.rfind(':', head_.find(' ', sp + 1));
        const int target_port = atoi(head_.c_str() + colon + 1);
        Fd target(socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(target_port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(target.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
        const char ok[] = "HTTP/1.1 200 Connection established\r\n\r\n";
        if (write(client.get(), ok, sizeof ok - 1) < 0) return;
        pollfd fds[2] = {{client.get(), POLLIN, 0}, {target.get(), POLLIN, 0}};
        while (poll(fds, 2, 5000) > 0) {
            for (int i = 0; i < 2; ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
                const ssize_t n = read(fds[i].fd, buf, sizeof buf);
                if (n <= 0 || write(fds[1 - i].fd, buf, static_cast<size_t>(n)) != n) return;
            }
        }
    }
    int port_ = 0;
    Fd listener_;
    std::string head_;
    std::thread thread_;
};

TEST_F(HttpRequestTest, ProxyTunnelCarriesTheCredentials) {
    TunnelProxy proxy;
    collect_config& cfg = qn_config_edit();
    SET_TEXT(cfg.Proxy_Server, "127.0.0.1");
    SET_TEXT(cfg.Proxy_Port, std::to_string(proxy.port()));
    SET_TEXT(cfg.Proxy_Username, "proxyuser");
    SET_TEXT(cfg.Proxy_Password, "s3cr#t");
    EXPECT_EQ(HttpRequest(front_url("/api/collector/alive/").c_str()).perform(), 200);
    const std::string head = proxy.request_head();  // the request has closed its tunnel
    EXPECT_EQ(head.rfind("CONNECT " + collector->front() + " HTTP/1.1\r\n", 0), 0u) << head;
    // base64 of "proxyuser:s3cr#t"
    EXPECT_NE(head.find("Proxy-Authorization: Basic cHJveHl1c2VyOnMzY3IjdA==\r\n"), std::string::npos) << head;
    EXPECT_TRUE(collector->wait_for(Endpoint::Alive, 2s));
}

TEST_F(HttpRequestTest, ProxyWithoutPortOrUserWithoutPasswordIsNotUsed) {
    TunnelProxy proxy;
    collect_config& cfg = qn_config_edit();
    SET_TEXT(cfg.Proxy_Server, "127.0.0.1");  // no port: requests go direct
    SET_TEXT(cfg.Proxy_Username, "proxyuser");
    HttpRequest r(front_url("/api/collector/alive/").c_str());
    EXPECT_EQ(r.perform(), 200);
    EXPECT_TRUE(collector->wait_for(Endpoint::Alive, 2s));
}

TEST_F(HttpRequestTest, LogNeverShowsTheQueryOrProxySecrets) {
    TempDir dir;
    int closed_port = 0;
    { Fd s(bound_listener(closed_port)); }
    qn_init_logging(true);
    varnik_test::ConsoleCapture capture;
    {
        HttpRequest ok((front_url("/api/collector/config/") + kQuery).c_str());
        ok.perform();
        HttpRequest refused(("https://127.0.0.1:" + std::to_string(closed_port) + "/api/collector/version/" + kQuery).c_str());
        refused.perform();
        collect_config& cfg = qn_config_edit();
        SET_TEXT(cfg.Proxy_Server, "127.0.0.1");
        SET_TEXT(cfg.Proxy_Port, std::to_string(closed_port));
        SET_TEXT(cfg.Proxy_Username, "proxyuser");
        SET_TEXT(cfg.Proxy_Password, "pw-never-logged");
        HttpRequest proxied((front_url("/api/collector/request_file_path/") + kQuery).c_str());
        proxied.perform();
    }
    const std::string log = capture.text();
    EXPECT_EQ(log.find("collector_key="), std::string::npos) << log;
    EXPECT_EQ(log.find("K3y0fT3stAg3nt5"), std::string::npos) << log;
    EXPECT_EQ(log.find("pw-never-logged"), std::string::npos) << log;
    // An empty capture would pass the checks above without looking at anything.
    ASSERT_NE(log.find("CURL_EASY_PERFORM"), std::string::npos) << "the log was not captured:\n" << log;
    EXPECT_NE(log.find("[" + front_url("/api/collector/config/") + "] CURL_EASY_PERFORM succeeded (status = 200)"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("/api/collector/version/] CURL_EASY_PERFORM() failed : 7"), std::string::npos) << log;
}

// ---- Hostile answers, shut-down and the cost of many requests ----

constexpr uint64_t kMiB = 1 << 20;

TEST_F(HttpRequestTest, AnswerKeptInMemoryStopsAt16MiB) {
    const struct {
        uint64_t bytes;
        long status;
    } cases[] = {{16 * kMiB, 200}, {16 * kMiB + 1, 0}, {64 * kMiB, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        Answer a;
        a.generated_body = c.bytes;
        collector->script(Endpoint::Alive, a);
        std::string body, headers;
        HttpRequest r(front_url("/api/collector/alive/").c_str());
        r.set_output_string(body);
        r.set_response_header_string(headers);
        EXPECT_EQ(r.perform(), c.status);
        EXPECT_LE(body.size(), 16 * kMiB);
        if (c.status == 200) {
            EXPECT_EQ(body.size(), c.bytes);
        }
    }
}

TEST_F(HttpRequestTest, DownloadToAFileStopsAt512MiB) {
    FILE* sink = fopen("/dev/null", "w");
    ASSERT_TRUE(sink);
    Answer a;
    a.generated_body = 512 * kMiB + 1;
    collector->script(Endpoint::Version, a);
    HttpRequest r(front_url("/api/collector/version/").c_str());
    r.set_output_file(sink);
    EXPECT_EQ(r.perform(), 0);
    fclose(sink);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Hands the body callback a chunk that cannot be stored under an address space
// barely above what the process uses; exits 0 when it refused it with a short count.
[[noreturn]] void store_chunk_without_memory(const std::string& url, const std::string& chunk) {
    std::string body;
    HttpRequest r(url.c_str());
    r.set_output_string(body);
    std::ifstream statm("/proc/self/statm");
    unsigned long pages = 0;
    statm >> pages;
    const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + 4 * kMiB;
    rlimit tight{};
    tight.rlim_cur = tight.rlim_max = limit;
    setrlimit(RLIMIT_AS, &tight);
    const size_t kept = HttpRequest::_process_response_data(const_cast<char*>(chunk.data()), 1, chunk.size(), &r);
    _exit(kept == 0 ? 0 : 1);
}
#endif

// A body that cannot be stored for want of memory fails the transfer; the
// exception never unwinds through libcurl.
TEST_F(HttpRequestTest, NoExceptionLeavesTheBodyCallback) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's allocator does not throw under an address-space limit";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string chunk(12 * kMiB, 'x');
    const varnik_test::ChildrenTempDir child_tmp;
    EXPECT_EXIT(store_chunk_without_memory(front_url("/api/collector/alive/"), chunk), ::testing::ExitedWithCode(0), "");
#endif
}

TEST_F(HttpRequestTest, PendingShutDownCutsAStalledTransferWhateverTheTimeOut) {
    for (int timeout : {0, 60}) {
        SCOPED_TRACE(timeout);
        qn_config_edit().NetworkTimeout = timeout;
        Answer stalled;
        stalled.delay = 30s;
        collector->script(Endpoint::Alive, stalled);
        bool reached = false;
        std::thread terminate([&reached] {
            reached = collector->wait_for(Endpoint::Alive, 10s).has_value();
            std::this_thread::sleep_for(200ms);
            g_pending_signals[SIGTERM] = 1;
        });
        const auto start = std::chrono::steady_clock::now();
        HttpRequest r(front_url("/api/collector/alive/").c_str());
        EXPECT_EQ(r.perform(), 0);
        terminate.join();
        const auto took = std::chrono::steady_clock::now() - start;
        g_pending_signals[SIGTERM] = 0;
        EXPECT_TRUE(reached) << "the request never reached the collector";
        EXPECT_LT(took, 10s);  // the server would stall 30 s
    }
}

TEST_F(HttpRequestTest, NothingIsSentWhileAShutDownIsPending) {
    for (int sig : {SIGINT, SIGTERM, SIGUSR1}) {
        g_pending_signals[sig] = 1;
        HttpRequest r(front_url("/api/collector/alive/").c_str());
        EXPECT_EQ(r.perform(), 0) << sig;
        g_pending_signals[sig] = 0;
    }
    EXPECT_FALSE(collector->wait_next(300ms));
    HttpRequest after(front_url("/api/collector/alive/").c_str());
    EXPECT_EQ(after.perform(), 200);
}

// Runs the disabled test `filter` in a child with a network of its own (only
// the loopback, brought up) whose resolver asks 127.0.0.1 and waits 30 s.
int run_with_own_name_server(const std::string& filter) {
    TempDir dir;
    const fs::path resolv = dir.path / "resolv.conf";
    std::ofstream(resolv) << "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n";
    const std::string resolv_path = resolv.string();
    return varnik_test::rerun_disabled_test(filter, [&resolv_path] {
        if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(resolv_path.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
            return false;
        const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq lo{};
        memcpy(lo.ifr_name, "lo", 3);
        const bool up = s >= 0 && ioctl(s, SIOCGIFFLAGS, &lo) == 0 && (lo.ifr_flags |= IFF_UP, ioctl(s, SIOCSIFFLAGS, &lo) == 0);
        if (s >= 0) close(s);
        return up;
    });
}

// Only run by AShutDownCutsANameLookupThatGetsNoAnswer, in its child.
TEST(DISABLED_SilentNameServerChild, ShutDownCutsTheLookup) {
    reset_settings();
    qn_config_edit().NetworkTimeout = 0;  // only the shut-down may end the transfer
    const Fd server(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(server.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_GE(qn_shutdown_wake_fd(), 0);
    std::mutex m;
    std::condition_variable changed;
    bool returned = false, asked = false, still_waiting = false;
    std::thread name_server([&] {
        pollfd question{server.get(), POLLIN, 0};
        asked = poll(&question, 1, 30000) == 1;  // held, never answered
        signal_handler(SIGTERM);
        std::unique_lock lock(m);
        // Far beyond a cut transfer; the resolver itself gives up only after 30 s.
        still_waiting = !changed.wait_for(lock, 20s, [&] { return returned; });
    });
    HttpRequest r("https://collector.varnik.test:8443/api/collector/alive/");
    EXPECT_EQ(r.perform(), 0);
    {
        std::lock_guard lock(m);
        returned = true;
    }
    changed.notify_all();
    name_server.join();
    g_pending_signals[SIGTERM] = 0;
    EXPECT_TRUE(asked) << "the name was never looked up";
    EXPECT_FALSE(still_waiting) << "the transfer waited for the name server";
}

TEST_F(HttpRequestTest, AShutDownCutsANameLookupThatGetsNoAnswer) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    EXPECT_EQ(run_with_own_name_server("DISABLED_SilentNameServerChild.ShutDownCutsTheLookup"), 0);
}

// One connection (and its TLS session) serves request after request, while
// the server keeps it open.
TEST_F(HttpRequestTest, RequestsReuseOneConnection) {
    Options o;
    o.keep_alive_s = 1;
    LocalCollector keeping(o);
    ASSERT_TRUE(keeping.start());
    for (int i = 0; i < 3; ++i) {
        HttpRequest r(("https://" + keeping.front() + "/api/collector/alive/").c_str());
        r.set_post_fields("collector_id=77");
        EXPECT_EQ(r.perform(), 200);
    }
    std::vector<int> ports;
    while (auto req = keeping.wait_next(500ms)) ports.push_back(req->peer_port);
    ASSERT_EQ(ports.size(), 3u);
    EXPECT_EQ(ports[1], ports[0]);
    EXPECT_EQ(ports[2], ports[0]);
}

// A plain-HTTP server that answers the first request of its first connection,
// then resets that connection at the next request without an answer (as a
// server closes an idle connection while a request goes out); a new connection is answered.
class ResettingServer {
public:
    ResettingServer() : listener_(bound_listener(port_)) {
        thread_ = std::thread([this] { serve(); });
    }
    ~ResettingServer() {
        shutdown(listener_.get(), SHUT_RDWR);
        thread_.join();
    }
    int port() const { return port_; }
    int requests() const { return requests_; }

private:
    static bool read_request(int fd) {
        std::string in;
        char buf[4096];
        while (in.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) return false;
            in.append(buf, static_cast<size_t>(n));
        }
        const size_t head = in.find("\r\n\r\n") + 4;
        const size_t at = in.find("Content-Length: ");
        const size_t length = at == std::string::npos ? 0 : strtoul(in.c_str() + at + 16, nullptr, 10);
        for (size_t have = in.size() - head; have < length;) {
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) return false;
            have += static_cast<size_t>(n);
        }
        return true;
    }
    static void answer(int fd) {
        const char ok[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
        if (write(fd, ok, sizeof ok - 1) < 0) return;
    }
    void serve() {
        {
            Fd first(accept(listener_.get(), nullptr, nullptr));
            if (first.get() < 0 || !read_request(first.get())) return;
            ++requests_;
            answer(first.get());
            if (!read_request(first.get())) return;
            ++requests_;
            const linger reset{1, 0};
            setsockopt(first.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        }
        Fd second(accept(listener_.get(), nullptr, nullptr));
        if (second.get() < 0 || !read_request(second.get())) return;
        ++requests_;
        answer(second.get());
    }
    int port_ = 0;
    Fd listener_;
    std::atomic<int> requests_{0};
    std::thread thread_;
};

// libcurl sends the request again itself; kept connections must never cost an answer.
TEST_F(HttpRequestTest, KeptConnectionResetByTheServerIsSentAgainOnAFreshOne) {
    ResettingServer server;
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/api/collector/alive/";
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        std::string body;
        HttpRequest r(url.c_str());
        r.set_post_fields("collector_id=77");
        r.set_output_string(body);
        EXPECT_EQ(r.perform(), 200);
        EXPECT_EQ(body, "ok");
    }
    EXPECT_EQ(server.requests(), 3);
}

// The client end of the connection from a local port of this process.
struct ClientEnd {
    std::string link;  // as /proc shows it: "socket:[inode]"; empty when none was found
    bool close_on_exec = false;
};

ClientEnd client_end(int local_port) {
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        const int fd = atoi(entry.path().filename().c_str());
        sockaddr_in a{};
        socklen_t len = sizeof a;
        struct stat st;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET ||
            ntohs(a.sin_port) != local_port || fstat(fd, &st) != 0)
            continue;
        const int flags = fcntl(fd, F_GETFD);
        return {"socket:[" + std::to_string(st.st_ino) + "]", flags >= 0 && (flags & FD_CLOEXEC) != 0};
    }
    return {};
}

// What a command the agent spawns holds open: its own /proc fd links, as ls
// shows them. The listing names its own output file; empty when ls failed.
std::string child_descriptors(const fs::path& dir) {
    const fs::path listing = dir / "fds.txt";
    const Fd out(open(listing.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    const char* const argv[] = {"ls", "-l", "/proc/self/fd", nullptr};
    if (!out.ok() || agent_utils::qn_exec_argv(argv, out.get()) != 0) return "";
    return read_all(listing);
}

// Scripts and commands run while an upload is under way, or while its
// connection is kept for the next request; none of them may hold that connection.
TEST_F(HttpRequestTest, SpawnedCommandsNeverInheritTheConnection) {
    Options o;
    o.keep_alive_s = 5;
    LocalCollector keeping(o);
    ASSERT_TRUE(keeping.start());
    TempDir dir;
    std::mutex m;
    ClientEnd during;
    std::string spawned_during;
    keeping.on_request([&](const RecordedRequest& req, const Answer&) {
        std::lock_guard<std::mutex> lock(m);
        during = client_end(req.peer_port);
        spawned_during = child_descriptors(dir.path);
    });
    HttpRequest r(("https://" + keeping.front() + "/api/collector/alive/").c_str());
    r.set_post_fields("collector_id=77");
    EXPECT_EQ(r.perform(), 200);
    keeping.on_request(nullptr);
    const auto req = keeping.wait_next(2s);
    ASSERT_TRUE(req);

    std::lock_guard<std::mutex> lock(m);
    ASSERT_FALSE(during.link.empty());
    EXPECT_TRUE(during.close_on_exec);
    ASSERT_NE(spawned_during.find("fds.txt"), std::string::npos) << spawned_during;
    EXPECT_EQ(spawned_during.find(during.link), std::string::npos) << spawned_during;
    const ClientEnd kept = client_end(req->peer_port);
    ASSERT_EQ(kept.link, during.link);  // the connection is kept for the next request
    const std::string spawned_after = child_descriptors(dir.path);
    ASSERT_NE(spawned_after.find("fds.txt"), std::string::npos) << spawned_after;
    EXPECT_EQ(spawned_after.find(kept.link), std::string::npos) << spawned_after;
}

}  // namespace
