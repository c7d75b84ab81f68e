// A local stand-in of the collector platform: an HTTPS server on 127.0.0.1
// with a certificate made at start, serving the front end and the data receiver.
// Linked in-process by the tests, and run as the varnik-collector program.
#pragma once

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace local_collector {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// What the agent can reach, told from the request path.
enum class Endpoint {
    Config,           // api/collector/config/
    LogConfig,        // api/collector/logconfig/
    Version,          // api/collector/version/
    RequestFilePath,  // api/collector/request_file_path/
    Alive,            // api/collector/alive/
    TimeUpdate,       // api/collector/time/update/
    Init,             // api/collector/init//
    PolledDataSync,   // api/collector/polled_data/sync/
    Upload,           // the data receiver
    LogUpload,        // the data receiver's logfile/
    Other,
};
const char* endpoint_name(Endpoint e);

// One part of a multipart form; a file part has a file name.
struct FormPart {
    std::string name;
    std::string filename;
    std::string content_type;
    std::string content;
    bool is_file() const { return !filename.empty(); }
};

struct RecordedRequest {
    unsigned seq = 0;
    Endpoint endpoint = Endpoint::Other;
    std::string method;
    std::string path;   // without the query
    std::string query;  // raw, as sent
    std::string version;
    int peer_port = 0;  // the client's port: one port for two requests is one connection
    Pairs headers;      // in the order received
    std::string body;   // raw body of a request that is not multipart
    std::vector<FormPart> parts;  // multipart parts, in order

    // First header of that name, any case; empty when absent.
    std::string header(const std::string& name) const;
    bool has_header(const std::string& name) const;
    // Decoded name/value pairs, in order.
    Pairs query_fields() const;
    Pairs body_fields() const;  // form-encoded body
    Pairs form_fields() const;  // multipart parts that are not files
    // First value named so in the multipart form, the body or the query.
    std::optional<std::string> field(const std::string& name) const;
    const FormPart* part(const std::string& name) const;
    // Names of every multipart part, files included, in order.
    std::vector<std::string> part_names() const;
};

struct Answer {
    int status = 200;
    Pairs headers;
    std::string body;
    std::string content_type = "text/plain";
    std::chrono::milliseconds delay{0};  // hold the answer back (a stalled server)
    uint64_t generated_body = 0;  // when set, a body of that many bytes made as it is sent, never held
};

// Answers the agent understands, for scripting.
Answer status_answer(int status);
Answer retry_after(unsigned seconds);          // 503 with Retry-After
Answer json_answer(const std::string& body);   // request keys, set_data_keep, back-offs
Answer plain_number(int n);                    // raises request flag n (1-10)

struct Options {
    std::string host = "127.0.0.1";
    int port = 0;                     // 0: any free port
    std::string state_dir;            // certificate, key and the request record; empty: a fresh temp dir
    std::vector<std::string> cert_names = {"127.0.0.1", "localhost"};
    std::string collector_id = "4711";
    std::string tenant = "1.2";
    std::string collector_key = "K3y0fT3stAg3nt5";
    std::string data_path = "/data/upload/";  // the data receiver on this host
    // The keep directory served: beside the agent's data directory, on its
    // file system, so that keeping a delivered entry is a rename.
    std::string data_keep_dir = "/opt/varnik/datakeep";
    std::string agent_config;         // empty: the built-in varnik.conf text
    std::string log_config;           // empty: the built-in log configuration
    std::string polled_config;        // empty: the built-in polled-data configuration
    bool record_files = true;         // also write every request under the record directory
    std::string record_dir;           // where the record goes; empty: state_dir/requests
    // How long an idle connection is kept open. 0 closes it at once, so that stop() never
    // waits for an idle client that keeps its connection (as the agent does) in the same process.
    int keep_alive_s = 0;
};

class LocalCollector {
public:
    explicit LocalCollector(Options options = {});
    ~LocalCollector();
    LocalCollector(const LocalCollector&) = delete;
    LocalCollector& operator=(const LocalCollector&) = delete;

    // Makes the certificate, binds and serves on a thread of its own.
    bool start();
    void stop();

    int port() const { return port_; }
    std::string front() const;     // host:port, the agent's URLfront
    std::string data_url() const;  // the agent's URL
    std::string log_url() const;   // where log upload files go
    const std::string& state_dir() const { return options_.state_dir; }
    std::string record_dir() const;
    std::string ca_file() const;   // PEM of the issuing authority
    std::string cert_file() const;
    std::string key_file() const;
    std::string agent_config() const;  // the varnik.conf text served
    const Options& options() const { return options_; }

    // Queues a one-time answer for the next request to that endpoint.
    void script(Endpoint e, Answer a);
    // A one-time answer for the first request to that endpoint that passes the
    // test, ahead of the queue. The test runs under the collector's lock: it
    // looks at the request only.
    void script_when(Endpoint e, std::function<bool(const RecordedRequest&)> test, Answer a);
    // The answer once the queue of that endpoint is empty.
    void set_default(Endpoint e, Answer a);

    // The next request not yet taken by wait_next, waiting at most `timeout`.
    std::optional<RecordedRequest> wait_next(std::chrono::milliseconds timeout);
    // Waits for the next request to one endpoint, passing over the others.
    std::optional<RecordedRequest> wait_for(Endpoint e, std::chrono::milliseconds timeout);
    std::vector<RecordedRequest> requests() const;
    // Called for every request after it is recorded (on a server thread).
    void on_request(std::function<void(const RecordedRequest&, const Answer&)> fn);

private:
    struct Impl;
    Answer answer_for(RecordedRequest& r);
    bool take_scripted(const RecordedRequest& r, Answer& a);  // under mu_
    Answer built_in_answer(Endpoint e) const;
    void record(const RecordedRequest& r);
    void write_record_files(const RecordedRequest& r) const;

    Options options_;
    std::unique_ptr<Impl> impl_;
    int port_ = 0;
    bool own_state_dir_ = false;
    std::thread thread_;

    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool stopping_ = false;
    std::vector<RecordedRequest> log_;
    size_t taken_ = 0;
    std::map<Endpoint, std::deque<Answer>> queued_;
    std::map<Endpoint, std::deque<std::pair<std::function<bool(const RecordedRequest&)>, Answer>>> conditional_;
    std::map<Endpoint, Answer> defaults_;
    std::function<void(const RecordedRequest&, const Answer&)> listener_;
};

// The field whose value the console and the record show as "***".
bool is_secret_field(const std::string& name);
// The unpacked bytes of gzip data; empty when the data is not whole gzip.
std::string gunzip(const std::string& data);

// Classifies a request path against the front end and the data receiver path.
Endpoint classify(const std::string& path, const std::string& data_path);
// Decodes "a=1&b=2" (with + and %XX) into pairs, in order.
Pairs parse_urlencoded(const std::string& text);

}  // namespace local_collector
