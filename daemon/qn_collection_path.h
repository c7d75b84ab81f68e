#pragma once
#include <string>
struct CollectionPath {
    std::string library_name, library_path, library_dir, config_dir, config_file, poll_config_file,
        log_config_file, proxy_config_file, init_file, backtrace_file, coredump_file, container_id_file,
        java_path_file, system_preload_file, config_preload_file, shm_preload_file;
    void qn_set_backtrace_path(const std::string& data_dir);
};
extern CollectionPath g_collection_path;
