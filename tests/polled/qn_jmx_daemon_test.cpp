// The port server with the real stand-in daemon on the real JDK: the agent's
// launcher starts it through su, its values and bean list come back, and it
// ends when its user's commands are removed. It runs in a fresh process with
// a private /tmp, where the JVM keeps its performance-data directory.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "daemon/qn_config.h"
#include "foundation/qn_logging.h"
#include "polled/qn_polled_data.h"
#include "polled/qn_port_server.h"
#include "support/loopback_port.h"
#include "support/polled_groups.h"
#include "support/rerun_self.h"
#include "support/sandbox_harness.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

void configure(const std::string& doc) {
    std::string text = doc;
    pd_config_process(text.data());
}

const std::string kJars = std::string(VARNIK_BINARY_DIR) + "/jmx";

TEST(JmxDaemon, RealDaemonSendsValuesAndBeansAndStops) {
    if (!fs::exists(kJars + "/varnikjmxd.jar") || access("/usr/bin/java", X_OK) != 0 || geteuid() != 0)
        GTEST_SKIP() << "needs root, a JDK and the stand-in daemon in " << kJars;
    EXPECT_EQ(varnik_test::rerun_with_private_tmp("DISABLED_JmxDaemonChild.RealDaemonSendsValuesAndBeansAndStops"), 0);
}

TEST(DISABLED_JmxDaemonChild, RealDaemonSendsValuesAndBeansAndStops) {
    const std::string& jars = kJars;
    varnik_test::TempDir dir("varnik-test-jmxd");
    const std::string base = dir.path.string();
    char saved_logdir[260];
    memcpy(saved_logdir, qn_config->head.logdir, sizeof saved_logdir);
    snprintf(qn_config_edit().head.logdir, sizeof saved_logdir, "%s", base.c_str());

    port_thread_info_type info{};
    snprintf(info.jmx_config_file, 260, "%s/.jmxconfig", base.c_str());
    snprintf(info.jmx_bean_list_file, 260, "%s/.jmxbeanlist", base.c_str());
    snprintf(info.jmx_cached_bean_list_file, 260, "%s/jmx_bean_list", base.c_str());
    snprintf(info.jmx_jar_dir, 260, "%s", jars.c_str());
    auto* in = reinterpret_cast<sockaddr_in*>(&info.listen_address);
    in->sin_family = AF_INET;
    in->sin_port = htons(varnik_test::free_tcp_port());
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    info.listen_address_length = sizeof(sockaddr_in);

    configure(R"({"commands": [{"name": "threads", "interval": "1", "username": "default",
        "jmx": {"process": "Application", "object": "java.lang:type=Threading", "attribute": "ThreadCount"}},
        {"name": "heapused", "interval": "1", "username": "default",
        "jmx": {"process": "Application", "object": "java.lang:type=Memory", "attribute": "NonHeapMemoryUsage",
                "subattribute": "used"}}]})");
    if (getenv("JMXD_DEBUG")) qn_init_logging(true);
    qn_jmx_thread_restart_if_needed(&info);

    std::string threads, heap;
    int32_t daemon_pid = 0;
    const bool got = varnik_test::wait_until([&] {
        auto chain = pd_results_get();
        for (const pd_results_t* r = chain.get(); r; r = r->next_result.get()) {
            if (r->status != 0) continue;
            if (r->name == "threads") {
                threads = r->output;
                daemon_pid = r->pid;
            }
            if (r->name == "heapused") heap = r->output;
        }
        return !threads.empty() && !heap.empty();
    }, 20s);
    EXPECT_TRUE(got) << "no values from the daemon";
    EXPECT_GT(atoi(threads.c_str()), 0) << threads;
    EXPECT_GT(atoll(heap.c_str()), 0) << heap;

    qn_jmx_bean_list_request();
    std::string beans;
    EXPECT_TRUE(varnik_test::wait_until([&] {
        std::ifstream file(info.jmx_bean_list_file);
        std::stringstream text;
        text << file.rdbuf();
        beans = text.str();
        return beans.find("java.lang:type=Memory") != std::string::npos;
    }, 60s)) << beans;

    configure(R"({"commands": []})");
    qn_jmx_config_update();
    if (daemon_pid > 0) {
        EXPECT_TRUE(varnik_test::wait_until([&] { return kill(daemon_pid, 0) != 0; }, 60s)) << "daemon still runs";
    }
    qn_jmx_thread_stop();
    if (daemon_pid > 0 && kill(daemon_pid, 0) == 0) kill(daemon_pid, SIGKILL);
    varnik_test::drain_polled_lists();
    pd_results_cleanup();
    memcpy(qn_config_edit().head.logdir, saved_logdir, sizeof saved_logdir);
}

}  // namespace
