// How long SIGTERM takes to end the whole agent in each state it can be in:
// idle, waiting for its collector ID, in a TLS handshake the server never
// answers, in an upload the collector never answers, in a hung script
// download, in a name lookup the name server never answers, in a prune of
// 5,000 entries, and while the collection thread
// sleeps towards a 120 s tick. The agent runs in the sandbox beside the local
// collector. Each time is printed with its ratio to the target of 1 s; the
// program exits 1 when a state misses it (or could not be reached). Needs root.
//
//   build/bench/shutdown_bench
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/qn_owners.h"
#include "local_collector.h"
#include "support/agent_with_collector.h"
#include "support/sandbox_harness.h"
#include "support/sandbox_namespaces.h"

using namespace varnik_test;
using namespace local_collector;
using namespace std::chrono_literals;

namespace {

constexpr int kPort = 8443;
constexpr int kSilentPort = 9443;  // listens and never accepts: a TLS handshake without answer
constexpr auto kTarget = 1000ms;
constexpr const char* kSilentName = "collector.varnik.test";  // in no hosts file
const std::string kDataDir = "/opt/varnik/data";

std::string settings_at(const std::string& host, const std::string& extra = "") {
    return "Tenant 1.2\nCollectorKey K3y0fT3stAg3nt5\nURLfront " + host + ":8443\nURL https://" + host +
           ":8443/data/upload/\nRequireWebCert false\nThrottleTime 0\nDataKeep 0\n" + extra;
}

std::string settings(const std::string& extra) { return settings_at("127.0.0.1", extra); }

Answer delayed() {
    Answer a;
    a.delay = 300s;  // far beyond the measurement
    return a;
}

struct State {
    const char* name;
    std::string local;   // the agent's varnik.conf
    std::string served;  // what the collector hands out
    std::string polled;  // the polled-data configuration; empty: the collector's own
    // Readies the collector and the sandbox before the agent starts.
    std::function<void(AgentWithCollector&)> prepare;
    // True once the agent is in the state; the signal follows.
    std::function<bool(AgentWithCollector&)> reached;
    // A line the agent's output must hold after it ended, when the signal cut a transfer.
    const char* cut = nullptr;
};

constexpr const char* kTransferCut = "transfer stopped: the agent is shutting down";
const std::string kWithId = "CollectorID 4711\n";

using Prepare = std::function<void(AgentWithCollector&)>;
using Reached = std::function<bool(AgentWithCollector&)>;

Prepare answering(Endpoint e, const Answer& a) {
    return [e, a](AgentWithCollector& run) { run.collector->set_default(e, a); };
}

// Reached once the collector had a request there, and `settle` later.
Reached asked(Endpoint e, std::chrono::milliseconds settle) {
    return [e, settle](AgentWithCollector& run) {
        const bool asked = run.collector->wait_for(e, 30s).has_value();
        std::this_thread::sleep_for(settle);
        return asked;
    };
}

// Reached once the agent wrote the line, and `settle` later.
Reached printed(const char* line, std::chrono::milliseconds settle) {
    return [line, settle](AgentWithCollector& run) {
        const bool shown = run.agent->wait_for_output(line, 60s);
        std::this_thread::sleep_for(settle);
        return shown;
    };
}

// The sandbox's resolver asks 127.0.0.1, where a socket takes the question and never answers.
void silent_name_server(AgentWithCollector& run) {
    run.sandbox.put_file("/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n");
}

// Entries of early December: over a 1 MB limit and older than 72 h.
void put_old_entries(AgentWithCollector& run) {
    const std::string block(4096, 'd');
    for (int i = 0; i < 5000; ++i) {
        char name[96];
        snprintf(name, sizeof name, "/varnik-2026-12-01-H%02d-M%02d-S%02d-US%06d", i / 3600, i / 60 % 60, i % 60, i);
        run.sandbox.put_file(kDataDir + name + "/datafile.json", block);
    }
    run.collector->set_default(Endpoint::Upload, status_answer(404));
}

std::vector<State> states() {
    const std::string silent_url = "URL https://127.0.0.1:" + std::to_string(kSilentPort) + "/data/upload/\n";
    const std::string hung_script = "{\"commands\": [{\"name\": \"fetched\", \"interval\": \"10\", \"username\": "
                                    "\"default\", \"url\": \"https://127.0.0.1:8443/scripts/hung.sh\"}]}\n";
    const std::string limits = "DiskSpace 1\nDiskSpaceTime 72\n";
    const std::string periods = "CollectPeriod 120\nNIPDPeriod 120\n";
    return {
        // After the start-up upload, into the loop's sleeps.
        {"idle", settings(""), settings(kWithId), "", answering(Endpoint::Upload, Answer{}),
         asked(Endpoint::Upload, 1500ms)},
        // The served settings carry no collector ID.
        {"collector-id-wait", settings(""), settings(""), "", nullptr, printed("Will retry once a minute", 300ms)},
        {"stalled-tls-handshake", settings(silent_url), settings(kWithId + silent_url), "", nullptr,
         printed("Uploading, ", 300ms), kTransferCut},
        {"stalled-upload", settings(""), settings(kWithId), "", answering(Endpoint::Upload, delayed()),
         asked(Endpoint::Upload, 300ms), kTransferCut},
        {"hung-script-download", settings(""), settings(kWithId), hung_script, answering(Endpoint::Other, delayed()),
         asked(Endpoint::Other, 300ms), kTransferCut},
        {"prune-5000", settings(limits), settings(kWithId + limits), "", put_old_entries,
         printed("DiskSpacePruneOld - DiskSpace - removed old data", 0ms)},
        // The collector's name is looked up at a name server that never answers.
        {"stalled-dns-lookup", settings_at(kSilentName), settings_at(kSilentName), "", silent_name_server,
         printed("config: Network Timeout sec", 500ms), kTransferCut},
        // The collection thread wrote its file and sleeps towards its next tick.
        {"collect-period-120", settings(periods), settings(kWithId + periods), "", answering(Endpoint::Upload, Answer{}),
         asked(Endpoint::Upload, 1000ms)},
    };
}

// A socket of the sandbox's network on 127.0.0.1 that never answers: a TCP
// one listens and never accepts (the kernel completes the connection, the
// client's hello is never answered); a UDP one takes questions unread.
agent_utils::Fd silent_socket(pid_t inside, int type, int port) {
    agent_utils::Fd fd;
    in_namespace_of(inside, CLONE_NEWNET, [&] {
        fd.adopt(socket(AF_INET, type | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            (type == SOCK_STREAM && listen(fd.get(), 16) != 0))
            fd.reset();
    });
    return fd;
}

// The time from SIGTERM to the agent's end, or -1 when the state was not
// reached or the agent did not end as it should.
long long measure(const State& s) {
    AgentWithCollector run(s.local, s.served, kPort);
    if (run.inner <= 0) return -1;
    Options o;
    o.port = kPort;
    o.agent_config = s.served;
    o.polled_config = s.polled;
    run.collector = std::make_unique<LocalCollector>(o);
    if (!run.start_collector()) return -1;
    const agent_utils::Fd silent_tls = silent_socket(run.inner, SOCK_STREAM, kSilentPort);
    const agent_utils::Fd silent_dns = silent_socket(run.inner, SOCK_DGRAM, 53);
    if (!silent_tls || !silent_dns) return -1;
    if (s.prepare) s.prepare(run);
    run.start_agent();
    if (!s.reached(run)) {
        fprintf(stderr, "%s: the state was not reached\n%s", s.name, run.agent->out().c_str());
        return -1;
    }
    const pid_t pid = run.agent_pid();
    if (pid <= 0) return -1;
    const auto sent = std::chrono::steady_clock::now();
    if (kill(pid, SIGTERM) != 0) return -1;
    const int status = run.agent->wait_exit(60s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
    const std::string out = run.agent->out();
    if (status != 0 || out.find("Quendrel Agent Exiting") == std::string::npos ||
        (s.cut && out.find(s.cut) == std::string::npos)) {
        fprintf(stderr, "%s: the agent ended with %d\n%s", s.name, status, out.c_str());
        return -1;
    }
    return took.count();
}

}  // namespace

int main() {
    if (!Sandbox::is_root()) {
        fprintf(stderr, "shutdown_bench needs root for the sandbox's namespaces\n");
        return 2;
    }
    bool met = true;
    for (const State& s : states()) {
        const long long ms = measure(s);
        if (ms < 0) {
            printf("shut-down %-22s not measured\n", s.name);
            met = false;
            continue;
        }
        const double ratio = static_cast<double>(ms) / static_cast<double>(kTarget.count());
        printf("shut-down %-22s %5lld ms after SIGTERM, %.3fx the target of %lld ms\n", s.name, ms, ratio,
               static_cast<long long>(kTarget.count()));
        fflush(stdout);
        met = met && ms <= kTarget.count();
    }
    return met ? 0 : 1;
}
