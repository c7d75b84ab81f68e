#include "daemon/qn_collector.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "daemon/qn_collection_path.h"
#include "daemon/qn_collector_api.h"
#include "daemon/qn_config.h"
#include "daemon/qn_data_collection.h"
#include "foundation/qn_logging.h"
#include "foundation/qn_path_utils.h"
#include "foundation/qn_time_util.h"

// Stand-in until daemon/qn_collector lands.
int g_debug = 0;
// Stand-in until daemon/qn_collector lands.
int g_upload_app_config_init = 0;
// Stand-in until daemon/qn_collector lands.
char* g_polled_config_text = nullptr;
// Stand-in until daemon/qn_collector lands.
unsigned char g_server_requests[11] = {};

// Stand-in until daemon/qn_collector lands.
void _unpreload_intercept_library() {}

// Stand-in until daemon/qn_collector lands.
void qn_agent_exit(int status) {
    fflush(nullptr);
    _exit(status);
}

int varnikd_main(int /*argc*/, char** /*argv*/) {
    qn_init_logging(true);
    qn_write_log("varnikd skeleton");
    return 0;
}

// ---- Pieces of the collector loop ----

void qn_collector_purge_uploads() {
    const std::string dir = qn_config->DataDir;
    int removed = 0;
    for (const std::string& name : qn_scandir(dir.c_str(), _is_upfile)) {
        const std::string path = dir + "/" + name;
        struct stat st;
        if (path.size() >= 260 || stat(path.c_str(), &st) != 0) break;
        if (qn_unlink(path)) ++removed;
    }
    g_server_requests[10] = 0;
    if (removed > 0) qn_data_create_system_file(false);
}

namespace {

void prune_for_space(const std::string& dir) {
    const char* slash = !dir.empty() && dir.back() == '/' ? "" : "/";
    for (const std::string& name : qn_scandir(dir.c_str(), qn_upload_file_filter)) {
        if (agent_utils::qn_avail_disk_space()) return;
        const std::string path = dir + slash + name;
        if (qn_unlink(path))
            qn_log(4, 0, "DiskSpacePruneOld - DiskSpace - removed old data - %s", path.c_str());
        else
            qn_log(2, 0, "DiskSpacePruneOld - DiskSpace - failed to prune old data - %s", path.c_str());
    }
}

// Names carry their UTC time; one without a time (the republished system
// file) is not pending data and never goes for its age.
void prune_for_age(const std::string& dir) {
    const auto names = qn_scandir(dir.c_str(), qn_upload_file_filter);
    const time_t now = g_collector_clock.wall_sec();
    for (const std::string& name : names) {
        const int64_t stamp = qn_time_to_seconds_since_epoch(name.c_str(), "varnik-%Y-%m-%d-H%H-M%M-S%S");
        if (stamp < 0) continue;
        const int64_t age = now - stamp;
        if (age < 0) continue;
        if (age / 3600 <= qn_config->DiskSpaceTime) return;
        const std::string path = dir + "/" + name;
        if (qn_unlink(path))
            qn_log(4, 0, "DiskSpacePruneOld - DiskSpaceTime - removed old data - %s", path.c_str());
        else
            qn_log(2, 0, "DiskSpacePruneOld - DiskSpaceTime - Failed to prune old data - %s", path.c_str());
    }
}

}  // namespace

void qn_collector_prune_data_dir() {
    const std::string dir = qn_config->DataDir;
    prune_for_space(dir);
    prune_for_age(dir);
}

void qn_collector_serve_file_request() {
    const std::string path = g_requested_file_path;
    const std::string& config_file = g_collection_path.config_file;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        const std::string message = "Can't open " + path + ": " + strerror(errno);
        qn_log(path.find("/varnik.tags") != std::string::npos ? 4 : 2, 0, "%s", message.c_str());
        _curl_upload(config_file, "error_msg", message.c_str(), 0);
    } else if (S_ISDIR(st.st_mode)) {
        const std::string message = "Expected File. " + path + " is a directory.";
        _curl_upload(config_file, "error_msg", message.c_str(), 0);
    } else {
        _curl_upload(path, "file_request", "success", 0);
    }
}
