// Pull of the polled-data configuration from the platform, into memory for
// start-up and the collector loop, or into a file for the diagnostic bundle.
#pragma once


struct collect_config;

// 1 new text, 2 unchanged, 0 failure. *out is malloc'ed; the old text is freed.
int qn_get_polled_config(char** out, const collect_config& cfg);
int qn_get_polled_config_to_file(const char* dir, const char* name, const collect_config& cfg);
int _handle_polled_config(const char* dir, const collect_config& cfg, char** out, const char* name);
