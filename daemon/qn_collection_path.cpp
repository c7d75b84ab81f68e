// Stand-in until daemon/qn_collection_path lands: the command-line directory
// rule only, and the fixed settings file.
#include "daemon/qn_collection_path.h"

CollectionPath g_collection_path;

// Stand-in until daemon/qn_collection_path lands.
void CollectionPath::qn_set_path_from_libdir_argument(const std::string& libdir) {
    library_name = "libvarnik64.so.1.0.1";
    library_dir = (libdir.empty() ? std::string("/usr/share/varnik") : libdir) + "/lib/secure/64";
    library_path = library_dir + "/" + library_name;
    config_file = "/etc/varnik/varnik.conf";
    qn_set_config_file_paths_from_app_cfg();
}

// Stand-in until daemon/qn_collection_path lands.
void CollectionPath::qn_set_config_file_paths_from_app_cfg() {
    const size_t cut = config_file.find("/varnik.conf");
    config_dir = cut == std::string::npos ? config_file : config_file.substr(0, cut);
    init_file = config_dir + "/varnik.init";
}

// Stand-in until daemon/qn_collection_path lands.
void _set_path(const std::string& libdir) { g_collection_path.qn_set_path_from_libdir_argument(libdir); }
