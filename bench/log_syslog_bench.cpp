// The syslog listener with StreamLogs on and no event limit: datagrams per
// second that it takes in and writes into log upload files, against a plain
// recvfrom loop, both under local senders that send as fast as they can and
// never wait, so the receiver is the limit. The rate counts the datagrams the
// socket took (those its full buffer dropped are counted apart) from the first
// send until the socket's queue is empty. Targets: the listener reaches at
// least half the loop's rate, and every datagram its socket took is an event
// in the upload files. Exits 1 when one is missed.
//   log_syslog_bench [datagrams]   (default 500000)
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon/qn_config.h"
#include "foundation/json.h"
#include "foundation/qn_utils.h"
#include "logdata/qn_log_monitor.h"
#include "logdata/qn_log_syslog.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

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

// The receive queue and the drops of the socket bound to 127.0.0.1:port; a
// queue of -1 when there is none.
struct SocketState {
    long queue = -1;
    long drops = 0;
};

SocketState udp_state(int port) {
    SocketState state;
    FILE* f = fopen("/proc/net/udp", "r");
    if (!f) return state;
    char want[32], line[512];
    snprintf(want, sizeof want, "0100007F:%04X", port);
    while (fgets(line, sizeof line, f)) {
        char local[64], queues[64];
        if (sscanf(line, "%*s %63s %*s %*x %63s", local, queues) != 2 || strcmp(local, want) != 0) continue;
        state.queue = strtol(strchr(queues, ':') + 1, nullptr, 16);
        // The drops are the last field; the line is padded with blanks.
        size_t end = strlen(line);
        while (end > 0 && isspace(static_cast<unsigned char>(line[end - 1]))) line[--end] = '\0';
        const char* last = strrchr(line, ' ');
        state.drops = last ? strtol(last + 1, nullptr, 10) : 0;
    }
    fclose(f);
    return state;
}

// The queue shows empty while the receiver may still hold its last batch: the
// time is taken alike for both receivers, and what they took is counted after
// they have finished.
struct Flood {
    double seconds = 0;  // from the first send until the queue was empty
    long taken = 0;      // datagrams the socket took: sent less dropped
};

// Senders of their own, more than one, so that the receiver is the limit.
constexpr int kSenders = 4;

// Sends count messages from kSenders threads without a pause, then waits for
// the receiver to empty the queue.
Flood flood(int port, long count, const std::string& message) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int fds[kSenders];
    for (int& fd : fds) {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    const long dropped_before = udp_state(port).drops;
    const auto begin = Clock::now();
    std::vector<std::thread> senders;
    for (int i = 0; i < kSenders; ++i)
        senders.emplace_back([&, i] {
            for (long sent = i; sent < count; sent += kSenders) send(fds[i], message.data(), message.size(), 0);
        });
    for (std::thread& t : senders) t.join();
    SocketState state;
    while ((state = udp_state(port)).queue > 0) std::this_thread::yield();
    const std::chrono::duration<double> took = Clock::now() - begin;
    for (int fd : fds) close(fd);
    return {took.count(), count - (state.drops - dropped_before)};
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
    const long count = argc > 1 ? strtol(argv[1], nullptr, 10) : 500000;
    const std::string message =
        "<13>Dec 21 23:00:00 host app[4242]: request 123456 for /api/v1/items/98765 served in 3 ms by worker 7 "
        "of pool main; cache hit ratio 0.93, queue depth 2, upstream latency 1.2 ms, status 200 OK";

    // The plain loop, until the flood is over and the queue empty.
    const int plain_fd = bound_socket(0);
    const int plain_port = port_of(plain_fd);
    timeval wake{0, 100000};
    setsockopt(plain_fd, SOL_SOCKET, SO_RCVTIMEO, &wake, sizeof wake);
    std::atomic<bool> over{false};
    std::atomic<long> received{0};
    std::thread receiver([&] {
        char buffer[1024];
        sockaddr_in from{};
        while (!over) {
            socklen_t len = sizeof from;
            if (recvfrom(plain_fd, buffer, sizeof buffer - 1, 0, reinterpret_cast<sockaddr*>(&from), &len) > 0)
                ++received;
        }
    });
    const Flood plain = flood(plain_port, count, message);
    for (int i = 0; i < 1000 && received < plain.taken; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    over = true;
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
    while (udp_state(port).queue < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const Flood listener = flood(port, count, message);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // its last batch
    stop_log_threads();
    const long events = events_in(dir / "data");
    fs::remove_all(dir);

    const double plain_rate = plain.taken / plain.seconds, listener_rate = listener.taken / listener.seconds;
    printf("datagrams: %ld of %zu bytes, sent without a pause by %d senders\n", count, message.size(), kSenders);
    printf("recvfrom loop: %.0f datagrams/s (%ld taken, %ld dropped by the full socket buffer, %ld received)\n",
           plain_rate, plain.taken, count - plain.taken, received.load());
    printf("listener:      %.0f datagrams/s (%ld taken, %ld dropped by the full socket buffer), %ld events in "
           "upload files (%ld of the taken lost)\n",
           listener_rate, listener.taken, count - listener.taken, events, listener.taken - events);
    const double ratio = listener_rate / plain_rate;
    const bool met = ratio >= 0.5 && events == listener.taken;
    printf("ratio listener / loop: %.2f (target at least 0.50), no taken datagram lost: %s\n", ratio,
           events == listener.taken ? "yes" : "NO");
    printf("%s\n", met ? "targets met" : "targets NOT met");
    return met ? 0 : 1;
}
