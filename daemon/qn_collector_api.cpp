#include "daemon/qn_collector_api.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <grp.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "daemon/qn_collection_path.h"
#include "daemon/qn_collector.h"
#include "daemon/qn_config.h"
#include "daemon/qn_http_request.h"
#include "exchange/qn_shm_utils.h"
#include "foundation/qn_logging.h"
#include "foundation/qn_owners.h"
#include "foundation/qn_utils.h"
#include "platform/plat_system.h"

char g_requested_file_path[16385];

namespace {

constexpr const char* kApi = "api/collector/";
constexpr const char* kVersion = "182";

using agent_utils::FilePtr;

// The request texts have fixed room; one that would not fit is not sent cut.
__attribute__((format(printf, 3, 4))) bool format_bounded(std::string& out, size_t room, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_list again;
    va_copy(again, ap);
    const int n = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    if (n < 0 || static_cast<size_t>(n) >= room) {
        va_end(again);
        qn_log(2, 0, "request text longer than %zu bytes, not sent", room - 1);
        return false;
    }
    out.resize(static_cast<size_t>(n) + 1);
    vsnprintf(out.data(), out.size(), fmt, again);
    va_end(again);
    out.resize(static_cast<size_t>(n));
    return true;
}

// A form-encoded post whose answer nobody reads.
void post_form(const std::string& url, const std::string& body) {
    HttpRequest request(url.c_str());
    std::string discard;
    request.set_output_string(discard);
    request.set_post_fields(body);
    request.perform();
}

// Flushes a download; a body that did not reach the disk whole is no file.
bool finish_download(FILE* f) { return fflush(f) == 0 && !ferror(f) && fsync(fileno(f)) == 0; }

// The package lies in a shared directory: a link or file planted there is
// never written through.
FILE* open_update_package() {
    if (unlink(kUpdatePackage) != 0 && errno != ENOENT) return nullptr;
    const int fd = open(kUpdatePackage, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0664);
    if (fd < 0) return nullptr;
    FILE* f = fdopen(fd, "wb");
    if (!f) close(fd);
    return f;
}

// The agent configuration carries CollectorKey: it is written readable by
// root and group varnik only, whose members must still read it.
FILE* open_config_download(const std::string& path, bool holds_secret) {
    if (!holds_secret) return agent_utils::qn_fopen(path.c_str(), "w", 0664);
    if (unlink(path.c_str()) != 0 && errno != ENOENT) return nullptr;
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd < 0) return nullptr;
    const group* g = getgrnam("varnik");
    if ((g && fchown(fd, static_cast<uid_t>(-1), g->gr_gid) != 0) || fchmod(fd, 0640) != 0)
        qn_log(3, 0, "Cannot set group and mode of %s: %s", path.c_str(), strerror(errno));
    FILE* f = fdopen(fd, "w");
    if (!f) close(fd);
    return f;
}

}  // namespace

void _collector_alive(std::string front, std::string id, std::string tenant, std::string host_name) {
    std::string url, body;
    if (!format_bounded(url, 260, "https://%s/%salive/", front.c_str(), kApi) ||
        !format_bounded(body, 260, "collector_key=%s&collector_id=%s&tenant_id=%s&host_name=%s",
                        qn_config->CollectorKey, id.c_str(), tenant.c_str(), host_name.c_str()))
        return;
    post_form(url, body);
}

void _post_time(std::string front, std::string id, std::string tenant, std::string host_name) {
    std::string url, body;
    if (!format_bounded(url, 260, "https://%s/%stime/update/", front.c_str(), kApi) ||
        !format_bounded(body, 260, "collector_key=%s&collector_id=%s&tenant_id=%s&host_name=%s&time=%lu",
                        qn_config->CollectorKey, id.c_str(), tenant.c_str(), host_name.c_str(),
                        static_cast<unsigned long>(time(nullptr))))
        return;
    post_form(url, body);
}

int _do_config(int kind, std::string front, std::string id, std::string tenant) {
    char host[260];
    if (agent_utils::qn_gethostname(host, sizeof host) != 0) {
        qn_log(2, 0, "Failed to determine hostname");
        return 0;
    }
    std::string url;
    bool built;
    if (kind == kAgentConfig)
        built = format_bounded(url, 1024,
                               "https://%s/%s?collector_key=%s&collector_id=%s&tenant_id=%s&host_name=%s&profile=%d"
                               "&init=%s&os=%s&os_detail=%s",
                               front.c_str(), "api/collector/config/", qn_config->CollectorKey, id.c_str(),
                               tenant.c_str(), host, 0, id == "0" ? "True" : "False", "linux", "Solaris");
    else
        built = format_bounded(url, 1024, "https://%s/%s?collector_key=%s&collector_id=%s&tenant_id=%s&host_name=%s",
                               front.c_str(), "api/collector/logconfig/", qn_config->CollectorKey, id.c_str(),
                               tenant.c_str(), host);
    const std::string& target =
        kind == kAgentConfig ? g_collection_path.config_file : g_collection_path.log_config_file;
    const int result = built ? _do_config_get(kind, url.c_str(), target) : 0;
    if (result == 0) qn_log(2, 0, "Failed to retrieve %s config from server", kind == kAgentConfig ? "agent" : "log");
    return result;
}

int _do_config_get(int kind, const char* url, const std::string& target) {
    qn_control_apply_debug_level(g_debug);
    const std::string temporary = target + ".tmp";
    FilePtr file(open_config_download(temporary, kind == kAgentConfig));
    if (!file) {
        qn_log(2, 0, "fopen failed for %s: %d", temporary.c_str(), errno);
        return 0;
    }
    HttpRequest request(url);
    request.set_output_file(file.get());
    long status = request.perform();
    if (status == 200 && !finish_download(file.get())) {
        qn_log(2, 0, "write failed for %s: %s", temporary.c_str(), strerror(errno));
        status = 0;
    }
    int result = 0;
    if (status == 200) {
        if (rename(temporary.c_str(), target.c_str()) == 0)
            result = 1;
        else
            qn_log(2, 0, "rename failed from %s to %s", temporary.c_str(), target.c_str());
    } else if (status == 304) {
        result = 2;
    } else {
        qn_log(2, 0, "(%s) Unexpected status returned from server : %d (%s)",
               kind == kAgentConfig ? "Agent Config" : "Log Config", static_cast<int>(status), request.error_text());
    }
    file.reset();
    if (result != 1) unlink(temporary.c_str());
    return result;
}

long _do_collector(std::string front, std::string id, std::string tenant) {
    if (geteuid() != 0) return 0;
    char host[260];
    if (agent_utils::qn_gethostname(host, sizeof host) != 0) {
        qn_log(3, 0, "gethostname failed");
        return 0;
    }
    std::string arch = plat::architecture();
    if (arch.size() > 255) arch.resize(255);
    const std::string type = "solaris_11_" + arch;
    FilePtr package(open_update_package());
    if (!package) {
        qn_log(2, 0, "fopen() failed : %d", errno);
        return 0;
    }
    const std::string url = "https://" + front + "/api/collector/version/?collector_key=" + qn_config->CollectorKey +
                            "&collector_id=" + id + "&tenant_id=" + tenant + "&host_name=" + host +
                            "&version=" + kVersion + "&type=" + type + "&packagename=" + "varnikd" +
                            "&pkgtype=" + "solaris_srv4";
    HttpRequest request(url.c_str());
    request.set_output_file(package.get());
    long status = request.perform();
    if (status == 200 && !finish_download(package.get())) {
        qn_log(2, 0, "write failed for %s: %s", kUpdatePackage, strerror(errno));
        status = 0;
    }
    if (status != 200) unlink(kUpdatePackage);
    return status;
}

bool _get_fe_path() {
    std::string url;
    const qn_config_snapshot c = qn_config.snapshot();
    if (!format_bounded(url, 4096,
                        "https://%s/api/collector/request_file_path/?collector_key=%s&collector_id=%s&tenant_id=%s"
                        "&host_name=%s",
                        c->URLfront, c->CollectorKey, c->CollectorID, c->Tenant, c->hostname))
        return false;
    std::string body;
    HttpRequest request(url.c_str());
    request.set_output_string(body);
    const long status = request.perform();
    const size_t n = std::min(body.size(), sizeof g_requested_file_path - 1);
    memcpy(g_requested_file_path, body.data(), n);
    g_requested_file_path[n] = '\0';
    return status != 0;
}
