// Diagnostic bundles: a gzip-compressed tar of a directory into which the
// agent gathers the segment dump, the process list, its configuration (secrets
// masked), system files, crash leftovers, JMX daemon logs, kept data, listings
// and container information. Built on the main thread: for -b, at shut-down,
// after a crash leftover and for the platform's request (then uploaded).
#pragma once

#include <string>

struct collect_config;

// Builds the bundle from dir; returns the archive's path before compression
// (dir + ".tar"; the file is that path + ".gz"), or "" when nothing was archived.
const char* qn_diag_handler(const collect_config& cfg, const char* dir);
// Builds the bundle from dir; returns the path of the file written (the gzip,
// or the tar when it could not be compressed), or "" when nothing was archived.
std::string qn_diag_bundle(const collect_config& cfg, const char* dir);
// -b: builds the bundle from dir and prints the name of the file written, or
// why none was. Returns the exit status: 0 with a bundle, 1 without.
int qn_diag_command(const collect_config& cfg, const char* dir);
// Builds a bundle in the data directory for upload and keeps a copy as the last bundle.
void qn_upload_diag(const collect_config& cfg);

// The gatherers, each into the bundle directory (an open descriptor).
void _dump_task_list(int dir);
void _copy_config_files(int dir);
void _get_system_file(int dir);
void _diag_get_backtrace(int dir);
void _diag_get_logs(int dir);
void _diag_get_data_files(int dir, const collect_config& cfg);
void _get_upload_dir_list(int dir, const collect_config& cfg);
void _diag_get_docker_info(int dir);
void _diag_get_lxd_info(int dir);

