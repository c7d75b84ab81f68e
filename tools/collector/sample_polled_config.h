// The polled-data configuration the local collector serves unless a test sets
// its own, and the script it serves for the command fetched by URL. The demo
// and the whole-program tests read their names from here.
#pragma once

#include <string>

namespace local_collector {

// Where the collector serves the sample script, below its front end.
inline constexpr const char* kSampleScriptPath = "/scripts/sample.sh";
inline constexpr const char* kSampleScript = "echo fetched from the collector\nuname -s\n";

// The sample configuration with the script URL pointing at front (host:port):
// a one-line script, a script run by a shell over several lines, a cron
// command, a two-command group, a script by URL and a disabled command.
std::string sample_polled_config(const std::string& front);

}  // namespace local_collector
