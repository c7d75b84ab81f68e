// File-level toolbox: upload entry names (hidden while written, published by
// a rename), directory chains with group and set-group-id, fopen-style opens
// with explicit permissions, shell commands, line reading, the version banner
// and a regcomp that refuses patterns too costly to compile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <regex.h>

// Every upload entry name is written into a caller's buffer of this size.
inline constexpr size_t kUploadNameSize = 260;

// Copies a text (NULL as empty) into a fixed field, cut to fit, always terminated.
template <size_t N>
void qn_copy_text(char (&field)[N], const char* text) {
    snprintf(field, N, "%s", text ? text : "");
}

// DataDir/.varnik-<time>-US<usec>: a data or summary directory being written.
int qn_buildHiddenFileName(char* buffer);

namespace agent_utils {

int qn_buildSystemFileName(char* buffer);
int qn_buildLogDataFileName(char* buffer, int log_id);
int qn_buildDiagFileName(char* buffer);

int qn_expose_upload_file(const char* path);
int qn_exposeDiagUploadFile(char* path);

int qn_chgrp(const char* path, const char* group);
int qn_recursive_mkdir(const char* path, int mode, int set_group_id, const char* group);

int qn_open(const char* path, const char* mode, int permissions);
FILE* qn_fopen(const char* path, const char* mode, int permissions);

int qn_exec_cmd(const char* command);
// Runs a program found on PATH without a shell, each argument a word of its
// own (argv ends with null). Standard output goes to output_fd (-1: the
// agent's own); quiet_errors sends standard error to /dev/null, errors_to_output
// joins it to output_fd. A program that runs longer than limit_ms (0: no limit)
// is killed. The wait status, or -1 when the program could not be started.
int qn_exec_argv(const char* const* argv, int output_fd = -1, bool quiet_errors = false, int limit_ms = 0,
                 bool errors_to_output = false);
// A check that qn_exec_argv asks while it waits: when it says true, the
// program is killed and the call gives -1, so that a hung command never holds
// up a shut-down. The daemon sets it once; null (the default) asks nothing.
void qn_exec_set_abort(bool (*aborted)());
char* qn_getline(char* buffer, int size, FILE* stream);
int qn_getProcLine2(const char* path, const char* pattern, char* buffer, int* count, size_t size,
                    const char* pattern2, char* buffer2);
int qn_getProcLine(const char* path, const char* pattern, char* buffer, int* count, size_t size);

// regcomp for patterns that come from settings or peers. The C library
// copies a group once per repetition and keeps, for every node, the set of
// nodes it reaches without consuming, so "(a{255}){255}" or "(){9999}" takes
// gigabytes, "(a|b?|){64}+" hours, and deeply nested groups its stack. Such a
// pattern is refused with REG_ESIZE (regerror: "Regular expression too big")
// before anything is allocated; others compile as regcomp would compile them.
int qn_regcomp(regex_t* regex, const char* pattern, int flags);

const char* qn_version_string();
// Newly allocated (calloc); the caller frees it with free().
char* qn_combine_path_file(const char* directory, const char* file, const char* alternative);

}  // namespace agent_utils

void atomicSetUInt32Bits(uint32_t* word, uint32_t bits);
void atomicClearUInt32Bits(uint32_t* word, uint32_t bits);
