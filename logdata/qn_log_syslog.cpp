#include "logdata/qn_log_syslog.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "daemon/qn_config.h"
#include "foundation/ccronexpr.h"
#include "foundation/qn_logging.h"
#include "foundation/qn_time_lin.h"
#include "foundation/qn_owners.h"
#include "logdata/qn_log_data_json.h"
#include "logdata/qn_log_monitor.h"

uint32_t g_syslog_listen_address = INADDR_ANY;

namespace {

// Wall-clock milliseconds since 1970, the time base of the schedule.
// (time() reads a coarser clock that may still show the second before.)
int64_t unix_ms() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

time_t unix_now() { return static_cast<time_t>(unix_ms() / 1000); }

constexpr int kDefaultPort = 5140;
constexpr size_t kReceiveBuffer = 1024;  // 1023 bytes of a datagram and a NUL
constexpr int64_t kLongestWaitMs = 60000;
// Datagrams taken in one turn once the socket is readable: a burst costs one
// wait, not one per datagram.
constexpr int kBatch = 64;

using agent_utils::Fd;

int open_socket(int port) {
    // Close-on-exec from the start: a command spawned meanwhile by another thread never inherits it.
    Fd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (sock.get() < 0) {
        qn_log(2, 0, "failed to open syslog socket : %d", errno);
        return -1;
    }
    const int on = 1;
    if (setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        qn_log(3, 0, "failed to set SO_REUSEADDR on syslog socket : %d", errno);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(g_syslog_listen_address);
    if (bind(sock.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        qn_log(2, 0, "failed to bind syslog socket : %d", errno);
        return -1;
    }
    // Non-blocking, so that a turn empties the queue without waiting again.
    const int flags = fcntl(sock.get(), F_GETFL);
    if (flags < 0 || fcntl(sock.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
        qn_log(2, 0, "failed to make syslog socket non-blocking : %d", errno);
        return -1;
    }
    const int fd = sock.release();
    return fd;
}

// The listener's state between two turns of its loop.
struct Listener {
    log_data* source;
    cron_expr* schedule;
    time_t boundary = 0;
    _LogUploadFile* file = nullptr;

    void next_boundary(time_t now) {
        boundary = schedule ? cron_next(schedule, now) : -1;
        if (boundary < 0) boundary = now + 60;
    }
    void ensure_file() {
        if (file) return;
        file = upload_file_create(source->id);
        if (!file) {
            qn_log(2, 3600, "Couldn't create upload file for syslog_data_thread");
            return;
        }
        if (!upload_file_set_log(file, source->id)) {
            qn_log(2, 3600, "Couldn't set log for syslog_data_thread");
            upload_file_destroy(&file);
            return;
        }
        upload_file_set_name(file, "syslog");
    }
    void publish(time_t now) {
        upload_file_publish(&file);
        next_boundary(now);
    }
    // True when the message fit (whether or not the filter kept it).
    bool add(const char* text, int length) {
        if (upload_file_out_of_space(file, source->limit, length)) return false;
        if (filter_allows_contents(source, text)) upload_file_add_event(file, text, length);
        return true;
    }
    // False when the queue is empty.
    bool receive(int fd) {
        char buffer[kReceiveBuffer];
        const ssize_t n = recv(fd, buffer, sizeof buffer - 1, 0);
        if (n < 0) return false;
        buffer[n] = '\0';
        const int length = static_cast<int>(n);
        if (add(buffer, length) || !qn_config->StreamLogs) return true;
        // A full file is replaced at once; the message goes into its successor.
        publish(unix_now());
        ensure_file();
        add(buffer, length);
        return true;
    }
    // Until the queue is empty, the boundary is reached or a stop comes.
    void receive_batch(int fd) {
        for (int i = 0; i < kBatch && receive(fd); ++i)
            if (unix_now() >= boundary || qn_log_should_thread_stop()) return;
    }
};

int64_t ms_until(time_t boundary) {
    return static_cast<int64_t>(boundary) * 1000 - static_cast<int64_t>(unix_ms());
}

// Waits for a datagram until the boundary at most; a stop ends the wait at once.
int wait_readable(int fd, Listener& l) {
    int64_t wait = ms_until(l.boundary);
    if (wait > kLongestWaitMs) {  // the clock went back
        l.next_boundary(unix_now());
        wait = ms_until(l.boundary);
    }
    const int rc = qn_log_thread_wait(fd, static_cast<uint64_t>(std::max<int64_t>(wait, 0)));
    if (rc < 0) qn_log(2, 3600, "failed to select() on syslog socket : %d", errno);
    return rc;
}

void listen_loop(int fd, Listener& l) {
    while (!qn_log_should_thread_stop()) {
        l.ensure_file();
        const time_t now = unix_now();
        if (now >= l.boundary) {
            l.publish(now);
            continue;
        }
        if (wait_readable(fd, l) > 0) l.receive_batch(fd);
    }
}

}  // namespace

int qn_log_syslog_port(const char* text) {
    if (!text) return kDefaultPort;
    char* end = nullptr;
    errno = 0;
    const long port = strtol(text, &end, 10);
    if (*end != '\0' || (end == text && errno != 0)) return kDefaultPort;
    if (port < 1 || port > 65535) {
        qn_log(3, 0, "syslog source port %ld is outside 1 to 65535: listening on %d", port, kDefaultPort);
        return kDefaultPort;
    }
    return static_cast<int>(port);
}

void* qn_log_syslog_thread(void* arg) {
    auto* source = static_cast<log_data*>(arg);
    if (!source) {
        qn_log(2, 0, "invalid param");
        return nullptr;
    }
    const Fd sock(open_socket(qn_log_syslog_port(source->source)));
    if (sock.get() < 0) return nullptr;
    cron_expr* raw = nullptr;
    std::unique_ptr<char, decltype(&free)> text(qn_log_cron_interval_calc(60, &raw, 1), free);
    std::unique_ptr<cron_expr, decltype(&free)> schedule(raw, free);
    Listener listener{source, schedule.get()};
    listener.next_boundary(unix_now());
    listen_loop(sock.get(), listener);
    upload_file_publish(&listener.file);
    return nullptr;
}
