#include "logdata/qn_log_data_json.h"

#include <unistd.h>

#include <climits>
#include <cstring>
#include <cstdio>
#include <ctime>
#include <memory>

#include "daemon/qn_config.h"
#include "daemon/qn_data_collection.h"
#include "foundation/qn_json.h"
#include "foundation/qn_logging.h"
#include "foundation/qn_utils.h"
#include "logdata/qn_log_data_protobuf.h"
#include "logdata/qn_log_monitor.h"

namespace {

constexpr int64_t kFileOverhead = 35;     // root object, "Version", "Messages"
constexpr int64_t kElementOverhead = 35;  // one log element
constexpr int64_t kEventOverhead = 25;    // one event array beside its two texts
constexpr const char* kNullSink = "/dev/null";

constexpr upload_file_ops_t kJsonOps = {
    upload_file_create_json,    upload_file_set_log_json, upload_file_set_name_json,
    upload_file_add_event_json, upload_file_publish_json, upload_file_destroy_json,
    upload_file_out_of_space_json,
};
constexpr upload_file_ops_t kProtobufOps = {
    upload_file_create_protobuf,    upload_file_set_log_protobuf, upload_file_set_name_protobuf,
    upload_file_add_event_protobuf, upload_file_publish_protobuf, upload_file_destroy_protobuf,
    upload_file_out_of_space_protobuf,
};

const upload_file_ops_t& ops() { return qn_log_monitor().upload_file_ops; }

void close_log_element(_LogUploadFile* file) {
    qn_jsonArrayClose(file->json_writer);
    if (file->event_limit_reached) {
        qn_jsonMemberName(file->json_writer, "Status");
        qn_jsonArrayOpen(file->json_writer);
        qn_jsonStringValue(file->json_writer, "EventLimitReached");
        qn_jsonArrayClose(file->json_writer);
    }
    qn_jsonObjectClose(file->json_writer);
}

// False when the document could not be written whole (the writer logged why).
bool close_document(_LogUploadFile* file) {
    if (!file->json_writer) return true;
    if (file->log_count > 0) close_log_element(file);
    qn_jsonArrayClose(file->json_writer);
    if (file->size_limit_reached) {
        qn_jsonMemberName(file->json_writer, "Status");
        qn_jsonArrayOpen(file->json_writer);
        qn_jsonStringValue(file->json_writer, "FileSizeLimitReached");
        qn_jsonArrayClose(file->json_writer);
    }
    qn_jsonObjectClose(file->json_writer);
    const bool written = qn_closeJsonOutfile(file->json_writer) == 0;
    file->json_writer = nullptr;
    return written;
}

// The writer on the hidden entry, or on "/dev/null" when writing is refused
// but the log files are to be kept current; false when there is none.
bool open_writer(_LogUploadFile* file, int source_id) {
    if (agent_utils::qn_should_create_data(qn_config->DiskSpacePruneOld)) {
        if (!agent_utils::qn_buildLogDataFileName(file->file_path, source_id)) return false;
    } else if (qn_config->KeepLogFilesCurrent) {
        qn_copy_text(file->file_path, kNullSink);
        file->null_sink = 1;
    } else {
        return false;
    }
    file->json_writer = qn_openJsonOutfile(file->file_path);
    return file->json_writer != nullptr;
}

}  // namespace

void setLogOutputFormat(int format) {
    log_monitor_state& state = qn_log_monitor();
    state.log_output_format = format;
    if (format == LOG_FORMAT_JSON) {
        state.upload_file_ops = kJsonOps;
    } else if (format == LOG_FORMAT_PROTOBUF) {
        state.upload_file_ops = kProtobufOps;
    } else {
        qn_log(2, 0, "Unexpected log format requested");
        state.upload_file_ops = upload_file_ops_t{};
    }
}

// ---- dispatchers -----------------------------------------------------------

_LogUploadFile* upload_file_create(int source_id) { return ops().create ? ops().create(source_id) : nullptr; }

int upload_file_set_log(_LogUploadFile* file, int source_id) {
    return ops().set_log ? ops().set_log(file, source_id) : 0;
}

int upload_file_set_name(_LogUploadFile* file, const char* name) {
    return ops().set_name ? ops().set_name(file, name) : 0;
}

int upload_file_add_event(_LogUploadFile* file, const char* text, int length) {
    return ops().add_event ? ops().add_event(file, text, length) : 0;
}

void upload_file_publish(_LogUploadFile** place) {
    if (ops().publish) ops().publish(place);
}

void upload_file_destroy(_LogUploadFile** place) {
    if (ops().destroy) ops().destroy(place);
}

int upload_file_out_of_space(_LogUploadFile* file, int limit, int length) {
    return ops().out_of_space ? ops().out_of_space(file, limit, length) : 1;
}

// ---- JSON operations -------------------------------------------------------

_LogUploadFile* upload_file_create_json(int source_id) {
    auto file = std::make_unique<_LogUploadFile>();
    if (!open_writer(file.get(), source_id)) return nullptr;
    // Not a blank anywhere between the tokens, not even around a colon.
    qn_jsonOutfilePrettyPrint(file->json_writer, 0);
    qn_jsonOutfileCompactNames(file->json_writer, 1);
    file->upload_format = LOG_FORMAT_JSON;
    file->size_estimate = kFileOverhead;
    file->event_name_len = 1;
    qn_jsonObjectOpen(file->json_writer);
    qn_jsonNamedStringValue(file->json_writer, "Version", "1.0");
    qn_jsonMemberName(file->json_writer, "Messages");
    qn_jsonArrayOpen(file->json_writer);
    return file.release();
}

int upload_file_set_log_json(_LogUploadFile* file, int source_id) {
    if (!file || !file->json_writer) return 0;
    if (file->log_count > 0) close_log_element(file);
    file->size_estimate += kElementOverhead;
    qn_jsonObjectOpen(file->json_writer);
    qn_jsonNamedSignedValue(file->json_writer, "Log", source_id);
    qn_jsonMemberName(file->json_writer, "Events");
    qn_jsonArrayOpen(file->json_writer);
    file->event_count = 0;
    file->event_limit_reached = 0;
    ++file->log_count;
    return 1;
}

int upload_file_set_name_json(_LogUploadFile* file, const char* name) {
    if (!file) return 0;
    file->event_name = name;
    file->event_name_len = name ? static_cast<int32_t>(strlen(name)) + 1 : 1;
    return 1;
}

int upload_file_add_event_json(_LogUploadFile* file, const char* text, int length) {
    if (!file || !text || !file->json_writer) return 0;
    if (file->log_count == 0) {
        qn_log(2, 0, "Set log before adding events");
        return 0;
    }
    qn_jsonArrayOpen(file->json_writer);
    qn_jsonEscapeStringValue(file->json_writer, text);
    qn_jsonEscapeStringValue(file->json_writer, file->event_name ? file->event_name : "");
    qn_jsonU64Value(file->json_writer, static_cast<uint64_t>(time(nullptr)));
    qn_jsonArrayClose(file->json_writer);
    ++file->event_count;
    file->size_estimate += kEventOverhead + length + file->event_name_len;
    return 1;
}

int upload_file_out_of_space_json(_LogUploadFile* file, int limit, int length) {
    if (!file) return 1;
    if (limit < 1) limit = INT_MAX;
    file->event_limit_reached = file->event_count >= limit;
    const int64_t next = file->size_estimate + file->event_name_len + length + kEventOverhead;
    file->size_limit_reached = static_cast<int32_t>(next) >= qn_config->MaxUploadSize;
    return file->event_limit_reached || file->size_limit_reached;
}

void upload_file_publish_json(_LogUploadFile** place) {
    if (!place || !*place) return;
    _LogUploadFile* file = *place;
    const bool whole = close_document(file);
    if (!file->null_sink && whole) {
        agent_utils::qn_expose_upload_file(file->file_path);
        g_new_upload_files.fetch_add(1);
    } else if (!file->null_sink) {
        // A document cut short is never uploaded: destroy removes it.
        qn_log(2, 0, "Log upload file %s not published: it could not be written whole", file->file_path);
    }
    upload_file_destroy_json(place);
}

void upload_file_destroy_json(_LogUploadFile** place) {
    if (!place || !*place) return;
    std::unique_ptr<_LogUploadFile> file(*place);
    *place = nullptr;
    close_document(file.get());
    if (!file->null_sink) unlink(file->file_path);
}
