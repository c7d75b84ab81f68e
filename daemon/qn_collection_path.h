// Installation and configuration paths of the agent, in one global object.
// Filled by start-up (_set_path); read by every thread.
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

    void qn_set_path_from_libdir_argument(const std::string& libdir);
    void qn_set_config_file_paths_from_app_cfg();
};

extern CollectionPath g_collection_path;

void _set_path(const std::string& libdir);
