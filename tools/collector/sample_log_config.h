// The log configuration the local collector serves unless told otherwise: one
// source of each kind an operator would try first. Paths lie under /var/log,
// which the sandbox overlays; the syslog port needs no privilege.
#pragma once

namespace local_collector {

inline constexpr int kSampleSyslogPort = 5514;
inline constexpr const char* kSampleLogFile = "/var/log/varnik-demo.log";
inline constexpr const char* kSampleLogDir = "/var/log/varnik-demo";

inline constexpr const char* kSampleLogConfig =
    "[\n"
    " {\"id\": \"1\", \"type\": \"FILE\", \"limit\": \"0\", \"source\": \"/var/log/varnik-demo.log\"},\n"
    " {\"id\": \"2\", \"type\": \"FILE\", \"limit\": \"1000\", \"source\": \"/var/log/varnik-demo/*.log\"},\n"
    " {\"id\": \"3\", \"type\": \"SYSLOG\", \"limit\": \"0\", \"source\": \"5514\"},\n"
    " {\"id\": \"4\", \"type\": \"QNSQL\", \"limit\": \"500\", \"source\": \"sql\"}\n"
    "]\n";

}  // namespace local_collector
