// varnik-collector: the local collector as a program, for watching an agent.
// Prints one line per request, and per upload its kind, entry name, size and fields.
#include "local_collector.h"

#include <strings.h>

#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

using namespace local_collector;

namespace {

const char kUsage[] =
    "usage: varnik-collector [--port N] [--state DIR] [--record DIR] [--agent-config FILE] [--log-config FILE]\n"
    "                        [--polled-config FILE] [--collector-id ID] [--tenant T] [--key-file FILE]\n"
    "                        [--upload-status N] [--keep-alive SECONDS]\n"
    "Serves HTTPS on 127.0.0.1 until interrupted. --state keeps the certificates and, unless --record\n"
    "names another directory, the request record (one directory a request, the uploads as sent).\n"
    "The collector key is the first line of --key-file, else $VARNIK_COLLECTOR_KEY, else the test key;\n"
    "never an argument, which every user of the host (and the agent's process list) would see.\n"
    "--upload-status answers every upload with status N (503: an outage without Retry-After).\n"
    "--keep-alive keeps an idle connection open that long (default 5).\n";

bool read_file(const char* path, std::string& out) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    std::ostringstream s;
    s << f.rdbuf();
    out = s.str();
    return true;
}

// Each row: option, where its value goes (texts read from a file when `from_file`).
struct OptionRow {
    const char* name;
    std::string Options::*field;
    bool from_file;
};
constexpr OptionRow kOptions[] = {
    {"--state", &Options::state_dir, false},          {"--record", &Options::record_dir, false},
    {"--agent-config", &Options::agent_config, true},
    {"--log-config", &Options::log_config, true},     {"--polled-config", &Options::polled_config, true},
    {"--collector-id", &Options::collector_id, false}, {"--tenant", &Options::tenant, false},
    {"--key-file", &Options::collector_key, true},
};

// The key as a file holds it: its first line, without the line end.
std::string first_line(const std::string& text) { return text.substr(0, text.find_first_of("\r\n")); }

bool parse_args(int argc, char** argv, Options& o, int& upload_status) {
    if (const char* key = getenv("VARNIK_COLLECTOR_KEY"); key && *key) o.collector_key = key;
    for (int i = 1; i < argc; ++i) {
        const bool has_value = i + 1 < argc;
        if (strcmp(argv[i], "--port") == 0 && has_value) {
            o.port = atoi(argv[++i]);
            continue;
        }
        if (strcmp(argv[i], "--keep-alive") == 0 && has_value) {
            o.keep_alive_s = atoi(argv[++i]);
            if (o.keep_alive_s < 0) return false;
            continue;
        }
        if (strcmp(argv[i], "--upload-status") == 0 && has_value) {
            upload_status = atoi(argv[++i]);
            if (upload_status < 100 || upload_status > 599) return false;
            continue;
        }
        const OptionRow* row = nullptr;
        for (const auto& r : kOptions)
            if (strcmp(argv[i], r.name) == 0) row = &r;
        if (!row || !has_value) return false;
        const char* value = argv[++i];
        if (!row->from_file) {
            o.*(row->field) = value;
        } else if (!read_file(value, o.*(row->field))) {
            fprintf(stderr, "varnik-collector: cannot read %s\n", value);
            return false;
        }
    }
    o.collector_key = first_line(o.collector_key);
    if (o.collector_key.empty()) {
        fputs("varnik-collector: the collector key is empty\n", stderr);
        return false;
    }
    return true;
}

std::string upload_kind(const RecordedRequest& r) {
    if (r.endpoint == Endpoint::Init) return "init";
    if (r.endpoint == Endpoint::LogUpload) return "log";
    if (r.part("diagdata")) return "diagnostic";
    if (const FormPart* p = r.part("datafile")) {
        const auto name = r.field("filename").value_or(p->filename);
        return name.find(".sys.json") != std::string::npos ? "system" : "data";
    }
    return "other";
}

std::string describe(const RecordedRequest& r) {
    const bool upload = r.endpoint == Endpoint::Upload || r.endpoint == Endpoint::LogUpload || r.endpoint == Endpoint::Init;
    std::string line = upload ? "upload " + upload_kind(r) : "request " + std::string(endpoint_name(r.endpoint));
    if (upload) {
        size_t size = 0;
        for (const auto& p : r.parts) size += p.is_file() ? p.content.size() : 0;
        line += " " + r.field("filename").value_or("-") + " " + std::to_string(size) + " bytes";
    } else {
        line += " " + r.method + " " + r.path;
    }
    const Pairs lists[] = {r.query_fields(), r.body_fields()};
    Pairs fields;
    for (const auto& l : lists) fields.insert(fields.end(), l.begin(), l.end());
    for (const auto& p : r.parts) fields.emplace_back(p.name, p.is_file() ? "<" + std::to_string(p.content.size()) + " bytes>" : p.content);
    for (const auto& [k, v] : fields) line += " " + k + "=" + (is_secret_field(k) ? "***" : v);
    return line;
}

// The agent configuration as the console shows it: the collector key as ***.
std::string shown_config(const std::string& text) {
    std::istringstream in(text);
    std::string out, line;
    while (std::getline(in, line)) {
        const bool secret = strncasecmp(line.c_str(), "CollectorKey", 12) == 0 && (line.size() == 12 || isblank(line[12]));
        out += (secret ? "CollectorKey ***" : line) + "\n";
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    options.keep_alive_s = 5;  // an idle connection stays open a while, as a web server keeps it
    int upload_status = 0;
    if (!parse_args(argc, argv, options, upload_status)) {
        fputs(kUsage, stderr);
        return 2;
    }
    // The server threads inherit the mask; only sigwait below takes the signals.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    LocalCollector collector(options);
    if (upload_status != 0) {
        collector.set_default(Endpoint::Upload, status_answer(upload_status));
        collector.set_default(Endpoint::LogUpload, status_answer(upload_status));
    }
    std::mutex out;
    collector.on_request([&](const RecordedRequest& r, const Answer& a) {
        std::lock_guard lock(out);
        printf("%s -> %d\n", describe(r).c_str(), a.status);
        fflush(stdout);
    });
    if (!collector.start()) {
        fprintf(stderr, "varnik-collector: cannot start on %s:%d\n", options.host.c_str(), options.port);
        return 1;
    }
    printf("varnik-collector listening on https://%s\n", collector.front().c_str());
    printf("  data receiver %s\n  CA certificate %s\n  request record %s\n", collector.data_url().c_str(),
           collector.ca_file().c_str(), collector.record_dir().c_str());
    printf("  agent configuration:\n%s", shown_config(collector.agent_config()).c_str());
    fflush(stdout);
    int sig = 0;
    sigwait(&stop_signals, &sig);
    printf("varnik-collector stopping (%s)\n", strsignal(sig));
    collector.stop();
    return 0;
}
