#include "logdata/qn_log_data_protobuf.h"

int qn_log_config_protobuf_read(const char*, size_t) { return 0; }

_LogUploadFile* upload_file_create_protobuf(int) { return nullptr; }
int upload_file_set_log_protobuf(_LogUploadFile*, int) { return 0; }
int upload_file_set_name_protobuf(_LogUploadFile*, const char*) { return 0; }
int upload_file_add_event_protobuf(_LogUploadFile*, const char*, int) { return 0; }
void upload_file_publish_protobuf(_LogUploadFile**) {}
void upload_file_destroy_protobuf(_LogUploadFile**) {}
int upload_file_out_of_space_protobuf(_LogUploadFile*, int, int) { return 1; }
