#include "logdata/qn_log_details.h"

#include <pthread.h>

#include <algorithm>
#include <ctime>

#include "daemon/qn_config.h"
#include "exchange/qn_details_server.h"
#include "foundation/qn_logging.h"
#include "logdata/qn_log_data_json.h"
#include "logdata/qn_log_monitor.h"

namespace {

constexpr int64_t kWindowS = 60;
constexpr int kShortestPollMs = 1000;
constexpr int kLongestPollMs = 3600 * 1000;

int64_t wall_seconds() { return static_cast<int64_t>(time(nullptr)); }

void wait_for_poll(uint64_t ms) { qn_log_thread_wait(-1, ms); }

// The setting has no bounds of its own: a negative value would sleep for
// ever, a tiny one would spin. It is held to 1 s to 1 h between polls, said
// once for each value the thread finds out of bounds.
uint64_t poll_interval_ms(int& reported) {
    const int configured = qn_config->EventPollingInterval;
    const int used = std::clamp(configured, kShortestPollMs, kLongestPollMs);
    if (used != configured && configured != reported) {
        qn_log(3, 0, "EventPollingInterval %d ms is outside %d to %d: polling every %d ms", configured,
               kShortestPollMs, kLongestPollMs, used);
        reported = configured;
    }
    return static_cast<uint64_t>(used);
}

struct Window {
    int64_t end;
    int published = 0;
};

Window new_window() { return {g_details_clock.now_s() + kWindowS}; }

// A file of events that is thrown away says how many it held.
void discard(_LogUploadFile** file, const log_data& source) {
    if (*file && (*file)->event_count > 0)
        qn_log(4, 0, "details source %d: %d events dropped with their file", source.id, (*file)->event_count);
    upload_file_destroy(file);
}

_LogUploadFile* open_file(const log_data& source) {
    _LogUploadFile* file = upload_file_create(source.id);
    if (!file) {
        qn_log(2, 0, "Couldn't create upload file for shm detail data thread");
        return nullptr;
    }
    if (!upload_file_set_log(file, source.id)) {
        qn_log(2, 0, "Couldn't set log for shm detail data thread");
        upload_file_destroy(&file);
        return nullptr;
    }
    upload_file_set_name(file, source.source);
    return file;
}

// The ring is read whole or not at all: a cancelled thread never stops between records.
int read_ring(_LogUploadFile* file, const log_data& source, int* full) {
    int previous = 0;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous);
    const int consumed = read_events_from_shm(file, &source, full);
    pthread_setcancelstate(previous, nullptr);
    return consumed;
}

void run(const log_data& source) {
    Window window = new_window();
    _LogUploadFile* file = nullptr;
    int reported = kShortestPollMs;  // an interval in bounds is never reported
    for (;;) {
        if (qn_log_should_thread_stop()) {
            discard(&file, source);
            return;
        }
        if (!file) file = open_file(source);
        int full = 0;
        read_ring(file, source, &full);
        const int64_t now = g_details_clock.now_s();
        const bool ended = now >= window.end;
        if (!full && !ended) {
            g_details_clock.sleep_ms(poll_interval_ms(reported));
            continue;
        }
        // Without StreamLogs a window publishes one file; later ones are dropped.
        if (qn_config->StreamLogs || window.published == 0) {
            if (file) ++window.published;
            upload_file_publish(&file);
        } else {
            discard(&file, source);
        }
        if (ended) window = new_window();
    }
}

}  // namespace

DetailsClock g_details_clock{wall_seconds, wait_for_poll};

void* qn_log_details_thread(void* source) {
    if (!source) {
        qn_log(2, 0, "Bad arguments to qn_log_details_thread");
        return nullptr;
    }
    if (qn_config->EventPollingInterval == 0) {
        qn_log(2, 0, "shm detail data collection off");
        return nullptr;
    }
    run(*static_cast<const log_data*>(source));
    return nullptr;
}
