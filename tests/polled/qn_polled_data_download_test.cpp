// Script downloads of the polled-data configuration through the HTTPS client,
// against the local collector.
#include "polled/qn_polled_data.h"

#include <gtest/gtest.h>

#include "../daemon/platform_link_support.h"
#include "foundation/qn_logging.h"
#include "support/polled_groups.h"

using namespace local_collector;
using namespace platform_link_test;

namespace {

class ScriptDownload : public CollectorSuite {
protected:
    void SetUp() override {
        point_settings_at(*collector, dir.path, dir.path / "keep");
        drain();
    }
    std::string url(const std::string& path = "/scripts/check.sh") const { return "https://" + collector->front() + path; }
    TempDir dir;
};

TEST_F(ScriptDownload, BodyOnlyFor200WithABody) {
    struct Case {
        Answer answer;
        std::optional<std::string> body;
    };
    Answer with_body;
    with_body.body = "echo hi\n";
    const Case cases[] = {{with_body, "echo hi\n"}, {Answer{}, std::nullopt}, {status_answer(304), std::nullopt},
                          {status_answer(404), std::nullopt}};
    for (const Case& c : cases) {
        collector->script(Endpoint::Other, c.answer);
        EXPECT_EQ(_qn_download_script(url().c_str()), c.body);
    }
    EXPECT_EQ(_qn_download_script(("http://" + collector->front() + "/x").c_str()), std::nullopt);
    EXPECT_EQ(_qn_download_script(nullptr), std::nullopt);
}

TEST_F(ScriptDownload, UrlWinsOverScriptAndAFailedDownloadDropsTheCommand) {
    Answer body;
    body.body = "echo downloaded";
    collector->script(Endpoint::Other, body);
    collector->script(Endpoint::Other, status_answer(404));
    const std::string doc = R"({"commands": [
        {"name": "wins", "interval": "5", "username": "u", "script": "echo inline", "url": ")" + url() + R"("},
        {"name": "lost", "interval": "5", "username": "u", "script": "echo inline", "url": ")" + url() + R"("}]})";
    qn_init_logging(true);
    varnik_test::ConsoleCapture console;
    std::string text = doc;
    pd_config_process(text.data());
    const std::string out = console.text();
    qn_init_logging(false);
    auto* list = static_cast<_pd_cmds_t*>(msg_exchange_msg_get(&pdr_xchange));
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->name, "wins");
    EXPECT_NE(list->script.find("echo downloaded"), std::string::npos) << list->script;
    EXPECT_EQ(list->sched_next, nullptr);
    _pd_config_cleanup_cmds(list);
    EXPECT_NE(out.find("(Log Config) Unexpected status returned from server : 404"), std::string::npos) << out;
    EXPECT_NE(out.find("script and url missing, name: lost"), std::string::npos) << out;
    varnik_test::drain_polled_lists();
    varnik_test::clear_polled_groups();
}

}  // namespace
