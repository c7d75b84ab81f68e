// The fixed requests the agent makes to the platform's front end: alive and
// time posts, the agent and log configuration downloads, the version check
// and the path of a requested file. Called by start-up, the collector loop
// and the uploads; main thread only.
#pragma once

#include <string>

// Kinds of _do_config.
inline constexpr int kAgentConfig = 2;
inline constexpr int kLogConfig = 5;

// The text of the last file-path answer.
extern char g_requested_file_path[16385];

void _collector_alive(std::string front, std::string id, std::string tenant, std::string host_name);
void _post_time(std::string front, std::string id, std::string tenant, std::string host_name);
// 1 a new file was stored, 2 unchanged, 0 failure.
int _do_config(int kind, std::string front, std::string id, std::string tenant);
int _do_config_get(int kind, const char* url, const std::string& target);
// The HTTP status; 0 when not root or on a local failure.
long _do_collector(std::string front, std::string id, std::string tenant);
// True when the platform answered; the text is then in g_requested_file_path.
bool _get_fe_path();

// Where a version check stores the package that _do_collector_update installs.
inline constexpr const char* kUpdatePackage = "/tmp/varnik_update.pkg";
