// The syslog listener with StreamLogs on and no event limit: datagrams per
// second that it takes in and writes into log upload files, against a plain
// recvfrom loop, both under local senders that send as fast as they can and
// never wait, so the receiver is the limit. The rate counts the datagrams the
// socket took (those its full buffer dropped are counted apart) from the first
// send until the socket's queue is empty. Targets: the listener reaches at
// least half the loop's rate, and every datagram its socket took is an event
// in the upload files. The two receivers take turns over several rounds and
// the medians are compared. Exits 1 when one is missed.
//   log_syslog_bench [datagrams per round] [rounds]   (default 500000 7)
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <pthread.h>

#include <algorithm>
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

#include "bench/bench_util.h"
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

// Processor seconds of the given threads so far.
double cpu_of(const std::vector<pthread_t>& threads) {
    double total = 0;
    for (pthread_t t : threads) {
        clockid_t clock;
        timespec ts{};
        if (pthread_getcpuclockid(t, &clock) == 0 && clock_gettime(clock, &ts) == 0)
            total += static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
    }
    return total;
}

}  // namespace

int main(int argc, char** argv) {
    const long count = argc > 1 ? strtol(argv[1], nullptr, 10) : 500000;
    const int rounds = argc > 2 ? std::max(1, atoi(argv[2])) : 7;
    const std::string message =
        "<13>Dec 21 23:00:00 host app[4242]: request 123456 for /api/v1/items/98765 served in 3 ms by worker 7 "
        "of pool main; cache hit ratio 0.93, queue depth 2, upstream latency 1.2 ms, status 200 OK";

    // The plain loop, running through every round.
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

    // The two receivers take turns, so that a busy spell of the shared machine
    // falls on both; the medians of the rounds are compared. Their threads'
    // processor time per datagram is printed too: it does not count the time
    // another process had their processor.
    const std::vector<pthread_t> plain_threads{receiver.native_handle()};
    const std::vector<pthread_t> listener_threads = qn_log_monitor().log_threads;
    printf("datagrams: %ld of %zu bytes per round, sent without a pause by %d senders, %d rounds\n", count,
           message.size(), kSenders, rounds);
    std::vector<double> plain_rates, listener_rates, plain_cpu, listener_cpu;
    long plain_taken = 0, listener_taken = 0;
    for (int round = 0; round < rounds; ++round) {
        const long before = received;
        const double plain_cpu0 = cpu_of(plain_threads);
        const Flood plain = flood(plain_port, count, message);
        for (int i = 0; i < 1000 && received - before < plain.taken; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        plain_cpu.push_back((cpu_of(plain_threads) - plain_cpu0) * 1e9 / static_cast<double>(plain.taken));
        const double listener_cpu0 = cpu_of(listener_threads);
        const Flood listener = flood(port, count, message);
        listener_cpu.push_back((cpu_of(listener_threads) - listener_cpu0) * 1e9 / static_cast<double>(listener.taken));
        plain_rates.push_back(plain.taken / plain.seconds);
        listener_rates.push_back(listener.taken / listener.seconds);
        plain_taken += plain.taken;
        listener_taken += listener.taken;
        printf("round %d: recvfrom loop %.0f/s (%ld dropped, %.0f ns cpu each), listener %.0f/s (%ld dropped, %.0f ns "
               "cpu each): %.2f\n",
               round + 1, plain_rates.back(), count - plain.taken, plain_cpu.back(), listener_rates.back(),
               count - listener.taken, listener_cpu.back(), listener_rates.back() / plain_rates.back());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the listener's last batch
    stop_log_threads();
    over = true;
    receiver.join();
    close(plain_fd);
    const long events = events_in(dir / "data");
    fs::remove_all(dir);

    const double plain_rate = bench_util::median(plain_rates), listener_rate = bench_util::median(listener_rates);
    printf("recvfrom loop: %.0f datagrams/s (median; %ld taken, %ld received)\n", plain_rate, plain_taken,
           received.load());
    printf("listener:      %.0f datagrams/s (median; %ld taken), %ld events in upload files (%ld of the taken lost)\n",
           listener_rate, listener_taken, events, listener_taken - events);
    printf("processor time per datagram (median): recvfrom loop %.0f ns, listener %.0f ns: %.2f\n",
           bench_util::median(plain_cpu), bench_util::median(listener_cpu),
           bench_util::median(plain_cpu) / bench_util::median(listener_cpu));
    const double ratio = listener_rate / plain_rate;
    const bool met = ratio >= 0.5 && events == listener_taken;
    printf("ratio listener / loop: %.2f (target at least 0.50), no taken datagram lost: %s\n", ratio,
           events == listener_taken ? "yes" : "NO");
    printf("%s\n", met ? "targets met" : "targets NOT met");
    return met ? 0 : 1;
}
