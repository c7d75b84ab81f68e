#include "daemon/qn_http_request.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "daemon/qn_collector.h"
#include "daemon/qn_config.h"
#include "daemon/qn_data_collection.h"
#include "foundation/qn_logging.h"
#include "foundation/qn_path_utils.h"

namespace {

constexpr const char* kCaBundles[] = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/ca-bundle.pem",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/certs/ca-certificates.crt",
    "/etc/opt/csw/ssl/certs/ca-certificates.crt",
    "/var/ssl/certs/cacert.pem",
};
constexpr int kDefaultNetworkTimeout = 120;  // s
// How long the transfer loop waits for its sockets at most; a shut-down signal
// ends the wait at once through the wake descriptor, and libcurl shortens it
// for its own timers.
constexpr int kTransferPollMs = 1000;
// How long a CA store loaded from the bundle serves, at most.
constexpr long kCaStoreKeptSeconds = 86400;
// A download into a file asks the writing gate again after this many bytes.
constexpr uint64_t kGateCheckBytes = 1ull << 20;

std::once_flag g_setup_once;
char g_ca_bundle[260];
CURLSH* g_share = nullptr;
// libcurl resolves on threads of its own and requests may come from more than one thread.
std::array<std::mutex, CURL_LOCK_DATA_LAST> g_share_locks;

void share_lock(CURL*, curl_lock_data data, curl_lock_access, void*) { g_share_locks[data].lock(); }
void share_unlock(CURL*, curl_lock_data data, void*) { g_share_locks[data].unlock(); }

void find_ca_bundle() {
    for (const char* path : kCaBundles) {
        if (access(path, F_OK) != 0) continue;
        snprintf(g_ca_bundle, sizeof g_ca_bundle, "%s", path);
        qn_log(4, 0, "using ca cert file : %s", g_ca_bundle);
        return;
    }
    qn_log(4, 0, "no ca cert file discovered");
}

void share_data(curl_lock_data data, const char* name) {
    const CURLSHcode rc = curl_share_setopt(g_share, CURLSHOPT_SHARE, data);
    if (rc != CURLSHE_OK) qn_log(2, 0, "curl_share_setopt(%s) failed : %d", name, static_cast<int>(rc));
}

struct MultiFree {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
using MultiPtr = std::unique_ptr<CURLM, MultiFree>;

// The CA bundle as a stat of its path shows it; a change of any field means
// the file was replaced or rewritten.
struct BundleStamp {
    bool present = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    timespec ctime{};

    bool operator==(const BundleStamp& o) const {
        return present == o.present && dev == o.dev && ino == o.ino && size == o.size &&
               mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
               ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
    }
};

BundleStamp stamp_of(const char* path) {
    struct stat st;
    if (!path[0] || stat(path, &st) != 0) return {};
    return {true, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

// The multi handle every transfer runs in. libcurl keeps the CA store it
// loaded from the bundle there, so the bundle is parsed once and not at every
// connection (a parse costs some 20 ms); the store is dropped when the bundle
// changes, and libcurl reads it again at least once a day. A transfer that
// finds it busy (another thread's) runs in a multi handle of its own.
struct TransferMulti {
    std::mutex mutex;
    MultiPtr handle;
    BundleStamp bundle;
};
TransferMulti g_transfer_multi;

// The process's multi handle for the caller that holds its lock: made again
// when the bundle changed since the store in it was loaded.
CURLM* kept_multi() {
    TransferMulti& m = g_transfer_multi;
    const BundleStamp now = stamp_of(g_ca_bundle);
    if (m.handle && !(now == m.bundle)) {
        qn_log(4, 0, "ca cert file changed, it is read again : %s", g_ca_bundle);
        m.handle.reset();
    }
    if (!m.handle) {
        m.handle.reset(curl_multi_init());
        m.bundle = now;
    }
    return m.handle.get();
}

void process_setup() {
    find_ca_bundle();
    curl_global_init(CURL_GLOBAL_ALL);
    g_share = curl_share_init();
    if (g_share) {
        curl_share_setopt(g_share, CURLSHOPT_LOCKFUNC, share_lock);
        curl_share_setopt(g_share, CURLSHOPT_UNLOCKFUNC, share_unlock);
        share_data(CURL_LOCK_DATA_DNS, "CURL_LOCK_DATA_DNS");
        // Requests come every second during an outage: one connection and one TLS session serve them all.
        share_data(CURL_LOCK_DATA_CONNECT, "CURL_LOCK_DATA_CONNECT");
        share_data(CURL_LOCK_DATA_SSL_SESSION, "CURL_LOCK_DATA_SSL_SESSION");
    }
    atexit(_cleanup);
}

template <typename T>
bool set_option(CURL* h, CURLoption option, T value, const char* option_name, const std::string& tag) {
    const CURLcode rc = curl_easy_setopt(h, option, value);
    if (rc == CURLE_OK) return true;
    qn_log(2, 0, "[%s] CURL_EASY_SETOPT(%s) failed : %d", tag.c_str(), option_name, static_cast<int>(rc));
    return false;
}

// libcurl makes its sockets without close-on-exec: a script or command spawned
// while a connection is open, or kept for the next request, would hold it.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
    return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// A settings load never stores a negative time-out (it warns then, once); one
// set otherwise would fail every transfer at once.
int network_timeout() {
    const int timeout = qn_config->NetworkTimeout;
    return timeout >= 0 ? timeout : kDefaultNetworkTimeout;
}

}  // namespace

void _cleanup() {
    g_transfer_multi.handle.reset();  // its easy handles are gone; it goes before the share
    if (g_share) curl_share_cleanup(g_share);
    g_share = nullptr;
    curl_global_cleanup();
}

std::string HttpRequest::tag() const { return url.substr(0, url.find('?')); }

HttpRequest::HttpRequest(const char* u) : url(u ? u : "") {
    std::call_once(g_setup_once, process_setup);
    handle.reset(curl_easy_init());
    if (!handle) {
        qn_log(2, 0, "[%s] curl_easy_init() failed", tag().c_str());
        return;
    }
    if (!setup_handle()) handle.reset();
}

HttpRequest::~HttpRequest() = default;

bool HttpRequest::setup_handle() {
    CURL* h = handle.get();
    const std::string t = tag();
    const qn_config_snapshot held = qn_config.snapshot();
    const collect_config& cfg = *held;
#if LIBCURL_VERSION_NUM >= 0x075700
    // A transfer cut short during a name lookup leaves the lookup thread to end
    // by itself: a shut-down must not wait out the name server's time-out.
    curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L);
#endif
    if (!set_option(h, CURLOPT_SHARE, g_share, "CURLOPT_SHARE", t) ||
        !set_option(h, CURLOPT_OPENSOCKETFUNCTION, open_socket, "CURLOPT_OPENSOCKETFUNCTION", t) ||
        !set_option(h, CURLOPT_TIMEOUT, static_cast<long>(network_timeout()), "CURLOPT_TIMEOUT", t) ||
        !set_option(h, CURLOPT_URL, url.c_str(), "CURLOPT_URL", t))
        return false;
    if (cfg.Proxy_Server[0] && cfg.Proxy_Port[0]) {
        const std::string proxy = std::string(cfg.Proxy_Server) + ":" + cfg.Proxy_Port;
        if (!set_option(h, CURLOPT_PROXY, proxy.c_str(), "CURLOPT_PROXY", t) ||
            !set_option(h, CURLOPT_HTTPPROXYTUNNEL, 1L, "CURLOPT_HTTPPROXYTUNNEL", t))
            return false;
    }
    if (cfg.Proxy_Username[0] && cfg.Proxy_Password[0]) {
        std::string credentials = std::string(cfg.Proxy_Username) + ":" + cfg.Proxy_Password;
        const bool ok = set_option(h, CURLOPT_PROXYUSERPWD, credentials.c_str(), "CURLOPT_PROXYUSERPWD", t);
        // libcurl keeps its own copy; ours does not linger in freed memory.
        std::fill(credentials.begin(), credentials.end(), '\0');
        if (!ok) return false;
    }
    if (g_ca_bundle[0]) {
        if (!set_option(h, CURLOPT_CAINFO, g_ca_bundle, "CURLOPT_CAINFO", t)) return false;
        // The bundle alone holds the trusted authorities: libcurl keeps a loaded
        // store only when no certificate directory is searched beside it.
        curl_easy_setopt(h, CURLOPT_CAPATH, static_cast<char*>(nullptr));
#if LIBCURL_VERSION_NUM >= 0x075700
        // A libcurl that does not know the option reads the bundle at every connection.
        curl_easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, kCaStoreKeptSeconds);
#endif
    }
    const long verify = cfg.RequireWebCert ? 1L : 0L;
    const std::string agent = std::string("Linux Fernlight Svc : ") + cfg.hostname;
    return set_option(h, CURLOPT_SSL_VERIFYPEER, verify, "CURLOPT_SSL_VERIFYPEER", t) &&
           set_option(h, CURLOPT_SSL_VERIFYHOST, verify ? 2L : 0L, "CURLOPT_SSL_VERIFYHOST", t) &&
           set_option(h, CURLOPT_ERRORBUFFER, error, "CURLOPT_ERRORBUF", t) &&
           set_option(h, CURLOPT_HEADERDATA, this, "CURLOPT_HEADERDATA", t) &&
           set_option(h, CURLOPT_HEADERFUNCTION, _process_response_header_data, "CURLOPT_HEADERFUNCTION", t) &&
           set_option(h, CURLOPT_WRITEDATA, this, "CURLOPT_WRITEDATA", t) &&
           set_option(h, CURLOPT_WRITEFUNCTION, _process_response_data, "CURLOPT_WRITEFUNCTION", t) &&
           set_option(h, CURLOPT_USERAGENT, agent.c_str(), "CURLOPT_USERAGENT", t) &&
           set_option(h, CURLOPT_XFERINFODATA, this, "CURLOPT_XFERINFODATA", t) &&
           set_option(h, CURLOPT_XFERINFOFUNCTION, _process_progress, "CURLOPT_XFERINFOFUNCTION", t) &&
           set_option(h, CURLOPT_NOPROGRESS, 0L, "CURLOPT_NOPROGRESS", t) &&
           // The platform speaks HTTP/1.1; never negotiate anything else.
           set_option(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1), "CURLOPT_HTTP_VERSION", t);
}

bool HttpRequest::append_header(const char* line) {
    if (!handle) return false;
    curl_slist* next = curl_slist_append(headers.get(), line);
    if (!next) {
        qn_log(2, 0, "[%s] failed to append header", tag().c_str());
        return false;
    }
    headers.release();
    headers.reset(next);
    return true;
}

bool HttpRequest::add_form_part(const char* name, CURLcode (*fill)(curl_mimepart*, const char*), const char* arg) {
    if (!handle) return false;
    if (!form) form.reset(curl_mime_init(handle.get()));
    curl_mimepart* part = form ? curl_mime_addpart(form.get()) : nullptr;
    CURLcode rc = part ? curl_mime_name(part, name) : CURLE_OUT_OF_MEMORY;
    if (rc == CURLE_OK) rc = fill(part, arg);
    if (rc == CURLE_OK) return true;
    qn_log(2, 0, "[%s] CURL_FORMADD() failed : %d", tag().c_str(), static_cast<int>(rc));
    return false;
}

bool HttpRequest::append_string_for_upload(const char* name, const char* value) {
    return add_form_part(name, [](curl_mimepart* p, const char* v) { return curl_mime_data(p, v, CURL_ZERO_TERMINATED); },
                         value);
}

// The file is read at perform time; the part's file name is the path's base name.
bool HttpRequest::append_file_for_upload(const char* name, const char* path) {
    return add_form_part(name, curl_mime_filedata, path);
}

namespace {

// A file part read from the descriptor opened when the form was built.
struct OpenFilePart {
    int fd;
    curl_off_t offset;
};

size_t read_open_file(char* buffer, size_t size, size_t count, void* arg) {
    auto* f = static_cast<OpenFilePart*>(arg);
    for (;;) {
        const ssize_t n = pread(f->fd, buffer, size * count, f->offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return CURL_READFUNC_ABORT;
        f->offset += n;
        return static_cast<size_t>(n);
    }
}

int seek_open_file(void* arg, curl_off_t offset, int origin) {
    if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
    static_cast<OpenFilePart*>(arg)->offset = offset;
    return CURL_SEEKFUNC_OK;
}

void free_open_file(void* arg) {
    std::unique_ptr<OpenFilePart> f(static_cast<OpenFilePart*>(arg));
    close(f->fd);
}

}  // namespace

bool HttpRequest::append_regular_file_for_upload(const char* name, const char* path) {
    auto file = std::make_unique<OpenFilePart>(OpenFilePart{qn_open_regular(path, O_RDONLY), 0});
    struct stat st{};
    if (file->fd < 0 || fstat(file->fd, &st) != 0) {
        qn_log(2, 0, "[%s] upload file refused, not a regular file : %s (%s)", tag().c_str(), path, strerror(errno));
        if (file->fd >= 0) close(file->fd);
        return false;
    }
    if (!form && handle) form.reset(curl_mime_init(handle.get()));
    curl_mimepart* part = form ? curl_mime_addpart(form.get()) : nullptr;
    CURLcode rc = part ? curl_mime_name(part, name) : CURLE_OUT_OF_MEMORY;
    const char* slash = strrchr(path, '/');
    if (rc == CURLE_OK) rc = curl_mime_filename(part, slash ? slash + 1 : path);
    if (rc == CURLE_OK)
        rc = curl_mime_data_cb(part, st.st_size, read_open_file, seek_open_file, free_open_file, file.get());
    if (rc == CURLE_OK) {
        file.release();  // the form closes it
        return true;
    }
    close(file->fd);
    qn_log(2, 0, "[%s] CURL_FORMADD() failed : %d", tag().c_str(), static_cast<int>(rc));
    return false;
}

bool HttpRequest::set_unix_sock_path(const char* path) {
    if (!handle) return false;
    const CURLcode rc = curl_easy_setopt(handle.get(), CURLOPT_UNIX_SOCKET_PATH, path);
    if (rc == CURLE_OK) return true;
    if (rc == CURLE_UNKNOWN_OPTION)
        qn_log(2, 0, "[%s] CURL_EASY_SETOPT(CURLOPT_UNIX_SOCKET_PATH) failed (Unsupported Option)", tag().c_str());
    else
        qn_log(2, 0, "[%s] CURL_EASY_SETOPT CURLOPT_UNIX_SOCKET_PATH", tag().c_str());
    return false;
}

long HttpRequest::perform() {
    if (!handle) return 0;
    CURL* h = handle.get();
    const std::string t = tag();
    if (form && !set_option(h, CURLOPT_MIMEPOST, form.get(), "CURLOPT_HTTPPOST", t)) return 0;
    if (headers && !set_option(h, CURLOPT_HTTPHEADER, headers.get(), "CURLOPT_HTTPHEADER", t)) return 0;
    if (!post_fields.empty() && !set_option(h, CURLOPT_POSTFIELDS, post_fields.c_str(), "CURLOPT_POSTFIELDS", t))
        return 0;
    if (debug && !set_option(h, CURLOPT_VERBOSE, 1L, "CURLOPT_VERBOSE", t)) return 0;
    // A shut-down waits for no answer, however long the time-out.
    if (qn_shutdown_pending()) {
        qn_log(4, 0, "[%s] not sent: the agent is shutting down", t.c_str());
        return 0;
    }

    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
    error[0] = '\0';
    file_bytes = next_gate_check = 0;
    stopped_because = nullptr;
    const CURLcode rc = run_transfer();
    if (stopped_because) qn_log(2, 0, "[%s] transfer stopped: %s", t.c_str(), stopped_because);
    if (rc != CURLE_OK) {
        qn_log(2, 0, "[%s] CURL_EASY_PERFORM() failed : %d", t.c_str(), static_cast<int>(rc));
        const size_t n = strlen(error);
        if (n > 0) qn_log(2, 0, "[%s] CURL_EASY_PERFORM error: %s%s", t.c_str(), error, error[n - 1] == '\n' ? "" : "\n");
    }
    long status = 0;
    const CURLcode info = curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (info != CURLE_OK) {
        qn_log(2, 0, "[%s] CURL_EASY_GETINFO(CURLINFO_RESPONSE_CODE) failed : %ld", t.c_str(), static_cast<long>(info));
        return rc == CURLE_OK ? status : 0;
    }
    // A transfer cut short (a body that could not be stored) is no answer, whatever status line came.
    if (rc != CURLE_OK) return 0;
    qn_log(4, 0, "[%s] CURL_EASY_PERFORM succeeded (status = %ld)", t.c_str(), status);
    return status;
}

CURLcode HttpRequest::run_transfer() {
    std::unique_lock<std::mutex> kept(g_transfer_multi.mutex, std::try_to_lock);
    MultiPtr own;
    if (!kept) own.reset(curl_multi_init());
    CURLM* multi = kept ? kept_multi() : own.get();
    CURL* h = handle.get();
    if (!multi || curl_multi_add_handle(multi, h) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
    CURLcode result = CURLE_OK;
    for (bool done = false; !done;) {
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            result = CURLE_OUT_OF_MEMORY;
            break;
        }
        int left = 0;
        while (const CURLMsg* msg = curl_multi_info_read(multi, &left)) {
            if (msg->msg != CURLMSG_DONE) continue;
            result = msg->data.result;
            done = true;
        }
        if (done) break;
        if (running == 0 || qn_shutdown_pending()) {
            if (running != 0) stopped_because = "the agent is shutting down";
            result = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        curl_waitfd wake{qn_shutdown_wake_fd(), CURL_WAIT_POLLIN, 0};
        curl_multi_poll(multi, &wake, wake.fd >= 0 ? 1 : 0, kTransferPollMs, nullptr);
        // A byte of a signal already served must not keep the poll from waiting.
        if (wake.revents != 0) qn_shutdown_woke();
    }
    curl_multi_remove_handle(multi, h);
    return result;
}

// Every callback returns a short count instead of throwing: no exception may cross libcurl.
bool HttpRequest::keep_in_string(std::string& sink, const char* data, size_t bytes, const char* what) {
    if (bytes > kMaxAnswerInMemory - std::min<uint64_t>(sink.size(), kMaxAnswerInMemory)) {
        stopped_because = what;
        return false;
    }
    try {
        sink.append(data, bytes);
        return true;
    } catch (...) {
        stopped_because = "no memory for the answer";
        return false;
    }
}

// A short write makes libcurl fail the transfer, so a truncated download is never taken for whole.
bool HttpRequest::write_to_file(const char* data, size_t bytes) {
    if (bytes > kMaxDownloadToFile - file_bytes) {
        stopped_because = "download larger than 512 MiB";
        return false;
    }
    if (file_bytes >= next_gate_check) {
        if (!agent_utils::qn_download_may_grow(fileno(out_file))) {
            stopped_because = "the file system of the download is full";
            return false;
        }
        next_gate_check = file_bytes + kGateCheckBytes;
    }
    const size_t written = fwrite(data, 1, bytes, out_file);
    file_bytes += written;
    return written == bytes;
}

size_t HttpRequest::_process_response_header_data(char* data, size_t size, size_t count, void* object) {
    auto* self = static_cast<HttpRequest*>(object);
    const size_t bytes = size * count;
    if (!self || !self->header_string) return bytes;
    return self->keep_in_string(*self->header_string, data, bytes, "answer headers larger than 16 MiB") ? bytes : 0;
}

size_t HttpRequest::_process_response_data(char* data, size_t size, size_t count, void* object) {
    auto* self = static_cast<HttpRequest*>(object);
    const size_t bytes = size * count;
    if (!self) return bytes;
    if (self->out_string)
        return self->keep_in_string(*self->out_string, data, bytes, "answer larger than 16 MiB") ? bytes : 0;
    if (self->out_file) return self->write_to_file(data, bytes) ? bytes : 0;
    return bytes;
}

int HttpRequest::_process_progress(void* object, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    if (!qn_shutdown_pending()) return 0;
    if (auto* self = static_cast<HttpRequest*>(object)) self->stopped_because = "the agent is shutting down";
    return 1;
}
