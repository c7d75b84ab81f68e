// The protobuf form of the log configuration and of log upload files. This
// agent speaks JSON only: the reader accepts nothing and the upload-file
// operations write nothing, so a selected protobuf format refuses every event.
#pragma once

#include <cstddef>

struct _LogUploadFile;

int qn_log_config_protobuf_read(const char* text, size_t length);

_LogUploadFile* upload_file_create_protobuf(int source_id);
int upload_file_set_log_protobuf(_LogUploadFile* file, int source_id);
int upload_file_set_name_protobuf(_LogUploadFile* file, const char* name);
int upload_file_add_event_protobuf(_LogUploadFile* file, const char* text, int length);
void upload_file_publish_protobuf(_LogUploadFile** place);
void upload_file_destroy_protobuf(_LogUploadFile** place);
int upload_file_out_of_space_protobuf(_LogUploadFile* file, int limit, int length);
