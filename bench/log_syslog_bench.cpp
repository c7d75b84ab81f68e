// The syslog listener with StreamLogs on and no event limit: datagrams per
// second that reach log upload files without loss from a local sender, against
// a plain recvfrom loop fed the same way. The listener must reach at least half.
// The sender sends bursts that fit the receive buffer and waits for the
// receiver to drain each, so no datagram is lost on the way.
//   log_syslog_bench [datagrams]   (default 100000)
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "daemon/qn_config.h"
#include "foundation/json.h"
#include "foundation/qn_utils.h"
#include "logdata/qn_log_monitor.h"
#include "logdata/qn_log_syslog.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kBurst = 100;

int bound_socket(int port) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
}

int port_of(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

int free_port() {
    const int fd = bound_socket(0);
    const int port = port_of(fd);
    close(fd);
    return port;
}

// Receive queue of the socket bound to 127.0.0.1:port; -1 when there is none.
long udp_queue(int port) {
    FILE* f = fopen("/proc/net/udp", "r");
    if (!f) return -1;
    char want[32], line[512];
    snprintf(want, sizeof want, "0100007F:%04X", port);
    long queue = -1;
    while (fgets(line, sizeof line, f)) {
        char local[64], remote[64], queues[64];
        unsigned state;
        if (sscanf(line, "%*s %63s %63s %x %63s", local, remote, &state, queues) == 4 && strcmp(local, want) == 0)
            queue = strtol(strchr(queues, ':') + 1, nullptr, 16);
    }
    fclose(f);
    return queue;
}

// Sends count messages in drained bursts; the seconds from the first send to the last drain.
double send_all(int port, long count, const std::string& message) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    const auto begin = Clock::now();
    for (long sent = 0; sent < count;) {
        for (int i = 0; i < kBurst && sent < count; ++i, ++sent) send(fd, message.data(), message.size(), 0);
        while (udp_queue(port) > 0) std::this_thread::yield();
    }
    const std::chrono::duration<double> took = Clock::now() - begin;
    close(fd);
    return took.count();
}

long events_in(const fs::path& data_dir) {
    long events = 0;
    for (const auto& e : fs::directory_iterator(data_dir)) {
        std::ifstream in(e.path());
        std::stringstream text;
        text << in.rdbuf();
        JsonTree root(qn_json_decode(text.str().c_str()));
        JsonNode* messages = root ? qn_json_find_member(root.get(), "Messages") : nullptr;
        for (JsonNode* element = messages ? messages->head : nullptr; element; element = element->next)
            for (JsonNode* ev = qn_json_find_member(element, "Events")->head; ev; ev = ev->next) ++events;
    }
    return events;
}

}  // namespace

int main(int argc, char** argv) {
    const long count = argc > 1 ? strtol(argv[1], nullptr, 10) : 100000;
    const std::string message =
        "<13>Dec 21 23:00:00 host app[4242]: request 123456 for /api/v1/items/98765 served in 3 ms by worker 7 "
        "of pool main; cache hit ratio 0.93, queue depth 2, upstream latency 1.2 ms, status 200 OK";

    // The plain loop.
    const int plain_fd = bound_socket(0);
    const int plain_port = port_of(plain_fd);
    std::atomic<long> received{0};
    std::thread receiver([&] {
        char buffer[1024];
        sockaddr_in from{};
        while (received < count) {
            socklen_t len = sizeof from;
            if (recvfrom(plain_fd, buffer, sizeof buffer - 1, 0, reinterpret_cast<sockaddr*>(&from), &len) > 0)
                ++received;
        }
    });
    const double plain = send_all(plain_port, count, message);
    receiver.join();
    close(plain_fd);

    // The listener, writing every message into upload files that are published as they fill.
    const fs::path dir = fs::temp_directory_path() / ("log_syslog_bench." + std::to_string(getpid()));
    fs::create_directories(dir / "data");
    qn_config_update([&](collect_config& c) {
        qn_copy_text(c.DataDir, (dir / "data").c_str());
        c.DiskSpacePruneOld = true;
        c.StreamLogs = true;
        c.MaxUploadSize = 1 << 20;
    });
    g_syslog_listen_address = INADDR_LOOPBACK;
    const int port = free_port();
    const std::string config = (dir / "varnik_log.conf").string();
    FILE* conf = fopen(config.c_str(), "w");
    fprintf(conf, R"([{"type": "SYSLOG", "id": "3", "limit": "0", "source": "%d"}])", port);
    fclose(conf);
    start_log_threads(config.c_str());
    while (udp_queue(port) < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const double listener = send_all(port, count, message);
    stop_log_threads();
    const long events = events_in(dir / "data");
    fs::remove_all(dir);

    const double plain_rate = count / plain, listener_rate = count / listener;
    printf("datagrams: %ld of %zu bytes, sent in drained bursts of %d\n", count, message.size(), kBurst);
    printf("recvfrom loop: %.0f datagrams/s\n", plain_rate);
    printf("listener:      %.0f datagrams/s, %ld events in upload files (%ld lost)\n", listener_rate, events,
           count - events);
    const double ratio = listener_rate / plain_rate;
    printf("ratio listener / loop: %.2f (at least 0.50)\n", ratio);
    return ratio >= 0.5 && events == count ? 0 : 1;
}
