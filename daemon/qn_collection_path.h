// Installation and configuration paths of the agent in one global object:
// the interception library, the settings file and the files beside it or in
// the data directory. Filled by _set_path at start-up; read by every thread.
#pragma once

#include <string>

class CollectionPath {
public:
    std::string library_name;
    std::string library_path;
    std::string library_dir;
    std::string config_dir;
    std::string config_file;
    std::string poll_config_file;
    std::string log_config_file;
    std::string proxy_config_file;
    std::string init_file;
    std::string backtrace_file;
    std::string coredump_file;
    std::string container_id_file;
    std::string java_path_file;
    std::string system_preload_file;
    std::string config_preload_file;
    std::string shm_preload_file;

    void qn_set_path_from_full_library_location(const std::string& path);
    void qn_set_path_from_libdir_argument(const std::string& libdir);
    void qn_get_app_cfg_from_libdir(const std::string& base, std::string& config_file);
    void qn_set_config_file_paths_from_app_cfg();
    void qn_set_backtrace_path(const std::string& data_dir);
};

extern CollectionPath g_collection_path;

// libdir is the command line's library directory; used when the interception
// library is not loaded into this process.
void _set_path(const std::string& libdir);
