// JMX end to end: the whole agent in the sandbox launches the stand-in JMX
// daemon on the real JDK through su for the local collector's JMX command,
// uploads its values in jmx_data and its beans in jmx_bean_list, and stops it
// over the port once the command is gone. The daemon's jars are those the
// install rule puts where an installed agent looks for them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/json.h"
#include "local_collector.h"
#include "port_flood.h"
#include "support/child_wait.h"
#include "support/agent_with_collector.h"
#include "support/read_file.h"
#include "support/sandbox_harness.h"
#include "support/sandbox_namespaces.h"
#include "support/temp_dir.h"

using namespace varnik_test;
using namespace local_collector;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr const char* kLibDir = "/opt/varnik/usr/share/varnik";
constexpr const char* kJarDir = "/opt/varnik/usr/share/varnik/lib/secure/64/jmx";
constexpr const char* kMainClass = "com.brindlecove.quendrel.jmx.demon.Application";

constexpr const char* kJmxCommands = R"({"commands": [
  {"name": "jmx_threads", "interval": "1", "username": "default",
   "jmx": {"process": "Application", "object": "java.lang:type=Threading", "attribute": "ThreadCount"}},
  {"name": "jmx_class_path", "interval": "1", "username": "default",
   "jmx": {"process": "Application", "object": "java.lang:type=Runtime", "attribute": "ClassPath"}},
  {"name": "beans", "interval": "5", "username": "default", "event": "jmx_bean_list", "script": "true"}
]})";
constexpr const char* kNoCommands = R"({"commands": []})";

std::string settings_text(const std::string& extra) {
    return "Tenant 1.2\nCollectorKey K3y0fT3stAg3nt5\nURLfront 127.0.0.1:8443\n"
           "URL https://127.0.0.1:8443/data/upload/\nRequireWebCert false\nThrottleTime 0\nDataKeep 0\n"
           "CollectPeriod 20\n" +
           extra;
}

Answer text_answer(const char* body) {
    Answer a;
    a.body = body;
    return a;
}

// The parts of every upload so far, one upload a line.
std::string uploads_seen(const LocalCollector& collector) {
    std::string out;
    for (const RecordedRequest& r : collector.requests()) {
        if (r.endpoint != Endpoint::Upload) continue;
        out += "upload " + std::to_string(r.seq) + ":";
        for (const std::string& name : r.part_names()) out += " " + name;
        out += "\n";
    }
    return out;
}

bool carries_jmx(const RecordedRequest& r) {
    return r.endpoint == Endpoint::Upload && r.part("jmx_data") && r.part("jmx_bean_list");
}

// Waits until an upload carries JMX values and beans.
bool jmx_uploaded(const LocalCollector& collector) {
    return wait_until([&] {
        for (const RecordedRequest& r : collector.requests())
            if (carries_jmx(r)) return true;
        return false;
    }, 90s);
}

struct JmxRow {
    std::string name, vm_name, output;
    double pid = -1, error_code = -1;
};

// The rows of a jmx_data file: [version, name, groupid, pid, vm, time, errorCode, output].
std::vector<JmxRow> jmx_rows(const std::string& document) {
    std::vector<JmxRow> rows;
    JsonTree tree(qn_json_decode(document.c_str()));
    for (const JsonNode* row = tree ? qn_json_first_child(tree.get()) : nullptr; row; row = row->next) {
        std::vector<const JsonNode*> v;
        for (const JsonNode* c = qn_json_first_child(row); c; c = c->next) v.push_back(c);
        if (v.size() != 8 || v[1]->tag != JSON_STRING || v[7]->tag != JSON_STRING) continue;
        rows.push_back({v[1]->string_, v[4]->tag == JSON_STRING ? v[4]->string_ : "", v[7]->string_,
                        v[3]->tag == JSON_NUMBER ? v[3]->number_ : -1, v[6]->tag == JSON_NUMBER ? v[6]->number_ : -1});
    }
    return rows;
}

// The attributes the bean list gives for one object of a process of the user.
std::vector<std::string> bean_attributes(const std::string& document, const std::string& user, const std::string& object) {
    std::vector<std::string> out;
    JsonTree tree(qn_json_decode(document.c_str()));
    for (JsonNode* p = tree ? qn_json_first_child(tree.get()) : nullptr; p; p = p->next) {
        JsonNode* who = qn_json_find_member(p, "user");
        JsonNode* objects = qn_json_find_member(p, "objects");
        if (!who || who->tag != JSON_STRING || who->string_ != user || !objects) continue;
        for (JsonNode* o = qn_json_first_child(objects); o; o = o->next) {
            JsonNode* name = qn_json_find_member(o, "name");
            JsonNode* attributes = qn_json_find_member(o, "attributes");
            if (!name || name->tag != JSON_STRING || name->string_ != object || !attributes) continue;
            for (JsonNode* a = qn_json_first_child(attributes); a; a = a->next)
                if (a->tag == JSON_STRING) out.push_back(a->string_);
        }
    }
    return out;
}

std::string link_of(const std::string& path) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(path, ec);
    return ec ? std::string() : target.string();
}

// Ends every stand-in daemon in the network namespace of the process: one the
// test did not see stop must not outlive it.
void kill_daemons_beside(pid_t inner) {
    const std::string net = link_of("/proc/" + std::to_string(inner) + "/ns/net");
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string pid = entry.path().filename().string();
        if (net.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        if (link_of("/proc/" + pid + "/ns/net") != net) continue;
        if (read_all("/proc/" + pid + "/cmdline").find(kMainClass) != std::string::npos) kill(std::stoi(pid), SIGKILL);
    }
}

// Gone, or a zombie that nobody has reaped yet.
bool process_ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const size_t close = line.rfind(')');
    return close == std::string::npos || line.compare(close + 1, 3, " Z ") == 0;
}

class JmxSandbox : public ::testing::Test {
protected:
    void SetUp() override {
        if (!Sandbox::is_root()) GTEST_SKIP() << "needs root for the network namespace and su";
        if (access("/usr/bin/java", X_OK) != 0) GTEST_SKIP() << "no JDK: /usr/bin/java is missing";
        if (!fs::exists(std::string(VARNIK_BINARY_DIR) + "/jmx/varnikjmxd.jar"))
            GTEST_SKIP() << "the stand-in JMX daemon was not built (no javac)";
        run = std::make_unique<AgentWithCollector>(
            settings_text(""), "CollectorID 4711\n" + settings_text("JVLDataFormat {\"PolledDataSnapshot\":1}\n"));
        ASSERT_GT(run->inner, 0);
        install_jars();
    }
    void TearDown() override {
        if (run && run->inner > 0) kill_daemons_beside(run->inner);
        run.reset();
    }

    // The jars as the install rule lays them out, put at that place in the sandbox.
    void install_jars() {
        TempDir stage("varnik-test-jmx-install");
        SandboxProcess install({"/usr/bin/env", "DESTDIR=" + stage.path.string(), VARNIK_CMAKE_COMMAND, "--install",
                                VARNIK_BINARY_DIR, "--component", "jmx"});
        const RunResult installed = install.result(60s);
        ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
        const fs::path staged = stage.path / fs::path(kJarDir).relative_path();
        for (const char* jar : {"varnikjmxd.jar", "varnikjmxd-jar-with-dependencies.jar"}) {
            ASSERT_TRUE(fs::is_regular_file(staged / jar)) << "not installed: " << (staged / jar);
            run->sandbox.put_file(std::string(kJarDir) + "/" + jar, read_all(staged / jar));
        }
    }

    std::unique_ptr<AgentWithCollector> run;
};

TEST_F(JmxSandbox, DaemonValuesAndBeansAreUploadedAndTheDaemonStopsWithItsCommand) {
    // The first configuration has the JMX command; once an upload carried its
    // values and beans, the platform asks the agent to fetch one without it.
    run->collector->script(Endpoint::PolledDataSync, text_answer(kJmxCommands));
    run->collector->set_default(Endpoint::PolledDataSync, text_answer(kNoCommands));
    run->collector->script_when(Endpoint::Upload, carries_jmx, json_answer("{\"get_pd_config\": 1}"));
    ASSERT_TRUE(run->start_collector());
    run->start_agent({std::string("--libdir=") + kLibDir});

    std::optional<RecordedRequest> upload;
    ASSERT_TRUE(wait_until([&] {
        for (const RecordedRequest& r : run->collector->requests()) {
            if (!carries_jmx(r)) continue;
            upload = r;
            return true;
        }
        return false;
    }, 90s)) << uploads_seen(*run->collector) << run->agent->out();

    const std::vector<JmxRow> rows = jmx_rows(upload->part("jmx_data")->content);
    const auto named = [&](const std::string& name) {
        const auto it = std::find_if(rows.begin(), rows.end(), [&](const JmxRow& r) { return r.name == name; });
        return it == rows.end() ? nullptr : &*it;
    };
    const JmxRow* threads = named("jmx_threads");
    const JmxRow* class_path = named("jmx_class_path");
    ASSERT_TRUE(threads && class_path) << upload->part("jmx_data")->content;
    EXPECT_EQ(threads->error_code, 0) << threads->output;
    EXPECT_GT(atoi(threads->output.c_str()), 0) << threads->output;
    // Launched with the default AgentPort, from the installed jars.
    EXPECT_EQ(threads->vm_name, std::string(kMainClass) + " -port=23532");
    EXPECT_NE(class_path->output.find(std::string(kJarDir) + "/varnikjmxd.jar"), std::string::npos)
        << class_path->output;
    ASSERT_GT(threads->pid, 0);
    const pid_t daemon = static_cast<pid_t>(threads->pid);

    const std::vector<std::string> threading =
        bean_attributes(upload->part("jmx_bean_list")->content, "root", "java.lang:type=Threading");
    EXPECT_NE(std::find(threading.begin(), threading.end(), "ThreadCount"), threading.end())
        << upload->part("jmx_bean_list")->content;

    // The fetch without the command: the port server stops the daemon, while the agent runs on.
    EXPECT_TRUE(wait_until([&] { return process_ended(daemon); }, 60s)) << run->agent->out();
    size_t fetches = 0;
    for (const RecordedRequest& r : run->collector->requests()) fetches += r.endpoint == Endpoint::PolledDataSync;
    EXPECT_EQ(fetches, 2u);
    EXPECT_FALSE(process_ended(run->agent_pid()));
}

// ---- Links planted where the agent writes as root ----

// A member of varnik may write in the data directory (2775) and anybody in the
// daemons' log directory (01777): each plants what that user can, before the
// agent starts, and nothing of the victims may change or be uploaded.
struct Planting {
    const char* what;
    bool as_member;  // of varnik; else uid 65534
    const char* script;
};

const Planting kPlantings[] = {
    {"a link named as the configuration file", true, "ln -s /etc/victim /opt/varnik/data/.jmxconfig"},
    {"a link named as the bean list being written", true, "ln -s /etc/created /opt/varnik/data/.jmxbeanlist.tmp"},
    {"a link named as the merged bean list", true, "ln -s /etc/victim /opt/varnik/data/.jmxbeanlist"},
    {"a hard link named as a daemon log", true, "ln /var/log/shared.log /var/log/jmx-collector/log3"},
    {"a link named as the daemon log", false, "ln -s /etc/victim /var/log/jmx-collector/log"},
};

TEST_F(JmxSandbox, LinksPlantedInTheDataAndDaemonLogDirectoriesAreNeverWrittenThrough) {
    const auto beside = [&](const std::vector<std::string>& argv) { return run_program_beside(run->inner, argv); };
    const auto as_root = [&](const std::string& script) { return beside({"/bin/bash", "-c", script}); };
    // The group, its member, the data directory as installed, the log directory
    // as an earlier run left it, and the victims: a root file and one that
    // root and the members of varnik share.
    ASSERT_EQ(as_root("groupadd -f varnik && useradd -M -N -G varnik mallory && mkdir -p /opt/varnik/data "
                      "/var/log/jmx-collector && chgrp varnik /opt/varnik/data && chmod 2775 /opt/varnik/data && "
                      "chmod 1777 /var/log/jmx-collector && printf victim > /etc/victim && chmod 644 /etc/victim && "
                      "printf shared > /var/log/shared.log && chgrp varnik /var/log/shared.log && "
                      "chmod 660 /var/log/shared.log")
                  .status,
              0);
    for (const Planting& p : kPlantings) {
        SCOPED_TRACE(p.what);
        const RunResult planted =
            p.as_member ? beside({"/bin/bash", "-c",
                                  "exec /usr/bin/setpriv --reuid mallory --regid \"$(id -g mallory)\" --init-groups -- "
                                  "/bin/bash -c \"$0\"",
                                  p.script})
                        : beside({"/usr/bin/setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups", "--",
                                  "/bin/bash", "-c", p.script});
        ASSERT_EQ(planted.status, 0) << planted.err;
    }
    run->collector->script(Endpoint::PolledDataSync, text_answer(kJmxCommands));
    ASSERT_TRUE(run->start_collector());
    run->start_agent({std::string("--libdir=") + kLibDir});
    // Values and beans reached the platform: the configuration file and the bean list were written.
    ASSERT_TRUE(jmx_uploaded(*run->collector)) << uploads_seen(*run->collector) << run->agent->out();

    EXPECT_EQ(as_root("cat /etc/victim; stat -c %a /etc/victim").out, "victim644\n");
    EXPECT_EQ(as_root("cat /var/log/shared.log; stat -c %a:%h /var/log/shared.log").out, "shared660:2\n");
    EXPECT_NE(as_root("test -e /etc/created").status, 0);
    for (const RecordedRequest& r : run->collector->requests())
        for (const auto& part : r.parts) {
            EXPECT_EQ(part.content.find("victim"), std::string::npos) << part.name;
            EXPECT_EQ(part.content.find("shared"), std::string::npos) << part.name;
        }
    // The modes the agent gives its own places.
    EXPECT_EQ(as_root("stat -c %a /opt/varnik/data").out, "2775\n");
    const RunResult log_dir = as_root("stat -c %a /var/log/jmx-collector");
    EXPECT_TRUE(log_dir.out == "1777\n" || log_dir.out == "3777\n") << log_dir.out;
    // The daemon's log is a file of its own again, for the daemons of every user.
    const std::string log = "/var/log/jmx-collector/log";
    EXPECT_EQ(as_root("test -f " + log + " && test ! -L " + log + " && stat -c %a:%h " + log).out, "666:1\n");
}

// ---- One user floods the port ----

size_t descriptors_of(pid_t pid) {
    std::error_code ec;
    size_t n = 0;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

// uid 65534 in the sandbox opens 5,000 connections to the JMX port
// and holds them, while the agent runs with a limit of 1,024 descriptors (as
// on a host with ulimit -n 1024): the agent keeps few, and its uploads go on.
TEST_F(JmxSandbox, UploadsGoOnWhileOneUserHoldsFiveThousandConnectionsToThePort) {
    // On the Unix-domain socket every connection reaches the agent: none is
    // left half-open in the kernel as a flood of loopback TCP connections is.
    run.reset();
    run = std::make_unique<AgentWithCollector>(
        settings_text(""),
        "CollectorID 4711\nAgentPort UnixDomain\n" + settings_text("JVLDataFormat {\"PolledDataSnapshot\":1}\n"));
    ASSERT_GT(run->inner, 0);
    install_jars();
    run->collector->script(Endpoint::PolledDataSync, text_answer(kJmxCommands));
    ASSERT_TRUE(run->start_collector());
    run->start_agent({std::string("--libdir=") + kLibDir});
    ASSERT_TRUE(jmx_uploaded(*run->collector)) << uploads_seen(*run->collector) << run->agent->out();
    const pid_t agent = run->agent_pid();
    ASSERT_NE(read_all("/proc/" + std::to_string(agent) + "/cmdline").find("varnikd"), std::string::npos);
    const rlimit limit{1024, 1024};
    ASSERT_EQ(prlimit(agent, RLIMIT_NOFILE, &limit, nullptr), 0);

    port_thread_info_type port{};
    auto& un = reinterpret_cast<sockaddr_un&>(port.listen_address);
    un.sun_family = AF_UNIX;
    snprintf(un.sun_path, sizeof un.sun_path, "/opt/varnik/port");
    port.listen_address_length = sizeof un;
    const std::string ns = "/proc/" + std::to_string(run->inner) + "/ns/";
    const int mnt = open((ns + "mnt").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(mnt, 0);
    int commands[2], answers[2];
    ASSERT_EQ(pipe(commands), 0);
    ASSERT_EQ(pipe(answers), 0);
    std::vector<int> fds(5400, -1);
    const pid_t flood = fork();
    if (flood == 0) {
        if (setns(mnt, CLONE_NEWNS) != 0) _exit(30);
        connection_flood(port, commands[0], answers[1], fds);
    }
    for (int fd : {mnt, commands[0], answers[1]}) close(fd);
    char done;
    pollfd answer{answers[0], POLLIN, 0};
    EXPECT_TRUE(write(commands[1], "A", 1) == 1 && poll(&answer, 1, 120000) == 1 && read(answers[0], &done, 1) == 1);

    // Two more uploads, one with JMX values, while the connections are held.
    size_t before = 0;
    for (const RecordedRequest& r : run->collector->requests()) before += r.endpoint == Endpoint::Upload;
    size_t most = 0;
    EXPECT_TRUE(wait_until([&] {
        most = std::max(most, descriptors_of(agent));
        size_t seen = 0, with_jmx = 0;
        for (const RecordedRequest& r : run->collector->requests()) {
            if (r.endpoint != Endpoint::Upload || ++seen <= before) continue;
            with_jmx += carries_jmx(r);
        }
        return seen >= before + 2 && with_jmx >= 1;
    }, 120s)) << uploads_seen(*run->collector);
    EXPECT_LT(most, 200u);
    ASSERT_EQ(write(commands[1], "Q", 1), 1);
    for (int fd : {commands[1], answers[0]}) close(fd);
    EXPECT_EQ(wait_child_exit(flood, 60s), 0);
    const std::string out = run->agent->out();
    size_t accept_failures = 0;
    for (size_t at = out.find("accept failed"); at != std::string::npos; at = out.find("accept failed", at + 1))
        ++accept_failures;
    EXPECT_LE(accept_failures, 1u);
}

}  // namespace
