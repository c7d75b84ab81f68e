// The log file thread: once a minute it reads the lines added to every file
// source (single files, directories, name patterns) into one shared log upload
// file, following rotated and compressed copies. Started by start_log_threads.
#pragma once

#include <cstdint>

struct log_data;
struct _LogUploadFile;

void* qn_log_file_thread(void* unused);

// The thread's steps, callable apart so that tests need not wait for second 59.
void qn_log_file_setup();
// One pass over every file source; *full tells whether the upload file filled.
void qn_log_file_pass(int* full);
void qn_log_file_teardown();

int _log_data_init(log_data* entry, int at_start);
int _new_log_file_entry(log_data* source, const char* name, int at_start);
bool _new_log_file_entry_created(log_data* source, const char* name);
bool _remove_log_file_entry(log_data* source, const char* path);
void _scan_file(_LogUploadFile* file, const char* path, log_data* entry, int* full, uint64_t deadline_ms);
