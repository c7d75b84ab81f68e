// Log monitoring: the log configuration and the threads that follow its sources.
// The collector loop starts them, and stops and restarts them on a new configuration.
#pragma once

void start_log_threads(const char* log_config_file);
void stop_log_threads();
