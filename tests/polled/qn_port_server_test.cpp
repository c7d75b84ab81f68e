// The JMX port server with scripted clients over loopback TCP and the
// Unix-domain socket: identification and configurations, refused clients,
// values, bean-list rounds with the merged file, restarts, stalls and
// placeholders. Daemon launches are recorded instead of run.
#include "polled/qn_port_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon/qn_collection_path.h"
#include "daemon/qn_config.h"
#include "foundation/json.h"
#include "foundation/qn_logging.h"
#include "polled/qn_polled_data.h"
#include "polled/qn_port_common.h"
#include "support/child_wait.h"
#include "support/console_capture.h"
#include "support/env_var.h"
#include "support/loopback_port.h"
#include "support/polled_groups.h"
#include "support/rerun_self.h"
#include "support/sandbox_harness.h"
#include "support/temp_dir.h"
#include "port_flood.h"

namespace {

using namespace std::chrono_literals;

// A bean-list round asks each running Java program's runtime its version, and
// the suite's tests start host runtimes in other ways too. Told so, they leave
// no performance-data directory in the host's /tmp. This program's tests all
// see it, set before any of them starts a thread.
const varnik_test::EnvVar g_no_perf_data{"JAVA_TOOL_OPTIONS", "-XX:-UsePerfData"};
using varnik_test::wait_until;

std::mutex g_launch_mutex;
std::vector<std::string> g_launches;  // users a daemon was launched for

int record_launch(const char*, const char* user) {
    std::lock_guard lock(g_launch_mutex);
    g_launches.push_back(user);
    return 0;
}

size_t launches_for(const std::string& user) {
    std::lock_guard lock(g_launch_mutex);
    return static_cast<size_t>(std::count(g_launches.begin(), g_launches.end(), user));
}

constexpr const char* kCommands = R"({"commands": [
    {"name": "heap", "interval": "30", "username": "root",
     "jmx": {"process": "app", "object": "java.lang:type=Memory", "attribute": "HeapMemoryUsage",
             "subattribute": "used", "warnthreshold": "5"}},
    {"name": "other", "interval": "30", "username": "nobody",
     "jmx": {"process": "app", "object": "java.lang:type=Threading", "attribute": "ThreadCount"}},
    {"name": "threads", "interval": "*/10 * * * * *", "username": "root",
     "jmx": {"process": "app \"quoted\"", "object": "java.lang:type=Threading", "attribute": "ThreadCount"}}]})";

void set_tcp(port_thread_info_type& info, uint16_t port) {
    memset(&info.listen_address, 0, sizeof info.listen_address);
    auto* in = reinterpret_cast<sockaddr_in*>(&info.listen_address);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    info.listen_address_length = sizeof(sockaddr_in);
}

void set_unix(port_thread_info_type& info, const std::string& path) {
    memset(&info.listen_address, 0, sizeof info.listen_address);
    auto* un = reinterpret_cast<sockaddr_un*>(&info.listen_address);
    un->sun_family = AF_UNIX;
    snprintf(un->sun_path, sizeof un->sun_path, "%s", path.c_str());
    info.listen_address_length = sizeof(sockaddr_un);
}

// One scripted daemon connection.
class Client {
public:
    explicit Client(const port_thread_info_type& info) {
        fd_ = socket(info.listen_address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The thread may still be binding: retry for a while.
        wait_until([&] {
            return connect(fd_, reinterpret_cast<const sockaddr*>(&info.listen_address),
                           info.listen_address_length) == 0;
        }, 30s);
    }
    ~Client() {
        if (fd_ >= 0) close(fd_);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    int fd() const { return fd_; }

    void send(uint32_t id, const std::string& payload) const {
        ASSERT_EQ(mesg_send(fd_, id, payload.data(), static_cast<uint32_t>(payload.size())), 1);
    }
    void identify(const std::string& user, const char* name = "JMX Client") const {
        send(PORT_MSG_IDENTIFY, std::string(R"({"clientname": ")") + name + R"(", "user": ")" + user +
                                    R"(", "pid": "4242"})");
    }
    // The next message within the limit, or none.
    MessagePtr next(std::chrono::milliseconds limit = 30s) const {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) return nullptr;
        return MessagePtr(mesg_recv(fd_, 30000));
    }
    // True when the agent closed the connection within the limit.
    bool closed_by_agent(std::chrono::milliseconds limit = 30s) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 200) <= 0) continue;
            char byte;
            const ssize_t got = recv(fd_, &byte, 1, MSG_PEEK);
            if (got <= 0) return true;
            MessagePtr skipped(mesg_recv(fd_, 30000));  // a message the test does not look at
        }
        return false;
    }

private:
    int fd_ = -1;
};

std::string text_of(const MessageType& m) { return std::string(m.payload, m.payload_length); }

class PortServer : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        {
            std::lock_guard lock(g_launch_mutex);
            g_launches.clear();
        }
        _jmx_launcher_set(record_launch);
        use_fake_runtime();
        memset(&info_, 0, sizeof info_);
        snprintf(info_.jmx_config_file, sizeof info_.jmx_config_file, "%s/.jmxconfig", path("").c_str());
        snprintf(info_.jmx_bean_list_file, sizeof info_.jmx_bean_list_file, "%s/.jmxbeanlist", path("").c_str());
        snprintf(info_.jmx_cached_bean_list_file, sizeof info_.jmx_cached_bean_list_file, "%s/jmx_bean_list",
                 path("").c_str());
        snprintf(info_.jmx_jar_dir, sizeof info_.jmx_jar_dir, "%s/jmx", path("").c_str());
        if (GetParam()) set_unix(info_, path("port"));
        else set_tcp(info_, varnik_test::free_tcp_port());
        configure(kCommands);
        std::filesystem::permissions(dir_.path, std::filesystem::perms(0755));  // a daemon of nobody reaches the socket
    }
    void TearDown() override {
        qn_jmx_thread_stop();
        configure(R"({"commands": []})");
        _jmx_launcher_set(nullptr);
        g_collection_path.java_path_file = saved_java_link_;
        _jmx_timing_set(0, 0);
        varnik_test::drain_polled_lists();
        pd_results_cleanup();
    }
    static void configure(const char* doc) {
        std::string text = doc;
        pd_config_process(text.data());
    }
    void start() { qn_jmx_thread_restart_if_needed(&info_); }
    // A launch first asks a runtime its version: the runtime link names one
    // that only prints a supported version.
    void use_fake_runtime() {
        const std::string java = path("java");
        std::ofstream(java) << "#!/bin/sh\necho 'java version \"1.8.0_292\"' >&2\n";
        std::filesystem::permissions(java, std::filesystem::perms(0755));
        saved_java_link_ = g_collection_path.java_path_file;
        g_collection_path.java_path_file = path("java_path");
        std::filesystem::create_symlink(java, g_collection_path.java_path_file);
    }
    std::string path(const std::string& name) const { return dir_.path.string() + "/" + name; }

    varnik_test::TempDir dir_{"varnik-test-port"};
    port_thread_info_type info_;
    std::string saved_java_link_;
};

INSTANTIATE_TEST_SUITE_P(Transport, PortServer, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "UnixSocket" : "Tcp"; });

TEST_P(PortServer, JmxClientGetsItsUsersCommandsEndingInNulAndOthersNothing) {
    start();
    ASSERT_TRUE(wait_until([] { return launches_for("root") == 1 && launches_for("nobody") == 1; }, 30s));
    Client other(info_);
    other.identify("root", "Some Tool");
    Client daemon(info_);
    daemon.identify("root");
    MessagePtr config = daemon.next();
    ASSERT_TRUE(config);
    EXPECT_EQ(config->message_id, PORT_MSG_JMX_CONFIG);
    ASSERT_GT(config->payload_length, 1u);
    EXPECT_EQ(config->payload[config->payload_length - 1], '\0');
    JsonTree doc(qn_json_decode(config->payload));
    ASSERT_TRUE(doc);
    JsonNode* commands = qn_json_find_member(doc.get(), "commands");
    ASSERT_TRUE(commands && commands->tag == JSON_ARRAY);
    std::vector<std::string> names;
    for (JsonNode* c = commands->head; c; c = c->next) names.push_back(qn_json_find_member(c, "name")->string_);
    EXPECT_EQ(names.size(), 2u);
    EXPECT_NE(std::find(names.begin(), names.end(), "heap"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "threads"), names.end());
    const std::string text(config->payload);
    EXPECT_NE(text.find(R"("subattribute" : "used")"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("interval" : "0")"), std::string::npos) << text;  // the cron command
    EXPECT_NE(text.find(R"(app \"quoted\")"), std::string::npos) << text;
    EXPECT_EQ(text.find("nobody"), std::string::npos);
    EXPECT_TRUE(wait_until([&] { return !std::filesystem::exists(info_.jmx_config_file); }, 30s));

    // A configuration update reaches the daemon again, never the other tool.
    qn_jmx_config_update();
    MessagePtr again = daemon.next();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->message_id, PORT_MSG_JMX_CONFIG);
    EXPECT_FALSE(other.next(1500ms));
    // The placeholder was replaced: no second daemon for root.
    EXPECT_EQ(launches_for("root"), 1u);
}

TEST_P(PortServer, ValuesFromIdentifiedClientsOnlyAndMissingMembersLogged) {
    start();
    Client stranger(info_);
    stranger.send(PORT_MSG_JMX_VALUES, R"([{"name": "injected", "groupid": 0, "output": "1", "errorCode": 0,
        "millisSince1970": 1000, "pid": 1, "virtualMachineName": "vm"}])");
    EXPECT_TRUE(stranger.closed_by_agent());

    Client daemon(info_);
    daemon.identify("root");
    ASSERT_TRUE(daemon.next());
    qn_init_logging(true);
    varnik_test::ConsoleCapture console;
    daemon.send(PORT_MSG_JMX_VALUES, R"([
        {"name": "heap", "groupid": 0, "output": "123", "errorCode": 2, "millisSince1970": 1600000000250,
         "pid": 77, "virtualMachineName": "app"},
        {"name": "nopid", "groupid": 0, "output": "1", "errorCode": 0, "millisSince1970": 1000,
         "virtualMachineName": "app"},
        {"name": "wrongtype", "groupid": "0", "output": "1", "errorCode": 0, "millisSince1970": 1000, "pid": 1,
         "virtualMachineName": "app"}])");
    std::vector<std::string> names;
    ASSERT_TRUE(wait_until([&] {
        auto chain = pd_results_get();
        for (const pd_results_t* r = chain.get(); r; r = r->next_result.get()) {
            names.push_back(r->name);
            EXPECT_EQ(r->output, "123");
            EXPECT_EQ(r->status, 2);
            EXPECT_EQ(r->pid, 77);
            EXPECT_EQ(r->start_time.tv_sec, 1600000000);
            EXPECT_EQ(r->start_time.tv_usec, 250000);
            EXPECT_TRUE(r->is_jmx);
            EXPECT_EQ(r->vm_name.value_or(""), "app");
        }
        return !names.empty();
    }, 30s));
    qn_jmx_config_update();  // a turn after the values: the log lines are out
    ASSERT_TRUE(daemon.next());
    const std::string log = console.text();
    qn_init_logging(false);
    EXPECT_EQ(names, std::vector<std::string>{"heap"});
    size_t missing = 0;
    for (size_t at = log.find("error: missing data"); at != std::string::npos;
         at = log.find("error: missing data", at + 1))
        ++missing;
    EXPECT_EQ(missing, 2u) << log;
}

TEST_P(PortServer, UnknownIdDropsTheClient) {
    start();
    Client daemon(info_);
    daemon.identify("root");
    ASSERT_TRUE(daemon.next());
    daemon.send(0x22222222, "x");
    EXPECT_TRUE(daemon.closed_by_agent());
}

TEST_P(PortServer, ClientOfAnotherUidIsNotIdentified) {
    start();
    // A child that runs as nobody claims root, then its own user.
    const pid_t child = fork();
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
        int code = 0;
        {
            Client liar(info_);
            liar.identify("root");
            if (liar.next(2000ms)) code |= 1;
        }
        {
            Client honest(info_);
            honest.identify("nobody");
            MessagePtr config = honest.next(30s);
            if (!config || std::string(config->payload).find("ThreadCount") == std::string::npos) code |= 2;
        }
        _exit(code);
    }
    EXPECT_EQ(varnik_test::wait_child_exit(child, 90s), 0);
}

TEST_P(PortServer, TwoClientsBeanListRoundWritesTheMergedFileAfterBoth) {
    _jmx_timing_set(0, 5000);  // a Java process of some other user on this machine gets a placeholder that expires
    start();
    Client a(info_), b(info_);
    a.identify("root");
    b.identify("nobody");
    ASSERT_TRUE(a.next());
    ASSERT_TRUE(b.next());
    qn_jmx_bean_list_request();
    MessagePtr ra = a.next(), rb = b.next();
    ASSERT_TRUE(ra && rb);
    EXPECT_EQ(ra->message_id, PORT_MSG_BEAN_LIST_REQUEST);
    EXPECT_EQ(rb->message_id, PORT_MSG_BEAN_LIST_REQUEST);
    EXPECT_EQ(text_of(*ra), std::string(1, '\0'));
    a.send(PORT_MSG_BEAN_LIST, R"([{"process": "app", "pid": "11", "user": "root",
        "objects": [{"name": "java.lang:type=Memory", "attributes": ["HeapMemoryUsage", 5]}]},
        {"process": "noobjects"}])");
    EXPECT_FALSE(a.next(1000ms));
    EXPECT_FALSE(std::filesystem::exists(info_.jmx_bean_list_file));
    b.send(PORT_MSG_BEAN_LIST, std::string(R"([{"process": "tool\"x", "objects": [{"name": "b:type=B", "attributes": []},
        {"attributes": ["lost"]}]}])") + std::string(1, '\0') + "ignored");
    MessagePtr ca = a.next(), cb = b.next();
    ASSERT_TRUE(ca && cb);
    EXPECT_EQ(ca->message_id, PORT_MSG_JMX_CONFIG);
    EXPECT_EQ(cb->message_id, PORT_MSG_JMX_CONFIG);
    std::ifstream in(info_.jmx_bean_list_file);
    std::stringstream text;
    text << in.rdbuf();
    JsonTree merged(qn_json_decode(text.str().c_str()));
    ASSERT_TRUE(merged && merged->tag == JSON_ARRAY) << text.str();
    std::vector<std::string> processes;
    for (JsonNode* p = merged->head; p; p = p->next) processes.push_back(qn_json_find_member(p, "process")->string_);
    std::sort(processes.begin(), processes.end());
    EXPECT_EQ(processes, (std::vector<std::string>{"app", "tool\"x"}));
    EXPECT_NE(text.str().find(R"("attributes" : [)"), std::string::npos);
    EXPECT_EQ(text.str().find("lost"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(std::string(info_.jmx_bean_list_file) + ".tmp"));
}

TEST_P(PortServer, ChangedPortStopsClientsAndListensAnew) {
    start();
    Client daemon(info_);
    daemon.identify("root");
    ASSERT_TRUE(daemon.next());
    port_thread_info_type same = info_;
    qn_jmx_thread_restart_if_needed(&same);  // unchanged: the client stays
    qn_jmx_config_update();
    MessagePtr kept = daemon.next();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->message_id, PORT_MSG_JMX_CONFIG);

    if (GetParam()) set_unix(info_, path("port2"));
    else set_tcp(info_, varnik_test::free_tcp_port());
    start();
    MessagePtr stop = daemon.next();
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->message_id, PORT_MSG_STOP);
    EXPECT_TRUE(daemon.closed_by_agent());
    Client fresh(info_);
    fresh.identify("root");
    MessagePtr config = fresh.next();
    ASSERT_TRUE(config);
    EXPECT_EQ(config->message_id, PORT_MSG_JMX_CONFIG);
}

// However a sender spreads its bytes, its message must arrive whole within the
// limit; meanwhile the other clients are served.
TEST_P(PortServer, StalledAndDrippingSendersAreDroppedAndOthersServed) {
    struct Case {
        const char* what;
        std::string bytes;
        std::chrono::milliseconds gap;  // between the bytes; 0: all at once, then nothing
    };
    const std::string values = R"([{"name": "heap", "groupid": 0, "output": "drip"}])";
    const uint32_t wire[2] = {htonl(static_cast<uint32_t>(values.size())), htonl(PORT_MSG_JMX_VALUES)};
    const std::string frame = std::string(reinterpret_cast<const char*>(wire), sizeof wire) + values;
    const Case cases[] = {
        {"stops inside the header", frame.substr(0, 3), 0ms},
        {"drips a byte every 150 ms", frame, 150ms},
    };
    _jmx_timing_set(800, 0);
    start();
    Client daemon(info_);
    daemon.identify("root");
    ASSERT_TRUE(daemon.next());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Client sender(info_);
        sender.identify("root");
        ASSERT_TRUE(sender.next());
        std::atomic<bool> dropped{false};
        std::thread dripper([&] {
            for (size_t i = 0; i < c.bytes.size() && !dropped; ++i) {
                const size_t n = c.gap == 0ms ? c.bytes.size() : 1;
                if (::send(sender.fd(), c.bytes.data() + i, n, MSG_NOSIGNAL) <= 0) break;
                i += n - 1;
                std::this_thread::sleep_for(c.gap);
            }
        });
        // The whole drip would last 9 s: the agent gives up long before.
        const bool closed = sender.closed_by_agent(5s);
        dropped = true;
        dripper.join();
        EXPECT_TRUE(closed);
        qn_jmx_config_update();
        EXPECT_TRUE(daemon.next(5s));
    }
}

// A client that stops reading is dropped once a send to it does not go through
// in time; the port goes on serving the others.
TEST_P(PortServer, ClientThatStopsReadingIsDropped) {
    std::string commands;
    for (int i = 0; i < 2000; ++i)
        commands += std::string(i ? "," : "") + R"({"name": "big)" + std::to_string(i) +
                    R"(", "interval": "30", "username": "root", "jmx": {"process": "app", "object": "java.lang:type=Memory", "attribute": "HeapMemoryUsage", "subattribute": "used"}})";
    configure((R"({"commands": [)" + commands + "]}").c_str());
    qn_init_logging(true);  // before the thread that logs
    varnik_test::ConsoleCapture console;
    start();
    Client deaf(info_);
    deaf.identify("root");
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    bool refused = false;
    while (!refused && std::chrono::steady_clock::now() < deadline) {
        qn_jmx_config_update();
        std::this_thread::sleep_for(100ms);
        pollfd p{deaf.fd(), POLLRDHUP, 0};
        refused = poll(&p, 1, 0) > 0;  // the agent reset or closed its end
    }
    EXPECT_TRUE(refused);
    {
        Client reader(info_);
        reader.identify("root");
        MessagePtr config = reader.next();
        ASSERT_TRUE(config);
        EXPECT_EQ(config->message_id, PORT_MSG_JMX_CONFIG);
    }
    qn_jmx_thread_stop();  // before the log is read: the thread logs
    const std::string log = console.text();
    qn_init_logging(false);
    EXPECT_NE(log.find("does not read what is sent to it; dropped"), std::string::npos) << log.substr(0, 2000);
}

// A daemon of nobody may deliver values and beans for nobody's commands only.
TEST_P(PortServer, ValuesAndBeansForAnotherUsersCommandsAreRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as nobody";
    start();
    Client root_daemon(info_);
    root_daemon.identify("root");
    ASSERT_TRUE(root_daemon.next());
    const pid_t child = fork();
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
        Client liar(info_);
        liar.identify("nobody");
        // Its configuration, then the bean-list request (together when the round had begun).
        for (int got = 0; got < 2;) {
            MessagePtr m = liar.next(30s);
            if (!m) _exit(11);
            got += m->message_id == PORT_MSG_JMX_CONFIG ? 1 : m->message_id == PORT_MSG_BEAN_LIST_REQUEST ? 1 : 0;
        }
        const std::string value = R"({"groupid": 0, "errorCode": 0, "millisSince1970": 1000, "pid": 1,
            "virtualMachineName": "vm", )";
        liar.send(PORT_MSG_JMX_VALUES, "[" + value + R"("name": "heap", "output": "FORGED-nobody"},)" + value +
                                           R"("name": "other", "output": "own"}])");
        liar.send(PORT_MSG_BEAN_LIST, R"([{"process": "forged", "user": "root", "objects": []},
            {"process": "mine", "user": "nobody", "objects": []}])");
        // The round ends with a configuration for each client: then the merged list is written.
        MessagePtr after = liar.next(30s);
        _exit(after && after->message_id == PORT_MSG_JMX_CONFIG ? 0 : 12);
    }
    qn_jmx_bean_list_request();
    MessagePtr request = root_daemon.next();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->message_id, PORT_MSG_BEAN_LIST_REQUEST);
    root_daemon.send(PORT_MSG_BEAN_LIST, R"([{"process": "rootapp", "user": "root", "objects": []}])");
    EXPECT_EQ(varnik_test::wait_child_exit(child, 90s), 0);
    std::vector<std::string> stored;
    ASSERT_TRUE(wait_until([&] {
        auto chain = pd_results_get();
        for (const pd_results_t* r = chain.get(); r; r = r->next_result.get()) stored.push_back(r->name + "=" + r->output);
        return !stored.empty();
    }, 30s));
    EXPECT_EQ(stored, std::vector<std::string>{"other=own"});
    ASSERT_TRUE(std::filesystem::exists(info_.jmx_bean_list_file));
    std::ifstream in(info_.jmx_bean_list_file);
    const std::string merged((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(merged.find("rootapp"), std::string::npos) << merged;
    EXPECT_NE(merged.find("mine"), std::string::npos) << merged;
    EXPECT_EQ(merged.find("forged"), std::string::npos) << merged;
}

TEST_P(PortServer, PlaceholderExpiresAndTheDaemonIsLaunchedAgain) {
    _jmx_timing_set(0, 500);
    qn_init_logging(true);
    varnik_test::ConsoleCapture console;
    start();
    ASSERT_TRUE(wait_until([] { return launches_for("nobody") >= 1; }, 30s));
    EXPECT_TRUE(wait_until([] {
        qn_jmx_config_update();
        return launches_for("nobody") >= 2;
    }, 30s));
    const std::string log = console.text();
    qn_init_logging(false);
    EXPECT_NE(log.find("JMX daemon for user nobody did not connect"), std::string::npos) << log;
}

TEST(PortServerFiles, BeanListGetMovesAndCachesTheMergedList) {
    varnik_test::TempDir dir("varnik-test-beans");
    const std::string base = dir.path.string();
    std::filesystem::create_directories(base + "/data/upload");
    collect_config& c = qn_config_edit();
    const port_thread_info_type saved = c.port_thread_info;
    snprintf(c.port_thread_info.jmx_bean_list_file, 260, "%s/data/.jmxbeanlist", base.c_str());
    snprintf(c.port_thread_info.jmx_cached_bean_list_file, 260, "%s/jmx_bean_list", base.c_str());
    const std::string upload = base + "/data/upload/";
    qn_jmx_bean_list_get(upload.c_str());
    EXPECT_FALSE(std::filesystem::exists(upload + "jmx_bean_list"));
    EXPECT_FALSE(std::filesystem::exists(base + "/jmx_bean_list"));
    std::ofstream(c.port_thread_info.jmx_bean_list_file) << "[]";
    qn_jmx_bean_list_get(upload.c_str());
    EXPECT_TRUE(std::filesystem::exists(upload + "jmx_bean_list"));
    EXPECT_TRUE(std::filesystem::exists(base + "/jmx_bean_list"));
    EXPECT_FALSE(std::filesystem::exists(c.port_thread_info.jmx_bean_list_file));
    c.port_thread_info = saved;
}

// ---- Many connections under a descriptor limit ----------------------------------

size_t open_descriptors() {
    size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) n += entry.exists() ? 1 : 0;
    return n;
}

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class PortServerChild : public PortServer {};
INSTANTIATE_TEST_SUITE_P(Transport, PortServerChild, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "UnixSocket" : "Tcp"; });

// Run by the test below in a fresh program whose descriptors are limited to 1,024.
TEST_P(PortServerChild, DISABLED_Flood) {
    qn_init_logging(true);
    varnik_test::ConsoleCapture console;
    start();
    int commands[2], answers[2];
    ASSERT_EQ(pipe(commands), 0);
    ASSERT_EQ(pipe(answers), 0);
    { Client listening(info_); }  // the port is bound before the flood begins
    std::vector<int> attacker_fds(5400, -1);
    const pid_t attacker = fork();
    if (attacker == 0) varnik_test::connection_flood(info_, commands[0], answers[1], attacker_fds);
    close(commands[0]);
    close(answers[1]);  // a flood that gave up ends the wait for its answer
    const auto batch = [&](char command) {
        char done;
        pollfd p{answers[0], POLLIN, 0};
        return write(commands[1], &command, 1) == 1 && poll(&p, 1, 25000) == 1 && read(answers[0], &done, 1) == 1;
    };

    // 5,000 connections of one user: the agent keeps a few, serves its daemon meanwhile.
    ASSERT_TRUE(batch('A'));
    EXPECT_LT(open_descriptors(), 100u);
    {
        Client daemon(info_);
        daemon.identify("root");
        MessagePtr config = daemon.next();
        ASSERT_TRUE(config);
        EXPECT_EQ(config->message_id, PORT_MSG_JMX_CONFIG);
        daemon.send(PORT_MSG_JMX_VALUES, R"([{"name": "heap", "groupid": 0, "output": "served", "errorCode": 0,
            "millisSince1970": 1000, "pid": 1, "virtualMachineName": "vm"}])");
        EXPECT_TRUE(wait_until([] { return pd_results_get() != nullptr; }, 30s));
    }
    EXPECT_LT(open_descriptors(), 100u);

    // Now the process has no descriptor left (others hold them): the port rests
    // and says so once, and serves again once descriptors are free.
    // (Filled twice: the port may still be closing the daemon's connection.)
    std::vector<int> fillers;
    for (int fd; (fd = dup(0)) >= 0;) fillers.push_back(fd);
    std::this_thread::sleep_for(500ms);
    for (int fd; (fd = dup(0)) >= 0;) fillers.push_back(fd);
    ASSERT_TRUE(batch('B'));
    std::this_thread::sleep_for(3500ms);  // several rests of the listening socket
    for (int fd : fillers) close(fd);
    {
        Client daemon(info_);
        daemon.identify("root");
        EXPECT_TRUE(daemon.next());
    }
    ASSERT_EQ(write(commands[1], "Q", 1), 1);
    EXPECT_EQ(varnik_test::wait_child_exit(attacker, 60s), 0);
    for (int fd : {commands[1], answers[0]}) close(fd);
    qn_jmx_thread_stop();
    const std::string log = console.text();
    qn_init_logging(false);
    EXPECT_EQ(count_of(log, "out of descriptors"), 1u) << log.substr(0, 3000);
    EXPECT_EQ(count_of(log, "accept failed"), 1u) << log.substr(0, 3000);
    EXPECT_LT(count_of(log, "too many connections"), 10u);
}

TEST_P(PortServer, FiveThousandConnectionsUnderADescriptorLimitOf1024) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as uid 65534";
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    ASSERT_GE(limit.rlim_max, 8192u) << "the flooding user needs more descriptors than the agent";
    const rlimit agent{1024, limit.rlim_max};
    const std::string filter =
        std::string("Transport/PortServerChild.DISABLED_Flood/") + (GetParam() ? "UnixSocket" : "Tcp");
    EXPECT_EQ(varnik_test::rerun_disabled_test(filter, [agent] { return setrlimit(RLIMIT_NOFILE, &agent) == 0; }), 0);
}

}  // namespace
