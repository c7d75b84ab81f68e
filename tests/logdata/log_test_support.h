// Shared by the log-monitoring tests: settings for a private data directory,
// the published log upload files read back as events, and the captured log.
#pragma once

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/qn_config.h"
#include "foundation/json.h"
#include "foundation/qn_logging.h"
#include "foundation/qn_scan_dir.h"
#include "foundation/qn_utils.h"
#include "logdata/qn_log_data_json.h"
#include "logdata/qn_log_monitor.h"
#include "support/console_capture.h"
#include "support/loopback_port.h"
#include "support/temp_dir.h"

namespace log_test {

namespace fs = std::filesystem;

struct Event {
    std::string text;
    std::string name;
};

// One published upload file, decoded.
struct UploadDoc {
    std::string path;
    std::string raw;
    std::map<int, std::vector<Event>> events;  // by "Log" id
    std::vector<int> event_limit_logs;         // ids whose element says EventLimitReached
    bool size_limit = false;
};

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_file(const std::string& path, const std::string& text, bool append = false) {
    std::ofstream out(path, append ? std::ios::app | std::ios::binary : std::ios::trunc | std::ios::binary);
    out << text;
}

inline std::string lines(int from, int to, const std::string& stem = "line ") {
    std::string out;
    for (int i = from; i <= to; ++i) out += stem + std::to_string(i) + "\n";
    return out;
}

inline UploadDoc decode_upload(const std::string& path) {
    UploadDoc doc;
    doc.path = path;
    doc.raw = read_file(path);
    JsonTree root(qn_json_decode(doc.raw.c_str()));
    EXPECT_TRUE(root) << path << ": " << doc.raw;
    if (!root) return doc;
    doc.size_limit = qn_json_find_member(root.get(), "Status") != nullptr;
    JsonNode* messages = qn_json_find_member(root.get(), "Messages");
    for (JsonNode* element = messages ? messages->head : nullptr; element; element = element->next) {
        const int id = std::stoi(qn_json_find_member(element, "Log")->string_);
        auto& list = doc.events[id];
        if (qn_json_find_member(element, "Status")) doc.event_limit_logs.push_back(id);
        JsonNode* events = qn_json_find_member(element, "Events");
        for (JsonNode* e = events ? events->head : nullptr; e; e = e->next)
            list.push_back({qn_json_find_element(e, 0)->string_, qn_json_find_element(e, 1)->string_});
    }
    return doc;
}

// Published log upload files of the data directory, oldest first; each is
// moved aside once read, so the next call sees only newer ones.
inline std::vector<UploadDoc> take_uploads(const std::string& data_dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(data_dir)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("varnik-", 0) == 0 && name.size() > 4 && name.substr(name.size() - 4) == ".bin")
            names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    std::vector<UploadDoc> docs;
    fs::create_directories(data_dir + "/taken");
    for (const std::string& name : names) {
        docs.push_back(decode_upload(data_dir + "/" + name));
        fs::rename(data_dir + "/" + name, data_dir + "/taken/" + name);
    }
    return docs;
}

inline std::vector<std::string> texts(const std::vector<Event>& events) {
    std::vector<std::string> out;
    for (const Event& e : events) out.push_back(e.text);
    return out;
}

inline std::vector<std::string> numbered(int from, int to, const std::string& stem = "line ") {
    std::vector<std::string> out;
    for (int i = from; i <= to; ++i) out.push_back(stem + std::to_string(i));
    return out;
}

// A private data directory and the log settings the tests start from; the
// previous record, the monitor's table and the watcher come back afterwards.
class LogFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(tmp.path.empty());
        dir = tmp.path.string();
        data_dir = dir + "/data";
        fs::create_directories(data_dir);
        saved_ = std::make_unique<collect_config>(*qn_config.snapshot());
        qn_config_update([&](collect_config& c) {
            qn_copy_text(c.DataDir, data_dir.c_str());
            c.DiskSpacePruneOld = true;  // the gate lets every file through
            c.MaxUploadSize = 1 << 20;
            c.KeepLogFilesCurrent = false;
            c.StreamLogs = false;
            c.TestMode = false;
        });
        setLogOutputFormat(LOG_FORMAT_JSON);
    }
    void TearDown() override {
        stop_log_threads();
        qn_scan_dir_reset();
        g_log_schedule_override = nullptr;
        qn_config_publish(std::move(saved_));
    }
    // Writes a log configuration and builds the table from it, no thread started.
    void load(const std::string& json) {
        const std::string path = dir + "/varnik_log.conf";
        write_file(path, json);
        qn_log_monitor_load(path.c_str());
    }
    std::vector<log_data>& sources() { return qn_log_monitor().log_sources; }

    varnik_test::TempDir tmp{"varnik-log"};
    std::string dir, data_dir;

private:
    std::unique_ptr<collect_config> saved_;
};

// Catches the log's console echo while it lives.
struct LogCapture {
    LogCapture() { qn_init_logging(true); }
    ~LogCapture() { qn_init_logging(false); }
    std::string text() { return console.text(); }
    varnik_test::ConsoleCapture console;
};

// A free UDP port on the loopback, for a syslog source.
using varnik_test::free_udp_port;

inline size_t count_of(const std::string& haystack, const std::string& needle) {
    size_t n = 0;
    for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
    return n;
}

}  // namespace log_test
