#include "sample_polled_config.h"

namespace local_collector {

std::string sample_polled_config(const std::string& front) {
    return R"({"commands": [
  {"name": "uptime", "interval": "60", "username": "default", "script": "uptime"},
  {"name": "shell_lines", "interval": "10", "username": "default", "shell": "/bin/sh",
   "script": "echo \"lines from a file\"\nfor n in 1 2 3; do echo \"line $n\"; done\nexit 0"},
  {"name": "cron_seconds", "interval": "*/15 * * * * *", "username": "default", "script": "date -u +second=%S"},
  {"name": "pair_first", "interval": "10", "username": "default", "groupid": "1", "script": "echo first"},
  {"name": "pair_second", "interval": "10", "username": "default", "groupid": "1", "script": "echo second"},
  {"name": "fetched", "interval": "10", "username": "default", "url": "https://)" +
           front + kSampleScriptPath + R"("},
  {"name": "disabled", "enable": "false", "interval": "10", "username": "default", "script": "echo never"}
]}
)";
}

}  // namespace local_collector
