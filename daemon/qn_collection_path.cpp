#include "daemon/qn_collection_path.h"

#include <dlfcn.h>
#include <unistd.h>

CollectionPath g_collection_path;

namespace {

constexpr const char* kFixedConfigFile = "/etc/varnik/varnik.conf";
constexpr const char* kDefaultLibdir = "/usr/share/varnik";

// Tried below the library's path, in this order, when the fixed file is absent.
constexpr const char* kRelativeConfigFiles[] = {
    "../etc/varnik/varnik.conf",
    "./etc/varnik/varnik.conf",
    "../varnik.conf",
    "./varnik.conf",
};

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

struct DlHandle {
    void* handle;
    ~DlHandle() {
        if (handle) dlclose(handle);
    }
};

}  // namespace

void CollectionPath::qn_get_app_cfg_from_libdir(const std::string& base, std::string& result) {
    result = kFixedConfigFile;
    if (exists(result) || base.empty()) return;
    std::string below = base;
    if (below.back() != '/') below += '/';
    for (const char* candidate : kRelativeConfigFiles) {
        if (exists(below + candidate)) {
            result = below + candidate;
            return;
        }
    }
}

void CollectionPath::qn_set_config_file_paths_from_app_cfg() {
    const size_t cut = config_file.find("/varnik.conf");
    config_dir = cut == std::string::npos ? config_file : config_file.substr(0, cut);
    poll_config_file = config_dir + "/varnik_poll.conf";
    log_config_file = config_dir + "/varnik_log.conf";
    proxy_config_file = config_dir + "/varnik_proxy.conf";
    init_file = config_dir + "/varnik.init";
    container_id_file = config_dir + "/.varnik_container.id";
    java_path_file = config_dir + "/java_path";
    system_preload_file = "/etc/ld.so.preload";
    config_preload_file = config_dir + "/ld_preload";
    shm_preload_file = std::string(exists("/dev/shm") ? "/dev/shm" : "/tmp") + "/ld_preload";
}

void CollectionPath::qn_set_path_from_libdir_argument(const std::string& libdir) {
    library_name = std::string("libvarnik64.so") + ".1.0." + std::to_string(1);
    library_dir = (libdir.empty() ? std::string(kDefaultLibdir) : libdir) + "/lib/secure/64";
    library_path = library_dir + "/" + library_name;
    qn_get_app_cfg_from_libdir(library_path, config_file);
    qn_set_config_file_paths_from_app_cfg();
}

void CollectionPath::qn_set_path_from_full_library_location(const std::string& path) {
    const size_t slash = path.rfind('/');
    library_name = slash == std::string::npos ? path : path.substr(slash + 1);
    library_path = path;
    library_dir = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
    qn_get_app_cfg_from_libdir(library_path, config_file);
    qn_set_config_file_paths_from_app_cfg();
}

void CollectionPath::qn_set_backtrace_path(const std::string& data_dir) {
    backtrace_file = data_dir + "/.backtrace";
    coredump_file = data_dir + "/.coredump";
}

void _set_path(const std::string& libdir) {
    const DlHandle self{dlopen(nullptr, RTLD_LAZY)};
    void* symbol = self.handle ? dlsym(self.handle, "qn_openInts") : nullptr;
    Dl_info info{};
    if (symbol && dladdr(symbol, &info) != 0 && info.dli_fname && *info.dli_fname) {
        g_collection_path.qn_set_path_from_full_library_location(info.dli_fname);
        return;
    }
    g_collection_path.qn_set_path_from_libdir_argument(libdir);
}
