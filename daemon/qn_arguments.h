// The command line of varnikd as a plain record, the head of the settings
// record. read_arguments fills it once, first thing in main.
#pragma once

#include <cstdio>

struct arguments {
    int option_count;
    int target_pid;
    int xml_dump_system;
    int xml_dump_process;
    int xml_dump_shmem;
    int debug_level;
    char container[260];
    char diag[260];
    int preload_allowed;
    char option_letters[30];
    char datadir[260];
    char logdir[260];
    char libdir[260];
    char piddir[260];
    char install_root[260];
};

// Returns argc on success; exits the process for -h, -V and every refusal.
int read_arguments(int argc, char** argv, arguments* out);
extern const char* help_msg;
