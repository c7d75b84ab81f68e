// Log upload files: one JSON document per file in the data directory, hidden
// while written and published by a rename. The log threads and the ring reader
// reach them only through the seven dispatchers, which call the operations of
// the format chosen by setLogOutputFormat (the log configuration's reader).
#pragma once

#include <cstdint>

struct _jsonOutFile;

enum LogOutputFormatType : int { LOG_FORMAT_JSON = 1, LOG_FORMAT_PROTOBUF = 2 };

// One log upload file being filled; touched only by the operations.
struct _LogUploadFile {
    int32_t upload_format;
    char file_path[260];
    int32_t null_sink;      // 1: "/dev/null", nothing renamed, counted or deleted
    int64_t size_estimate;  // bytes of the finished document
    const char* event_name;  // borrowed from the caller
    int32_t event_name_len;  // strlen + 1; 1 without a name
    _jsonOutFile* json_writer;
    int32_t log_count;
    int32_t event_count;
    int32_t event_limit_reached;
    int32_t size_limit_reached;
};

void setLogOutputFormat(int format);

_LogUploadFile* upload_file_create(int source_id);
int upload_file_set_log(_LogUploadFile* file, int source_id);
int upload_file_set_name(_LogUploadFile* file, const char* name);
int upload_file_add_event(_LogUploadFile* file, const char* text, int length);
void upload_file_publish(_LogUploadFile** place);
void upload_file_destroy(_LogUploadFile** place);
int upload_file_out_of_space(_LogUploadFile* file, int limit, int length);

// The JSON operations.
_LogUploadFile* upload_file_create_json(int source_id);
int upload_file_set_log_json(_LogUploadFile* file, int source_id);
int upload_file_set_name_json(_LogUploadFile* file, const char* name);
int upload_file_add_event_json(_LogUploadFile* file, const char* text, int length);
void upload_file_publish_json(_LogUploadFile** place);
void upload_file_destroy_json(_LogUploadFile** place);
int upload_file_out_of_space_json(_LogUploadFile* file, int limit, int length);
