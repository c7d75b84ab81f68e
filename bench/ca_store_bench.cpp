// The processor time of a verified request on a new connection through the
// agent's HTTP client, against a plain libcurl request doing the same work
// the way every request did before: a new transfer handle, so the CA bundle is
// parsed again for each connection. The system bundle (here the host's, with
// the local collector's authority added) is bind-mounted in a mount namespace
// of this process, so the client finds it where it looks. The collector
// closes every connection, so each request makes a TLS handshake and checks
// the certificate. Prints the main thread's time per request of both and the
// ratio; exits 1 above 0.5. Needs root.
//
//   build/bench/ca_store_bench [REQUESTS]
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include "daemon/qn_config.h"
#include "daemon/qn_http_request.h"
#include "local_collector.h"

using namespace local_collector;

namespace {

constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";
constexpr double kTarget = 0.5;

double thread_cpu_ms() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

size_t drop(char*, size_t size, size_t count, void*) { return size * count; }

// A request as every request was made before: its own transfer handle and
// transfer, the same certificate checks, sessions shared as the client shares them.
long plain_request(const std::string& url, CURLSH* share) {
    CURL* h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_SHARE, share);
    curl_easy_setopt(h, CURLOPT_CAINFO, kSystemBundle);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, drop);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    long status = 0;
    if (curl_easy_perform(h) == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(h);
    return status;
}

// The bundle file outside the namespace; removed whatever happens.
struct BundleFile {
    std::string path;
    ~BundleFile() {
        if (!path.empty()) unlink(path.c_str());
    }
};

}  // namespace

int main(int argc, char** argv) {
    const int requests = argc > 1 ? atoi(argv[1]) : 50;
    if (geteuid() != 0 || requests <= 0) {
        fprintf(stderr, "usage (as root): ca_store_bench [REQUESTS]\n");
        return 2;
    }
    // Before any thread: the namespace is the whole process's.
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        perror("ca_store_bench: private mount namespace");
        return 2;
    }
    Options o;
    o.record_files = false;
    LocalCollector collector(o);
    if (!collector.start()) return 2;
    Answer closing;
    closing.headers = {{"Connection", "close"}};
    collector.set_default(Endpoint::Alive, closing);

    char name[] = "/tmp/ca_store_bench.XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) return 2;
    close(fd);
    BundleFile bundle{name};
    std::ofstream(bundle.path) << read_text(kSystemBundle) << read_text(collector.ca_file());
    if (mount(bundle.path.c_str(), kSystemBundle, nullptr, MS_BIND, nullptr) != 0) {
        perror("ca_store_bench: bind the bundle");
        return 2;
    }

    collect_config& cfg = qn_config_edit();
    cfg.RequireWebCert = true;
    cfg.NetworkTimeout = 30;
    const std::string url = "https://" + collector.front() + "/api/collector/alive/";

    int failed = 0;
    double start = thread_cpu_ms();
    for (int i = 0; i < requests; ++i) failed += HttpRequest(url.c_str()).perform() != 200;
    const double client_ms = (thread_cpu_ms() - start) / requests;

    CURLSH* share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    start = thread_cpu_ms();
    for (int i = 0; i < requests; ++i) failed += plain_request(url, share) != 200;
    const double plain_ms = (thread_cpu_ms() - start) / requests;
    curl_share_cleanup(share);

    const double ratio = client_ms / plain_ms;
    printf("verified request on a new connection, %d each: client %.2f ms, a new transfer handle each %.2f ms "
           "(bundle of %zu bytes); ratio %.2f (target <= %.2f)\n",
           requests, client_ms, plain_ms, read_text(kSystemBundle).size(), ratio, kTarget);
    if (failed > 0) fprintf(stderr, "ca_store_bench: %d requests were not answered 200\n", failed);
    return failed == 0 && ratio <= kTarget ? 0 : 1;
}
