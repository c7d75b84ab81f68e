#include "daemon/qn_config_test.h"

#include <fstream>
#include <gtest/gtest.h>
#include <string>

#include "support/console_capture.h"
#include "support/temp_dir.h"

namespace {

using varnik_test::ConsoleCapture;
using varnik_test::TempDir;

std::string value(const char* text) { return text ? text : "(none)"; }

// Each step writes the file (or removes it), reads it and checks both paths
// and what went to standard output; the record carries over between steps.
TEST(TestConfig, DocumentsAgainstThePathsTheyLeave) {
    struct Step {
        const char* content;  // nullptr: no file
        const char* log;
        const char* pd;
        const char* console;
    };
    const Step steps[] = {
        {nullptr, "(none)", "(none)", ""},
        {R"({"config": [{"log_config": "/t/log.conf", "polled_data_config": "/t/pd.json"}]})", "/t/log.conf",
         "/t/pd.json", ""},
        {nullptr, "/t/log.conf", "/t/pd.json", ""},  // a removed file keeps the paths
        {"", "/t/log.conf", "/t/pd.json",
         "fread has read 0 bytes: may have reached end of file or error.json validate failed\n"},
        {"{\"config\": [", "/t/log.conf", "/t/pd.json", "json validate failed\n"},
        {R"({"config": [{"log_config": "/a"}, {"log_config": "", "other": 1}, {"log_config": "/b"},
                        {"polled_data_config": 7}]})",
         "/b", "(none)", ""},  // later replaces earlier; empty and non-strings are skipped
        {R"({"something": "else"})", "(none)", "(none)", ""},  // no "config" clears both
    };
    TempDir dir("varnik-test-config");
    const std::string path = (dir.path / "varnik_test.conf").string();
    int index = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE("step " + std::to_string(index++));
        std::filesystem::remove(path);
        if (s.content) std::ofstream(path) << s.content;
        ConsoleCapture console;
        qn_test_config_init_from(path.c_str());
        EXPECT_EQ(console.text(), s.console);
        EXPECT_EQ(value(qn_test_config_log_get()), s.log);
        EXPECT_EQ(value(qn_test_config_pd_get()), s.pd);
    }
}

}  // namespace
