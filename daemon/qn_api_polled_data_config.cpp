#include "daemon/qn_api_polled_data_config.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "daemon/qn_collector.h"
#include "daemon/qn_config.h"
#include "daemon/qn_http_request.h"
#include "foundation/qn_logging.h"
#include "foundation/qn_owners.h"
#include "foundation/qn_utils.h"

namespace {

using agent_utils::FilePtr;

bool add_sync_fields(HttpRequest& request, const collect_config& cfg) {
    const char* fields[][2] = {
        {"collector_key", cfg.CollectorKey}, {"collector_id", cfg.CollectorID}, {"tenant_id", cfg.Tenant},
        {"host_name", cfg.hostname},         {"nagios_config_pull", "True"},    {"submit", "send"},
    };
    for (const auto& f : fields)
        if (!request.append_string_for_upload(f[0], f[1])) return false;
    return request.append_header("Expect:");
}

int status_result(long status, const HttpRequest& request) {
    if (status == 200) {
        qn_log(4, 0, "polled data : pull done");
        return 1;
    }
    if (status == 304) {
        qn_log(4, 0, "polled data: NonExist, ConfigStatus::eSAME");
        return 2;
    }
    qn_log(2, 3600, "polled data: Unexpected status returned from server : %d (%s)", static_cast<int>(status),
           request.error_text());
    return 0;
}

int keep_text(char** out, const std::string& body) {
    char* text = static_cast<char*>(malloc(body.size() + 1));
    if (!text) {
        qn_log(2, 0, "polled data: malloc failed");
        return 0;
    }
    memcpy(text, body.c_str(), body.size() + 1);
    free(*out);
    *out = text;
    return 1;
}

}  // namespace

int _handle_polled_config(const char* dir, const collect_config& cfg, char** out, const char* name) {
    char url[260];
    const int n = snprintf(url, sizeof url, "https://%s/api/collector/polled_data/sync/", cfg.URLfront);
    if (n < 0 || static_cast<size_t>(n) >= sizeof url) {
        qn_log(2, 0, "polled data: URL too long");
        return 0;
    }
    HttpRequest request(url);
    if (!add_sync_fields(request, cfg)) return 0;
    if (out) {
        std::string body;
        request.set_output_string(body);
        const long status = request.perform();
        if (status == 200 && !keep_text(out, body)) return 0;
        return status_result(status, request);
    }
    const std::string path = std::string(dir) + "/" + name;
    FilePtr file(agent_utils::qn_fopen(path.c_str(), "w", 0664));
    if (!file) {
        qn_log(4, 0, "polled data: fopen failed");
        return 0;
    }
    request.set_output_file(file.get());
    const long status = request.perform();
    file.reset();
    return status_result(status, request);
}

int qn_get_polled_config(char** out, const collect_config& cfg) {
    return _handle_polled_config(nullptr, cfg, out, "%s.tmp");
}

int qn_get_polled_config_to_file(const char* dir, const char* name, const collect_config& cfg) {
    if (!dir || !name) {
        qn_log(2, 0, "invalid file_name or path");
        return 0;
    }
    return _handle_polled_config(dir, cfg, nullptr, name);
}
