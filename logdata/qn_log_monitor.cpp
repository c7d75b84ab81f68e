#include "logdata/qn_log_monitor.h"

#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "daemon/qn_config.h"
#include "daemon/qn_config_test.h"
#include "foundation/ccronexpr.h"
#include "foundation/json.h"
#include "foundation/qn_logging.h"
#include "foundation/qn_utils.h"
#include "foundation/qn_owners.h"
#include "logdata/qn_log_data_json.h"
#include "logdata/qn_log_data_protobuf.h"
#include "logdata/qn_log_details.h"
#include "logdata/qn_log_file.h"
#include "logdata/qn_log_syslog.h"

const char* g_log_schedule_override = nullptr;

namespace {

std::atomic<uint8_t> g_log_threads_stop{0};

// The stop is also written into a pipe that every wait of a log thread
// watches, so that a thread sleeping for a long polling interval, or waiting
// for a datagram, ends the moment it is stopped and the main thread's join
// takes no longer than the thread's current step.
class StopPipe {
public:
    StopPipe() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
            qn_perror("pipe: log threads notice a stop only within a second");
            return;
        }
        read_.adopt(fds[0]);
        write_.adopt(fds[1]);
    }
    int fd() const { return read_.get(); }
    // One byte wakes every waiter; when the pipe is full, it already does.
    void raise() const {
        if (write_ && write(write_.get(), "", 1) < 0) return;
    }
    void clear() const {
        char bytes[64];
        while (read_ && read(read_.get(), bytes, sizeof bytes) > 0) {
        }
    }

private:
    agent_utils::Fd read_, write_;
};

const StopPipe& stop_pipe() {
    static const StopPipe pipe;
    return pipe;
}

// Without a stop pipe the waits are cut to this, so a stop is still seen.
constexpr uint64_t kWaitWithoutPipeMs = 1000;

struct TypeName {
    const char* text;
    Log_Type type;
};
constexpr TypeName kTypeNames[] = {
    {"SYSLOG", LOG_TYPE_SYSLOG},        {"FILE", LOG_TYPE_FILE},
    {"MREVENT", LOG_TYPE_EVENT_DETAILS}, {"QNEVENT", LOG_TYPE_EVENT_DETAILS},
    {"MRSQL", LOG_TYPE_SQL_DETAILS},     {"QNSQL", LOG_TYPE_SQL_DETAILS},
    {"MRURL", LOG_TYPE_URL_DETAILS},     {"QNURL", LOG_TYPE_URL_DETAILS},
};

constexpr int kTestSourceLimit = 90000;
constexpr size_t kConfigPathSize = 4096;

Log_Type type_from_text(const char* text) {
    if (text)
        for (const TypeName& row : kTypeNames)
            if (strcasecmp(text, row.text) == 0) return row.type;
    return LOG_TYPE_EVENTLOG;
}

bool is_thread_type(int type) {
    return type == LOG_TYPE_SYSLOG || type == LOG_TYPE_EVENT_DETAILS || type == LOG_TYPE_SQL_DETAILS ||
           type == LOG_TYPE_URL_DETAILS;
}

using agent_utils::Fd;

const char* string_member(JsonNode* element, const char* key) {
    JsonNode* member = qn_json_find_member(element, key);
    return member && member->tag == JSON_STRING ? member->string_ : nullptr;
}

int decimal(const char* text) { return static_cast<int>(strtol(text, nullptr, 10)); }

// One element of the configuration as a source; false drops it.
bool source_from_element(JsonNode* element, log_data& entry) {
    const char* type = string_member(element, "type");
    const char* limit = string_member(element, "limit");
    const char* id = string_member(element, "id");
    const char* source = string_member(element, "source");
    if (!type || !limit || !id || !source) return false;
    qn_copy_text(entry.source, source);
    if (!*source) qn_log(3, 0, "WARNING: no log source file supplied");
    const char* filter = string_member(element, "filter");
    if (filter && *filter) {
        qn_copy_text(entry.filter, filter);
        regex_t trial;
        if (!parse_filter(&trial, entry.filter)) return false;
        regfree(&trial);
    } else {
        qn_copy_text(entry.filter, ".");
    }
    entry.id = decimal(id);
    entry.type = type_from_text(type);
    entry.limit = decimal(limit);
    return true;
}

void count_sources(log_monitor_state& state) {
    state.log_thread_count = 0;
    state.log_has_file_source = false;
    for (const log_data& source : state.log_sources) {
        if (is_thread_type(source.type)) ++state.log_thread_count;
        if (source.type == LOG_TYPE_FILE) state.log_has_file_source = true;
    }
    if (!state.log_thread_count && !state.log_has_file_source) return;
    try {
        state.log_threads.assign(state.log_thread_count + 1, 0);
    } catch (const std::bad_alloc&) {
        // No thread for the configured sources; test sources may still come.
        qn_log(2, 0, "malloc: log data collection is disabled");
        state.log_sources.clear();
        state.log_thread_count = 0;
        state.log_has_file_source = false;
    }
}

void compile_filters(log_monitor_state& state) {
    for (log_data& source : state.log_sources) {
        source.has_filter = strcmp(source.filter, ".") != 0;
        if (source.has_filter && !parse_filter(&source.filter_regex, source.filter)) source.has_filter = 0;
    }
}

void read_config_text(const char* path) {
    size_t length = 0;
    std::unique_ptr<char, decltype(&free)> text(get_log_config_contents(path, &length), free);
    if (!text) return;
    if (text.get()[0] == '[' || text.get()[0] == '{') {
        if (!get_log_config_info_json(text.get(), length)) get_log_config_info_protobuf(text.get(), length);
    } else if (!get_log_config_info_protobuf(text.get(), length)) {
        get_log_config_info_json(text.get(), length);
    }
}

void log_thread_created(const char* what, pthread_t handle) {
    qn_log(4, 0, "LogData : %s monitor thread created (0x%016llX)", what, static_cast<unsigned long long>(handle));
}

// Starts the thread of one source; false when it could not be created.
// Two readers of one ring would each lose the events the other took.
bool ring_has_a_reader(const log_monitor_state& state, const log_data& source) {
    for (const log_data& earlier : state.log_sources) {
        if (&earlier == &source) return false;
        if (earlier.type == source.type) return true;
    }
    return false;
}

bool start_source_thread(log_monitor_state& state, log_data& source, int& next_slot) {
    switch (source.type) {
        case LOG_TYPE_SYSLOG:
            if (pthread_create(&state.log_threads[next_slot], nullptr, qn_log_syslog_thread, &source) != 0) {
                qn_perror("pthread_create: syslog");
                return false;
            }
            log_thread_created("syslog", state.log_threads[next_slot++]);
            return true;
        case LOG_TYPE_FILE:
            if (!state.log_threads[0] && pthread_create(&state.log_threads[0], nullptr, qn_log_file_thread, nullptr) != 0) {
                state.log_threads[0] = 0;
                qn_perror("pthread_create");
                return false;
            }
            log_thread_created("file", state.log_threads[0]);
            return true;
        case LOG_TYPE_EVENT_DETAILS:
        case LOG_TYPE_SQL_DETAILS:
        case LOG_TYPE_URL_DETAILS:
            if (ring_has_a_reader(state, source)) {
                qn_log(3, 0, "log source %d shares its ring with an earlier source of type %d; it is not read",
                       source.id, source.type);
                return true;
            }
            if (pthread_create(&state.log_threads[next_slot], nullptr, qn_log_details_thread, &source) != 0) {
                qn_perror("pthread_create: detail");
                return false;
            }
            log_thread_created("detail", state.log_threads[next_slot++]);
            return true;
        default:
            return true;
    }
}

void join_thread(pthread_t& slot) {
    if (!slot) return;
    pthread_join(slot, nullptr);
    qn_log(4, 0, "LogData : monitor thread stopped (0x%016llX)", static_cast<unsigned long long>(slot));
    slot = 0;
}

}  // namespace

log_monitor_state& qn_log_monitor() {
    static log_monitor_state state;
    return state;
}

bool qn_log_should_thread_stop() { return g_log_threads_stop.load() != 0; }

int qn_log_thread_wait(int fd, uint64_t ms) {
    const int stop_fd = stop_pipe().fd();
    if (stop_fd < 0) ms = std::min(ms, kWaitWithoutPipeMs);
    // poll passes over a negative descriptor: either one may be missing.
    pollfd fds[2] = {{stop_fd, POLLIN, 0}, {fd, POLLIN, 0}};
    const int timeout = static_cast<int>(std::min<uint64_t>(ms, INT_MAX));
    const int rc = poll(fds, 2, timeout);
    if (rc < 0) return errno == EINTR ? 0 : -1;
    return fd >= 0 && (fds[1].revents & (POLLIN | POLLERR | POLLHUP)) ? 1 : 0;
}

int filter_allows_contents(const log_data* source, const char* text) {
    if (!source) return 0;
    if (!source->has_filter) return 1;
    return text && regexec(&source->filter_regex, text, 0, nullptr, 0) == 0;
}

int parse_filter(regex_t* regex, const char* pattern) {
    const int rc = agent_utils::qn_regcomp(regex, pattern, REG_EXTENDED | REG_NOSUB | REG_NEWLINE);
    if (rc == 0) return 1;
    char message[1024];
    regerror(rc, regex, message, sizeof message);
    qn_log(2, 0, "invalid regular expression \"%s\": %s", pattern, message);
    return 0;
}

char* qn_log_cron_interval_calc(int period_s, cron_expr** out, int at_start) {
    if (period_s == 0 || !out) return nullptr;
    *out = static_cast<cron_expr*>(calloc(1, sizeof(cron_expr)));
    if (!*out) return nullptr;
    char text[64];
    // Only whole minutes are asked for: the second field alone says when.
    snprintf(text, sizeof text, "%d%s * * * * *", at_start ? 0 : 59, "");
    const char* schedule = g_log_schedule_override ? g_log_schedule_override : text;
    const char* error = nullptr;
    cron_parse_expr(schedule, *out, &error);
    if (error) {
        qn_log(2, 0, "cron_error '%s'", error);
        free(*out);
        *out = nullptr;
        return nullptr;
    }
    return strdup(schedule);
}

char* get_log_config_contents(const char* path, size_t* length) {
    const char* test_path = qn_test_config_log_get();
    if (test_path) {
        qn_log(4, 0, "LogData : Using test log configuration : %s", test_path);
        path = test_path;
    }
    if (!path || !length) return nullptr;
    char name[kConfigPathSize];
    snprintf(name, sizeof name, "%s", path);
    const Fd file(open(name, O_RDWR | O_CLOEXEC));
    if (file.get() < 0) {
        qn_log(2, 0, "No log data config file: log data collection is disabled");
        return nullptr;
    }
    struct stat st;
    if (fstat(file.get(), &st) != 0) {
        qn_log(2, 0, "Empty log data config file: log data collection is disabled");
        return nullptr;
    }
    if (st.st_size == 0) {
        qn_log(4, 0, "Empty log data config file: log data collection is disabled");
        return nullptr;
    }
    const size_t size = static_cast<size_t>(st.st_size);
    std::unique_ptr<char, decltype(&free)> text(static_cast<char*>(malloc(size + 1)), free);
    if (!text) {
        qn_log(2, 0, "malloc: log data collection is disabled");
        return nullptr;
    }
    const ssize_t got = read(file.get(), text.get(), size);
    if (got < 0 || static_cast<size_t>(got) < size) {
        qn_log(2, 0, "read: log data collection is disabled");
        return nullptr;
    }
    text.get()[size] = '\0';
    *length = size;
    return text.release();
}

int get_log_config_info_json(const char* text, size_t /*length*/) {
    if (!text || !qn_json_validate(text)) {
        qn_log(2, 0, "Json log config file can not be validated: log data collection is disabled");
        return 0;
    }
    JsonTree root(qn_json_decode(text));
    if (!root) {
        qn_log(2, 0, "Json log config file can not be decoded: log data collection is disabled");
        return 0;
    }
    setLogOutputFormat(LOG_FORMAT_JSON);
    log_monitor_state& state = qn_log_monitor();
    const bool container = root->tag == JSON_ARRAY || root->tag == JSON_OBJECT;
    for (JsonNode* element = container ? root->head : nullptr; element; element = element->next) {
        log_data entry{};
        if (!source_from_element(element, entry)) continue;
        try {
            state.log_sources.push_back(entry);
        } catch (const std::bad_alloc&) {
            qn_log(2, 0, "Error allocating memory for log config");
        }
    }
    return 1;
}

int get_log_config_info_protobuf(const char* text, size_t length) { return qn_log_config_protobuf_read(text, length); }

int add_log_config_for_test_source(int type) {
    log_monitor_state& state = qn_log_monitor();
    for (const log_data& source : state.log_sources)
        if (source.type == type) return 0;
    log_data entry{};
    entry.id = type;
    entry.type = type;
    entry.limit = kTestSourceLimit;
    qn_copy_text(entry.source, "AgentTestSource");
    qn_copy_text(entry.filter, ".");
    try {
        // Room first: the table and the handles grow together or not at all.
        state.log_sources.reserve(state.log_sources.size() + 1);
        state.log_threads.reserve(static_cast<size_t>(state.log_thread_count) + 2);
    } catch (const std::bad_alloc&) {
        qn_log(2, 0, "Out of memory");
        return 0;
    }
    state.log_sources.push_back(entry);
    ++state.log_thread_count;
    state.log_threads.resize(state.log_thread_count + 1, 0);
    return 1;
}

void qn_log_monitor_load(const char* log_config_file) {
    log_monitor_state& state = qn_log_monitor();
    for (log_data& source : state.log_sources) {
        free_log_data_children(&source);
        release_log_filter(&source);
    }
    state.log_sources.clear();
    read_config_text(log_config_file);
    count_sources(state);
    compile_filters(state);
    if (qn_config->TestMode) {
        if (qn_config->LogURL) add_log_config_for_test_source(LOG_TYPE_URL_DETAILS);
        if (qn_config->LogSQL) add_log_config_for_test_source(LOG_TYPE_SQL_DETAILS);
    }
}

void start_log_threads(const char* log_config_file) {
    qn_log_monitor_load(log_config_file);
    log_monitor_state& state = qn_log_monitor();
    if (state.log_threads.empty()) {
        qn_log(4, 0, "LogData : No log configuration defined");
        return;
    }
    stop_pipe().clear();
    g_log_threads_stop.store(0);
    int next_slot = 1;
    for (log_data& source : state.log_sources)
        if (!start_source_thread(state, source, next_slot)) break;
}

void release_log_filter(log_data* entry) {
    if (!entry || !entry->has_filter) return;
    regfree(&entry->filter_regex);
    entry->has_filter = 0;
}

void free_log_data_children(log_data* source) {
    for (log_data* child = source->children; child;) {
        log_data* next = child->next_sibling;
        release_log_filter(child);
        free(child);
        child = next;
    }
    source->children = nullptr;
}

void stop_log_threads() {
    g_log_threads_stop.store(1);
    stop_pipe().raise();
    log_monitor_state& state = qn_log_monitor();
    for (pthread_t& slot : state.log_threads) join_thread(slot);
    for (log_data& source : state.log_sources) {
        free_log_data_children(&source);
        release_log_filter(&source);
    }
    state.log_sources.clear();
    state.log_threads.clear();
    state.log_thread_count = 0;
    state.log_has_file_source = false;
}
