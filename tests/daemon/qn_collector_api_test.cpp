#include "daemon/qn_collector_api.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "daemon/qn_api_polled_data_config.h"
#include "daemon/qn_collector.h"
#include "foundation/qn_logging.h"
#include "platform/plat_system.h"
#include "platform_link_support.h"

using namespace local_collector;
using namespace platform_link_test;

namespace {

std::string host_name() {
    char host[260];
    return agent_utils::qn_gethostname(host, sizeof host) == 0 ? host : "";
}

Pairs identity(const LocalCollector& c, const std::string& host) {
    return {{"collector_key", c.options().collector_key},
            {"collector_id", c.options().collector_id},
            {"tenant_id", c.options().tenant},
            {"host_name", host}};
}

class CollectorApiTest : public CollectorSuite {
protected:
    void SetUp() override {
        point_settings_at(*collector, dir.path, dir.path / "keep");
        g_collection_path.config_file = (dir.path / "varnik.conf").string();
        g_collection_path.log_config_file = (dir.path / "varnik_log.conf").string();
        drain();
    }
    RecordedRequest next(Endpoint e) {
        auto r = collector->wait_for(e, 5s);
        EXPECT_TRUE(r) << endpoint_name(e);
        return r ? *r : RecordedRequest{};
    }
    const std::string& id() const { return collector->options().collector_id; }
    const std::string& tenant() const { return collector->options().tenant; }
    TempDir dir;
};

TEST_F(CollectorApiTest, AliveAndTimeArePostedAsForms) {
    _collector_alive(collector->front(), id(), tenant(), "testhost");
    auto alive = next(Endpoint::Alive);
    EXPECT_EQ(alive.method, "POST");
    EXPECT_EQ(alive.body_fields(), identity(*collector, "testhost"));

    const time_t before = time(nullptr);
    _post_time(collector->front(), id(), tenant(), "testhost");
    auto t = next(Endpoint::TimeUpdate);
    EXPECT_EQ(t.method, "POST");
    Pairs fields = t.body_fields();
    ASSERT_EQ(fields.size(), 5u);
    EXPECT_EQ(fields[4].first, "time");
    EXPECT_GE(std::stol(fields[4].second), before);
    fields.pop_back();
    EXPECT_EQ(fields, identity(*collector, "testhost"));
}

TEST_F(CollectorApiTest, AgentConfigQueryCarriesInitWhileTheIdIsZero) {
    Pairs expected = identity(*collector, host_name());
    for (const char* init : {"True", "False"}) {
        const std::string the_id = std::string(init) == "True" ? "0" : id();
        ASSERT_EQ(_do_config(kAgentConfig, collector->front(), the_id, tenant()), 1);
        auto r = next(Endpoint::Config);
        EXPECT_EQ(r.method, "GET");
        Pairs want = expected;
        want[1].second = the_id;
        for (const auto& p : Pairs{{"profile", "0"}, {"init", init}, {"os", "linux"}, {"os_detail", "Solaris"}})
            want.push_back(p);
        EXPECT_EQ(r.query_fields(), want);
    }
    EXPECT_EQ(read_all(g_collection_path.config_file), collector->agent_config());
    EXPECT_FALSE(fs::exists(g_collection_path.config_file + ".tmp"));
}

TEST_F(CollectorApiTest, ConfigDownloadsReplaceOnlyOn200) {
    struct Case {
        int kind;
        Endpoint endpoint;
        const std::string* target;
    };
    const Case cases[] = {{kAgentConfig, Endpoint::Config, &g_collection_path.config_file},
                          {kLogConfig, Endpoint::LogConfig, &g_collection_path.log_config_file}};
    for (const Case& c : cases) {
        write_file(*c.target, "old\n");
        Answer fresh;
        fresh.body = "new text\n";
        collector->script(c.endpoint, fresh);
        EXPECT_EQ(_do_config(c.kind, collector->front(), id(), tenant()), 1);
        EXPECT_EQ(read_all(*c.target), "new text\n");

        collector->script(c.endpoint, status_answer(304));
        EXPECT_EQ(_do_config(c.kind, collector->front(), id(), tenant()), 2);
        EXPECT_EQ(read_all(*c.target), "new text\n");

        Answer failed = status_answer(500);
        failed.body = "partial";
        collector->script(c.endpoint, failed);
        EXPECT_EQ(_do_config(c.kind, collector->front(), id(), tenant()), 0);
        EXPECT_EQ(read_all(*c.target), "new text\n");
        EXPECT_FALSE(fs::exists(*c.target + ".tmp"));
    }
    auto log = collector->requests();
    auto it = std::find_if(log.begin(), log.end(), [](const RecordedRequest& r) { return r.endpoint == Endpoint::LogConfig; });
    ASSERT_NE(it, log.end());
    EXPECT_EQ(it->query_fields(), identity(*collector, host_name()));
}

// The agent configuration carries CollectorKey: no user outside group varnik reads it.
TEST_F(CollectorApiTest, TheDownloadedAgentConfigurationIsReadableByItsGroupOnly) {
    const std::string victim = (dir.path / "victim").string();
    write_file(victim, "untouched\n");
    for (const std::string& target : {g_collection_path.config_file, g_collection_path.log_config_file}) {
        // A link planted where the download is written first is replaced, not written through.
        symlink(victim.c_str(), (target + ".tmp").c_str());
    }
    Answer fresh;
    fresh.body = "CollectorKey K3y0fT3stAg3nt5\n";
    collector->script(Endpoint::Config, fresh);
    ASSERT_EQ(_do_config(kAgentConfig, collector->front(), id(), tenant()), 1);
    struct stat st{};
    ASSERT_EQ(stat(g_collection_path.config_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    if (const group* g = getgrnam("varnik")) {
        EXPECT_EQ(st.st_gid, g->gr_gid);
    }
    EXPECT_EQ(read_all(g_collection_path.config_file), "CollectorKey K3y0fT3stAg3nt5\n");
    EXPECT_EQ(read_all(victim), "untouched\n");
    // The log configuration holds no secret and stays readable by all.
    unlink((g_collection_path.log_config_file + ".tmp").c_str());
    ASSERT_EQ(_do_config(kLogConfig, collector->front(), id(), tenant()), 1);
    ASSERT_EQ(stat(g_collection_path.log_config_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0004, 0004u);
}

TEST_F(CollectorApiTest, ConfigDownloadThatFailsMidwayKeepsTheOldFile) {
    write_file(g_collection_path.config_file, "old\n");
    qn_config_edit().NetworkTimeout = 1;
    Answer slow;
    slow.body = "never complete";
    slow.delay = 3000ms;
    collector->script(Endpoint::Config, slow);
    EXPECT_EQ(_do_config(kAgentConfig, collector->front(), id(), tenant()), 0);
    EXPECT_EQ(read_all(g_collection_path.config_file), "old\n");
    EXPECT_FALSE(fs::exists(g_collection_path.config_file + ".tmp"));
}

TEST_F(CollectorApiTest, FilePathAnswerIsKeptWithItsLineEnd) {
    Answer path;
    path.body = "/etc/hosts\n";
    collector->script(Endpoint::RequestFilePath, path);
    ASSERT_TRUE(_get_fe_path());
    EXPECT_STREQ(g_requested_file_path, "/etc/hosts\n");
    auto r = next(Endpoint::RequestFilePath);
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.query_fields(), identity(*collector, "testhost"));

    Answer huge;
    huge.body = std::string(20000, 'x');
    collector->script(Endpoint::RequestFilePath, huge);
    ASSERT_TRUE(_get_fe_path());
    EXPECT_EQ(strlen(g_requested_file_path), 16384u);

    PL_SET_TEXT(qn_config_edit().URLfront, "127.0.0.1:1");
    EXPECT_FALSE(_get_fe_path());
}

TEST_F(CollectorApiTest, PolledDataPullIsAMultipartFormAndKeeps304) {
    char* text = nullptr;
    Answer first;
    first.body = "{\"commands\":[]}";
    collector->script(Endpoint::PolledDataSync, first);
    ASSERT_EQ(qn_get_polled_config(&text, *qn_config.snapshot()), 1);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "{\"commands\":[]}");
    auto r = next(Endpoint::PolledDataSync);
    EXPECT_EQ(r.method, "POST");
    Pairs want = identity(*collector, "testhost");
    want.emplace_back("nagios_config_pull", "True");
    want.emplace_back("submit", "send");
    EXPECT_EQ(r.form_fields(), want);
    EXPECT_FALSE(r.has_header("Expect"));

    collector->script(Endpoint::PolledDataSync, status_answer(304));
    EXPECT_EQ(qn_get_polled_config(&text, *qn_config.snapshot()), 2);
    EXPECT_STREQ(text, "{\"commands\":[]}");
    collector->script(Endpoint::PolledDataSync, status_answer(404));
    EXPECT_EQ(qn_get_polled_config(&text, *qn_config.snapshot()), 0);
    EXPECT_STREQ(text, "{\"commands\":[]}");
    free(text);

    collector->script(Endpoint::PolledDataSync, status_answer(404));
    EXPECT_EQ(qn_get_polled_config_to_file(dir.path.c_str(), "varnik_poll.conf", *qn_config.snapshot()), 0);
    EXPECT_TRUE(fs::exists(dir.path / "varnik_poll.conf"));
    EXPECT_EQ(qn_get_polled_config_to_file(nullptr, "x", *qn_config.snapshot()), 0);
}

TEST_F(CollectorApiTest, NoLogLineShowsTheCollectorKey) {
    qn_init_logging(true);
    varnik_test::ConsoleCapture console;
    _collector_alive(collector->front(), id(), tenant(), "testhost");
    _post_time(collector->front(), id(), tenant(), "testhost");
    _do_config(kAgentConfig, collector->front(), id(), tenant());
    collector->script(Endpoint::LogConfig, status_answer(503));
    _do_config(kLogConfig, collector->front(), id(), tenant());
    _get_fe_path();
    char* text = nullptr;
    qn_get_polled_config(&text, *qn_config.snapshot());
    free(text);
    PL_SET_TEXT(qn_config_edit().URLfront, "127.0.0.1:1");
    _do_config(kAgentConfig, qn_config->URLfront, id(), tenant());
    const std::string out = console.text();
    qn_init_logging(false);
    EXPECT_NE(out.find("Unexpected status"), std::string::npos) << out;
    EXPECT_EQ(out.find("collector_key="), std::string::npos) << out;
    EXPECT_EQ(out.find(collector->options().collector_key), std::string::npos) << out;
}

// ---- The version check: its package lies in /tmp, so it runs with a private /tmp ----

TEST(DISABLED_VersionCheckChild, StoresThePackageOnlyOn200AndNeverThroughALink) {
    LocalCollector c;
    ASSERT_TRUE(c.start());
    TempDir dir;
    point_settings_at(c, dir.path, dir.path / "keep");
    const std::string victim = "/tmp/victim";
    write_file(victim, "keep me");
    ASSERT_EQ(symlink(victim.c_str(), kUpdatePackage), 0);

    Answer package;
    package.body = "PKG-BYTES";
    c.script(Endpoint::Version, package);
    EXPECT_EQ(_do_collector(c.front(), "4711", "1.2"), 200);
    EXPECT_EQ(read_all(victim), "keep me");
    struct stat st;
    ASSERT_EQ(lstat(kUpdatePackage, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(read_all(kUpdatePackage), "PKG-BYTES");

    auto r = c.wait_for(Endpoint::Version, 5s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->method, "GET");
    Pairs want = identity(c, host_name());
    want[1].second = "4711";
    want[2].second = "1.2";
    for (const auto& p : Pairs{{"version", "182"},
                               {"type", "solaris_11_" + plat::architecture()},
                               {"packagename", "varnikd"},
                               {"pkgtype", "solaris_srv4"}})
        want.push_back(p);
    EXPECT_EQ(r->query_fields(), want);

    c.script(Endpoint::Version, status_answer(304));
    EXPECT_EQ(_do_collector(c.front(), "4711", "1.2"), 304);
    EXPECT_FALSE(fs::exists(kUpdatePackage));

    // Only root installs updates: no request at all otherwise.
    while (c.wait_next(0ms)) {
    }
    ASSERT_EQ(seteuid(65534), 0);
    EXPECT_EQ(_do_collector(c.front(), "4711", "1.2"), 0);
    ASSERT_EQ(seteuid(0), 0);
    EXPECT_FALSE(c.wait_for(Endpoint::Version, 300ms));
}

TEST(VersionCheck, StoresThePackageOnlyOn200AndNeverThroughALink) {
    if (!can_use_namespaces()) GTEST_SKIP() << "needs root";
    EXPECT_EQ(run_with_private_tmp("DISABLED_VersionCheckChild.*"), 0);
}

}  // namespace
