// The agent's one logging facility: leveled messages with a repeat throttle,
// sent to syslog, the console and optionally archived log files.
// Every module reports through qn_log; start-up calls qn_init_logging once.
#pragma once

// Levels: 1 error with errno text, 2 error, 3 warning, 4 information, 5 debug.
void qn_log(int level, int throttle_s, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void qn_perror(const char* text);
void qn_write_log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int qn_log_level_get();
void qn_init_logging(bool echo);

// Seconds an archive run's tar may take before it is ended. Tests only change it.
extern int g_log_tar_limit_s;
