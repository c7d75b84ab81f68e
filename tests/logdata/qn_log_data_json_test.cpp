// Log upload files: the document byte for byte, the size and event limits,
// the discarding file and the formats without operations.

#include <cctype>

#include "../foundation/scratch.h"
#include "daemon/qn_data_collection.h"
#include "log_test_support.h"
#include "support/full_disk.h"

namespace {

using namespace log_test;

class UploadFile : public LogFixture {
protected:
    // The document with every event time replaced by T.
    static std::string without_times(const std::string& raw) {
        std::string out;
        for (size_t i = 0; i < raw.size(); ++i) {
            size_t j = i + 1;
            while (raw[i] == '"' && j < raw.size() && isdigit(static_cast<unsigned char>(raw[j]))) ++j;
            if (j - i > 9 && raw.compare(j, 2, "\"]") == 0) {
                out += "\"T";
                i = j - 1;
                continue;
            }
            out += raw[i];
        }
        return out;
    }
    std::string publish_and_read(_LogUploadFile*& file) {
        upload_file_publish(&file);
        EXPECT_EQ(file, nullptr);
        auto docs = take_uploads(data_dir);
        EXPECT_EQ(docs.size(), 1u);
        return docs.empty() ? "" : docs[0].raw;
    }
};

TEST_F(UploadFile, OneElementWithoutEvents) {
    _LogUploadFile* file = upload_file_create(7);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(upload_file_set_log(file, 7), 1);
    EXPECT_EQ(publish_and_read(file), R"({"Version":"1.0","Messages":[{"Log":"7","Events":[]}]})");
}

TEST_F(UploadFile, NoElementGivesEmptyMessages) {
    _LogUploadFile* file = upload_file_create(-1);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(publish_and_read(file), R"({"Version":"1.0","Messages":[]})");
}

TEST_F(UploadFile, EventsEscapedAndEventLimitStatus) {
    _LogUploadFile* file = upload_file_create(-1);
    ASSERT_NE(file, nullptr);
    upload_file_set_log(file, 3);
    upload_file_set_name(file, "/var/log/a \"b\".log");
    const char* texts[] = {"first\tline", "second \"quoted\" \\ line"};
    for (const char* text : texts) {
        ASSERT_EQ(upload_file_out_of_space(file, 2, static_cast<int>(strlen(text))), 0);
        ASSERT_EQ(upload_file_add_event(file, text, static_cast<int>(strlen(text))), 1);
    }
    EXPECT_EQ(upload_file_out_of_space(file, 2, 5), 1);  // the third of limit 2
    upload_file_set_log(file, 4);                        // the next element starts clear
    upload_file_set_name(file, "syslog");
    EXPECT_EQ(upload_file_out_of_space(file, 2, 1), 0);
    upload_file_add_event(file, "x", 1);
    EXPECT_EQ(without_times(publish_and_read(file)),
              R"({"Version":"1.0","Messages":[)"
              R"({"Log":"3","Events":[["first\tline","/var/log/a \"b\".log","T"],)"
              R"(["second \"quoted\" \\ line","/var/log/a \"b\".log","T"]],"Status":["EventLimitReached"]},)"
              R"({"Log":"4","Events":[["x","syslog","T"]]}]})");
}

TEST_F(UploadFile, SizeLimitFollowsTheEstimate) {
    qn_config_update([](collect_config& c) { c.MaxUploadSize = 1024; });
    _LogUploadFile* file = upload_file_create(-1);
    ASSERT_NE(file, nullptr);
    upload_file_set_log(file, 1);
    upload_file_set_name(file, "123456789");  // 9 characters: length 10
    // 35 + 35 + 10 + 919 + 25 = 1024 reaches the limit; 918 stays below it.
    EXPECT_EQ(upload_file_out_of_space(file, 0, 919), 1);
    EXPECT_EQ(upload_file_out_of_space(file, 0, 918), 0);
    // The last check decides the root status: the smaller event cleared it.
    EXPECT_EQ(publish_and_read(file).find("FileSizeLimitReached"), std::string::npos);

    file = upload_file_create(-1);
    upload_file_set_log(file, 1);
    upload_file_set_name(file, "123456789");
    EXPECT_EQ(upload_file_out_of_space(file, 0, 919), 1);
    EXPECT_EQ(publish_and_read(file), R"({"Version":"1.0","Messages":[{"Log":"1","Events":[]}],"Status":["FileSizeLimitReached"]})");
}

TEST_F(UploadFile, LimitsBelowOneNeverReached) {
    for (int limit : {0, -5}) {
        _LogUploadFile* file = upload_file_create(-1);
        upload_file_set_log(file, 1);
        upload_file_set_name(file, "n");
        for (int i = 0; i < 200; ++i) {
            ASSERT_EQ(upload_file_out_of_space(file, limit, 1), 0) << limit;
            upload_file_add_event(file, "e", 1);
        }
        upload_file_destroy(&file);
    }
}

TEST_F(UploadFile, PublishCountsAndDestroyRemoves) {
    const unsigned before = g_new_upload_files.load();
    _LogUploadFile* kept = upload_file_create(5);
    _LogUploadFile* dropped = upload_file_create(6);
    ASSERT_TRUE(kept && dropped);
    upload_file_destroy(&dropped);
    EXPECT_EQ(dropped, nullptr);
    upload_file_publish(&kept);
    EXPECT_EQ(g_new_upload_files.load(), before + 1);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(data_dir)) names.push_back(e.path().filename().string());
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].rfind("varnik-", 0), 0u);
    EXPECT_EQ(names[0].substr(names[0].size() - 6), "-5.bin");
}

// A document that could not be written whole is removed, never published or counted.
TEST_F(UploadFile, DocumentCutShortIsRemovedNotPublished) {
    const int status = scratch::run_in_private_mounts([&] {
        if (!varnik_test::mount_full_tmpfs(data_dir)) return 77;
        const unsigned before = g_new_upload_files.load();
        _LogUploadFile* file = upload_file_create(2);
        if (!file) return 2;
        upload_file_set_log(file, 2);
        upload_file_set_name(file, "n");
        upload_file_add_event(file, "lost", 4);
        upload_file_publish(&file);
        for (const auto& e : fs::directory_iterator(data_dir))
            if (e.path().filename() != "filler") return 3;
        return g_new_upload_files.load() == before ? 0 : 4;
    });
    if (status == 77) GTEST_SKIP() << "needs root for a private tmpfs";
    EXPECT_EQ(status, 0) << "2: not created, 3: an entry left or published, 4: counted";
}

TEST_F(UploadFile, RefusedWritingDiscardsOrRefuses) {
    qn_config_update([&](collect_config& c) {
        qn_copy_text(c.DataDir, (dir + "/no-such-dir").c_str());
        c.DiskSpacePruneOld = false;
    });
    EXPECT_EQ(upload_file_create(1), nullptr);
    qn_config_update([](collect_config& c) { c.KeepLogFilesCurrent = true; });
    const unsigned before = g_new_upload_files.load();
    _LogUploadFile* file = upload_file_create(1);
    ASSERT_NE(file, nullptr);
    EXPECT_STREQ(file->file_path, "/dev/null");
    EXPECT_EQ(file->null_sink, 1);
    upload_file_set_log(file, 1);
    upload_file_set_name(file, "n");
    EXPECT_EQ(upload_file_add_event(file, "gone", 4), 1);
    upload_file_publish(&file);
    EXPECT_EQ(g_new_upload_files.load(), before);
    struct stat st;
    EXPECT_EQ(stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
}

TEST_F(UploadFile, EventBeforeAnyLogIsRefused) {
    _LogUploadFile* file = upload_file_create(1);
    LogCapture log;
    EXPECT_EQ(upload_file_add_event(file, "x", 1), 0);
    EXPECT_NE(log.text().find("Set log before adding events"), std::string::npos);
    upload_file_destroy(&file);
}

TEST_F(UploadFile, FormatsWithoutWriting) {
    setLogOutputFormat(LOG_FORMAT_PROTOBUF);
    EXPECT_EQ(upload_file_create(1), nullptr);
    EXPECT_EQ(upload_file_out_of_space(nullptr, 0, 1), 1);
    LogCapture log;
    setLogOutputFormat(9);
    EXPECT_NE(log.text().find("Unexpected log format requested"), std::string::npos);
    EXPECT_EQ(upload_file_create(1), nullptr);
    EXPECT_EQ(upload_file_set_log(nullptr, 1), 0);
    EXPECT_EQ(upload_file_out_of_space(nullptr, 0, 1), 1);
    _LogUploadFile* none = nullptr;
    upload_file_publish(&none);
    EXPECT_TRUE(fs::is_empty(data_dir));
}

}  // namespace
