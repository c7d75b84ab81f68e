#include "local_collector.h"
#include "sample_log_config.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "sample_polled_config.h"

namespace local_collector {
namespace fs = std::filesystem;

namespace {

// ---- Certificates: an issuing authority of our own and a server certificate it signs.

struct X509Free { void operator()(X509* x) const { X509_free(x); } };
struct KeyFree { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };
struct ExtFree { void operator()(X509_EXTENSION* e) const { X509_EXTENSION_free(e); } };
using X509Ptr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

KeyPtr make_key() { return KeyPtr(EVP_EC_gen("P-256")); }

bool add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    std::unique_ptr<X509_EXTENSION, ExtFree> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
    return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

X509Ptr make_cert(EVP_PKEY* key, const char* common_name, X509* issuer, long serial) {
    X509Ptr cert(X509_new());
    if (!cert) return nullptr;
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("varnik local collector"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1,
                               -1, 0);
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
    return cert;
}

std::string san_text(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& n : names) {
        if (!text.empty()) text += ",";
        const bool ip = !n.empty() && n.find_first_not_of("0123456789.") == std::string::npos;
        text += (ip ? "IP:" : "DNS:") + n;
    }
    return text;
}

bool write_pem(const std::string& path, X509* cert, EVP_PKEY* key) {
    FILE* f = fopen(path.c_str(), "w");
    if (!f) return false;
    bool ok = cert ? PEM_write_X509(f, cert) == 1 : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    ok = (fclose(f) == 0) && ok;
    return ok;
}

struct Credentials {
    X509Ptr cert;
    KeyPtr key;
};

std::optional<Credentials> make_credentials(const Options& o, const std::string& ca_path,
                                            const std::string& cert_path, const std::string& key_path) {
    KeyPtr ca_key = make_key(), key = make_key();
    if (!ca_key || !key) return std::nullopt;
    X509Ptr ca = make_cert(ca_key.get(), "varnik local collector CA", nullptr, 1);
    if (!ca || !add_ext(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE") ||
        !add_ext(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
        !add_ext(ca.get(), ca.get(), NID_subject_key_identifier, "hash") ||
        X509_sign(ca.get(), ca_key.get(), EVP_sha256()) == 0)
        return std::nullopt;
    const char* cn = o.cert_names.empty() ? "localhost" : o.cert_names.front().c_str();
    X509Ptr cert = make_cert(key.get(), cn, ca.get(), 2);
    if (!cert || !add_ext(cert.get(), ca.get(), NID_basic_constraints, "CA:FALSE") ||
        !add_ext(cert.get(), ca.get(), NID_ext_key_usage, "serverAuth") ||
        !add_ext(cert.get(), ca.get(), NID_authority_key_identifier, "keyid:always") ||
        (!o.cert_names.empty() && !add_ext(cert.get(), ca.get(), NID_subject_alt_name, san_text(o.cert_names))) ||
        X509_sign(cert.get(), ca_key.get(), EVP_sha256()) == 0)
        return std::nullopt;
    if (!write_pem(ca_path, ca.get(), nullptr) || !write_pem(cert_path, cert.get(), nullptr) ||
        !write_pem(key_path, nullptr, key.get()))
        return std::nullopt;
    return Credentials{std::move(cert), std::move(key)};
}

// ---- Paths and texts.

struct EndpointRow {
    Endpoint endpoint;
    const char* path;
    const char* name;
};
constexpr EndpointRow kFrontEnd[] = {
    {Endpoint::Config, "/api/collector/config/", "config"},
    {Endpoint::LogConfig, "/api/collector/logconfig/", "logconfig"},
    {Endpoint::Version, "/api/collector/version/", "version"},
    {Endpoint::RequestFilePath, "/api/collector/request_file_path/", "request_file_path"},
    {Endpoint::Alive, "/api/collector/alive/", "alive"},
    {Endpoint::TimeUpdate, "/api/collector/time/update/", "time"},
    {Endpoint::Init, "/api/collector/init//", "init"},
    {Endpoint::PolledDataSync, "/api/collector/polled_data/sync/", "polled_data_sync"},
};

bool iequal(const std::string& a, const std::string& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return tolower(x) == tolower(y); });
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(tolower(c));
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

std::string url_decode(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Request names become file names: nothing that could leave the directory.
std::string safe_file_name(const std::string& s) {
    std::string out;
    for (char c : s.substr(0, 80)) out += (isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') ? c : '_';
    return out.empty() ? "_" : out;
}

bool write_file(const fs::path& p, const std::string& bytes) {
    std::ofstream f(p, std::ios::binary);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(f);
}

constexpr const char* kLogConfig = kSampleLogConfig;

}  // namespace

const char* endpoint_name(Endpoint e) {
    for (const auto& row : kFrontEnd)
        if (row.endpoint == e) return row.name;
    if (e == Endpoint::Upload) return "upload";
    if (e == Endpoint::LogUpload) return "logupload";
    return "other";
}

Endpoint classify(const std::string& path, const std::string& data_path) {
    for (const auto& row : kFrontEnd)
        if (path == row.path) return row.endpoint;
    if (path == data_path) return Endpoint::Upload;
    if (path == data_path + "logfile/") return Endpoint::LogUpload;
    return Endpoint::Other;
}

Pairs parse_urlencoded(const std::string& text) {
    Pairs out;
    size_t start = 0;
    while (start <= text.size() && !text.empty()) {
        size_t end = text.find('&', start);
        if (end == std::string::npos) end = text.size();
        const std::string item = text.substr(start, end - start);
        if (!item.empty()) {
            const size_t eq = item.find('=');
            if (eq == std::string::npos)
                out.emplace_back(url_decode(item), "");
            else
                out.emplace_back(url_decode(item.substr(0, eq)), url_decode(item.substr(eq + 1)));
        }
        start = end + 1;
    }
    return out;
}

bool is_secret_field(const std::string& name) { return name == "collector_key"; }

namespace {

struct InflateEnd {
    z_stream* z;
    ~InflateEnd() { inflateEnd(z); }
};

// "a=1&collector_key=K" with the secret's value replaced, the rest as sent.
std::string mask_urlencoded(const std::string& text) {
    std::string out;
    for (size_t start = 0; start <= text.size();) {
        size_t end = text.find('&', start);
        if (end == std::string::npos) end = text.size();
        std::string item = text.substr(start, end - start);
        const size_t eq = item.find('=');
        if (eq != std::string::npos && is_secret_field(url_decode(item.substr(0, eq)))) item = item.substr(0, eq + 1) + "***";
        out += (start == 0 ? "" : "&") + item;
        start = end + 1;
    }
    return out;
}

// A part's own file name, readable in a listing but never a path.
std::string record_file_name(const FormPart& p, const char* index) {
    std::string name = std::string("part-") + index + "-" + safe_file_name(p.name);
    std::string file;
    for (char c : p.filename.substr(0, 80)) file += (isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_') ? c : '_';
    while (!file.empty() && file.front() == '.') file.erase(0, 1);
    return file.empty() ? name : name + "-" + file;
}

bool is_gzip(const std::string& bytes) { return bytes.size() > 2 && bytes[0] == '\x1f' && bytes[1] == '\x8b'; }

bool looks_like_json(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r\n");
    return first != std::string::npos && (text[first] == '{' || text[first] == '[');
}

// "x.json.gz" -> "x.json", "processes.gz" -> "processes.json".
std::string unpacked_file_name(const std::string& file) {
    std::string plain = file.ends_with(".gz") ? file.substr(0, file.size() - 3) : file;
    if (!plain.ends_with(".json")) plain += ".json";
    return plain == file ? file + ".unpacked.json" : plain;
}

}  // namespace

std::string gunzip(const std::string& data) {
    z_stream z{};
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return {};
    const InflateEnd end{&z};
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    std::string text;
    char chunk[16384];
    int rc = Z_OK;
    while (rc == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(chunk);
        z.avail_out = sizeof chunk;
        rc = inflate(&z, Z_NO_FLUSH);
        text.append(chunk, sizeof chunk - z.avail_out);
    }
    return rc == Z_STREAM_END ? text : std::string();
}

Answer status_answer(int status) {
    Answer a;
    a.status = status;
    return a;
}

Answer retry_after(unsigned seconds) {
    Answer a = status_answer(503);
    a.headers = {{"Retry-After", std::to_string(seconds)}};
    return a;
}

Answer json_answer(const std::string& body) {
    Answer a;
    a.body = body;
    a.content_type = "application/json";
    return a;
}

Answer plain_number(int n) {
    Answer a;
    a.body = std::to_string(n);
    return a;
}

// ---- RecordedRequest.

std::string RecordedRequest::header(const std::string& name) const {
    for (const auto& [k, v] : headers)
        if (iequal(k, name)) return v;
    return {};
}

bool RecordedRequest::has_header(const std::string& name) const {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return iequal(h.first, name); });
}

Pairs RecordedRequest::query_fields() const { return parse_urlencoded(query); }

Pairs RecordedRequest::body_fields() const {
    if (!parts.empty() || header("Content-Type").find("application/x-www-form-urlencoded") != 0) return {};
    return parse_urlencoded(body);
}

Pairs RecordedRequest::form_fields() const {
    Pairs out;
    for (const auto& p : parts)
        if (!p.is_file()) out.emplace_back(p.name, p.content);
    return out;
}

std::optional<std::string> RecordedRequest::field(const std::string& name) const {
    for (const auto& p : parts)
        if (p.name == name) return p.content;
    for (const auto& list : {body_fields(), query_fields()})
        for (const auto& [k, v] : list)
            if (k == name) return v;
    return std::nullopt;
}

const FormPart* RecordedRequest::part(const std::string& name) const {
    for (const auto& p : parts)
        if (p.name == name) return &p;
    return nullptr;
}

std::vector<std::string> RecordedRequest::part_names() const {
    std::vector<std::string> out;
    for (const auto& p : parts) out.push_back(p.name);
    return out;
}

// ---- LocalCollector.

struct LocalCollector::Impl {
    std::unique_ptr<httplib::SSLServer> server;
};

LocalCollector::LocalCollector(Options options) : options_(std::move(options)), impl_(std::make_unique<Impl>()) {}

LocalCollector::~LocalCollector() {
    stop();
    if (own_state_dir_) {
        std::error_code ec;
        fs::remove_all(options_.state_dir, ec);
    }
}

std::string LocalCollector::front() const { return options_.host + ":" + std::to_string(port_); }
std::string LocalCollector::data_url() const { return "https://" + front() + options_.data_path; }
std::string LocalCollector::log_url() const { return data_url() + "logfile/"; }
std::string LocalCollector::ca_file() const { return options_.state_dir + "/ca.pem"; }
std::string LocalCollector::cert_file() const { return options_.state_dir + "/cert.pem"; }
std::string LocalCollector::key_file() const { return options_.state_dir + "/key.pem"; }

std::string LocalCollector::agent_config() const {
    if (!options_.agent_config.empty()) return options_.agent_config;
    std::string text;
    text += "# Agent configuration served by the local collector.\n";
    text += "CollectorID " + options_.collector_id + "\n";
    text += "Tenant " + options_.tenant + "\n";
    text += "CollectorKey " + options_.collector_key + "\n";
    text += "URLfront " + front() + "\n";
    text += "URL " + data_url() + "\n";
    text += "RequireWebCert true\n";
    text += "# The certificate verifies against " + ca_file() + "\n";
    text += "DataKeepDir " + options_.data_keep_dir + "\n";
    text += "DiskTypes ext2 ext3 ext4 xfs btrfs tmpfs\n";
    return text;
}

void LocalCollector::script(Endpoint e, Answer a) {
    std::lock_guard lock(mu_);
    queued_[e].push_back(std::move(a));
}

void LocalCollector::script_when(Endpoint e, std::function<bool(const RecordedRequest&)> test, Answer a) {
    std::lock_guard lock(mu_);
    conditional_[e].emplace_back(std::move(test), std::move(a));
}

// The first conditional answer whose test passes, else the next queued one.
bool LocalCollector::take_scripted(const RecordedRequest& r, Answer& a) {
    auto& tested = conditional_[r.endpoint];
    for (auto it = tested.begin(); it != tested.end(); ++it) {
        if (!it->first(r)) continue;
        a = std::move(it->second);
        tested.erase(it);
        return true;
    }
    auto& queue = queued_[r.endpoint];
    if (queue.empty()) return false;
    a = std::move(queue.front());
    queue.pop_front();
    return true;
}

void LocalCollector::set_default(Endpoint e, Answer a) {
    std::lock_guard lock(mu_);
    defaults_[e] = std::move(a);
}

void LocalCollector::on_request(std::function<void(const RecordedRequest&, const Answer&)> fn) {
    std::lock_guard lock(mu_);
    listener_ = std::move(fn);
}

Answer LocalCollector::built_in_answer(Endpoint e) const {
    Answer a;
    switch (e) {
        case Endpoint::Config: a.body = agent_config(); break;
        case Endpoint::LogConfig: a.body = options_.log_config.empty() ? kLogConfig : options_.log_config; break;
        case Endpoint::PolledDataSync:
            a.body = options_.polled_config.empty() ? sample_polled_config(front()) : options_.polled_config;
            break;
        case Endpoint::Version: a.status = 304; break;  // no update package to offer
        default: break;
    }
    return a;
}

Answer LocalCollector::answer_for(RecordedRequest& r) {
    std::unique_lock lock(mu_);
    r.seq = static_cast<unsigned>(log_.size()) + 1;
    Answer a;
    if (take_scripted(r, a)) {
        // as the test scripted it
    } else if (auto d = defaults_.find(r.endpoint); d != defaults_.end()) {
        a = d->second;
    } else {
        lock.unlock();
        a = built_in_answer(r.endpoint);
        if (r.endpoint == Endpoint::Other && r.path == kSampleScriptPath) a.body = kSampleScript;
        lock.lock();
    }
    log_.push_back(r);
    auto listener = listener_;
    lock.unlock();
    cv_.notify_all();
    if (options_.record_files) write_record_files(r);
    if (listener) listener(r, a);
    return a;
}

std::string LocalCollector::record_dir() const {
    return options_.record_dir.empty() ? options_.state_dir + "/requests" : options_.record_dir;
}

// One directory a request: request.txt tells it (the collector key as "***"),
// each file part is kept as sent, and gzipped JSON also unpacked beside it.
void LocalCollector::write_record_files(const RecordedRequest& r) const {
    char seq[16];
    snprintf(seq, sizeof seq, "%06u", r.seq);
    const fs::path dir = fs::path(record_dir()) / (std::string(seq) + "-" + endpoint_name(r.endpoint));
    std::error_code ec;
    fs::create_directories(dir, ec);
    std::string meta = r.method + " " + r.path + (r.query.empty() ? "" : "?" + mask_urlencoded(r.query)) + " " + r.version + "\n";
    for (const auto& [k, v] : r.headers) meta += "header " + k + ": " + v + "\n";
    unsigned n = 0;
    for (const auto& p : r.parts) {
        char idx[8];
        snprintf(idx, sizeof idx, "%02u", n++);
        if (!p.is_file()) {
            meta += "field " + p.name + "=" + (is_secret_field(p.name) ? "***" : p.content) + "\n";
            continue;
        }
        const std::string file = record_file_name(p, idx);
        meta += "file " + p.name + " filename=" + p.filename + " size=" + std::to_string(p.content.size()) + " -> " + file;
        write_file(dir / file, p.content);
        const std::string unpacked = is_gzip(p.content) ? gunzip(p.content) : std::string();
        if (looks_like_json(unpacked)) {
            const std::string plain = unpacked_file_name(file);
            meta += " (unpacked -> " + plain + ")";
            write_file(dir / plain, unpacked);
        }
        meta += "\n";
    }
    if (r.parts.empty() && !r.body.empty()) write_file(dir / "body", r.body_fields().empty() ? r.body : mask_urlencoded(r.body));
    write_file(dir / "request.txt", meta);
}

std::optional<RecordedRequest> LocalCollector::wait_next(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return taken_ < log_.size(); })) return std::nullopt;
    return log_[taken_++];
}

std::optional<RecordedRequest> LocalCollector::wait_for(Endpoint e, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        auto r = wait_next(std::max(left, std::chrono::milliseconds(0)));
        if (!r || r->endpoint == e) return r;
    }
}

std::vector<RecordedRequest> LocalCollector::requests() const {
    std::lock_guard lock(mu_);
    return log_;
}

namespace {

RecordedRequest from_request(const httplib::Request& req) {
    RecordedRequest r;
    r.method = req.method;
    r.path = req.path;
    r.version = req.version;
    const size_t q = req.target.find('?');
    if (q != std::string::npos) r.query = req.target.substr(q + 1);
    // httplib keeps headers sorted, so the wire order is lost; it also adds the peer's addresses.
    constexpr const char* kAdded[] = {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT"};
    for (const auto& [k, v] : req.headers)
        if (std::none_of(std::begin(kAdded), std::end(kAdded), [&](const char* a) { return k == a; }))
            r.headers.emplace_back(k, v);
    r.peer_port = req.remote_port;
    return r;
}

void read_body(RecordedRequest& r, const httplib::Request& req, const httplib::ContentReader& reader) {
    if (req.is_multipart_form_data()) {
        reader(
            [&](const httplib::MultipartFormData& head) {
                r.parts.push_back({head.name, head.filename, head.content_type, {}});
                return true;
            },
            [&](const char* data, size_t n) {
                if (!r.parts.empty()) r.parts.back().content.append(data, n);
                return true;
            });
    } else {
        reader([&](const char* data, size_t n) {
            r.body.append(data, n);
            return true;
        });
    }
}

}  // namespace

bool LocalCollector::start() {
    if (options_.state_dir.empty()) {
        std::string tmpl = (fs::temp_directory_path() / "varnik-collector-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) return false;
        options_.state_dir = tmpl;
        own_state_dir_ = true;
    }
    std::error_code ec;
    fs::create_directories(options_.state_dir, ec);
    auto creds = make_credentials(options_, ca_file(), cert_file(), key_file());
    if (!creds) return false;
    impl_->server = std::make_unique<httplib::SSLServer>(creds->cert.get(), creds->key.get());
    auto& server = *impl_->server;
    if (!server.is_valid()) return false;
    server.set_keep_alive_max_count(100);
    server.set_keep_alive_timeout(options_.keep_alive_s);

    auto serve = [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader) {
        RecordedRequest r = from_request(req);
        if (reader) read_body(r, req, *reader);
        r.endpoint = classify(r.path, options_.data_path);
        Answer a = answer_for(r);
        if (a.delay.count() > 0) {
            std::unique_lock lock(mu_);
            cv_.wait_for(lock, a.delay, [&] { return stopping_; });
        }
        res.status = a.status;
        for (const auto& [k, v] : a.headers) res.set_header(k, v);
        if (a.generated_body > 0) {
            res.set_content_provider(static_cast<size_t>(a.generated_body), a.content_type,
                                     [](size_t, size_t length, httplib::DataSink& sink) {
                                         static const std::string kChunk(1 << 16, 'x');
                                         return sink.write(kChunk.data(), std::min(length, kChunk.size()));
                                     });
        } else if (!a.body.empty()) {
            res.set_content(a.body, a.content_type);
        }
    };
    server.Get(".*", [serve](const httplib::Request& req, httplib::Response& res) { serve(req, res, nullptr); });
    server.Post(".*", [serve](const httplib::Request& req, httplib::Response& res,
                              const httplib::ContentReader& reader) { serve(req, res, &reader); });
    server.Put(".*", [serve](const httplib::Request& req, httplib::Response& res,
                             const httplib::ContentReader& reader) { serve(req, res, &reader); });

    if (options_.port == 0) {
        port_ = server.bind_to_any_port(options_.host);
        if (port_ <= 0) return false;
    } else {
        if (!server.bind_to_port(options_.host, options_.port)) return false;
        port_ = options_.port;
    }
    thread_ = std::thread([&server] { server.listen_after_bind(); });
    // A stop before the loop runs would be lost, so start() returns only once it does.
    for (int i = 0; i < 5000 && !server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return server.is_running();
}

void LocalCollector::stop() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    cv_.notify_all();
    if (impl_->server) impl_->server->stop();
    if (thread_.joinable()) thread_.join();
}

}  // namespace local_collector
