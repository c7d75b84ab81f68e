#include "foundation/qn_read_config.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

namespace {

using varnik_test::TempDir;

using List = CfgList;

List read_text(const std::string& text, bool strip_comments = true, const char* name = "varnik.conf") {
    TempDir dir;
    std::filesystem::path file = dir.path / name;
    std::ofstream(file, std::ios::binary) << text;
    return List(qn_cfg_prep(file.c_str(), ' ', strip_comments));
}

size_t length(const _qn_key_value_t* list) {
    size_t n = 0;
    for (; list; list = list->next) ++n;
    return n;
}

struct LineCase {
    const char* line;
    bool strip_comments;
    const char* key;  // nullptr: the line yields no entry
    std::optional<std::string> value;
};

const LineCase kLineCases[] = {
    {"Interval  30  \n", true, "Interval", "30"},
    {"Name a b  c  \n", true, "Name", "a b  c"},
    {"Key\n", true, "Key", std::nullopt},
    {"Key   \n", true, "Key", ""},
    {"  \tIndented value\n", true, "Indented", "value"},
    {"Tabbed\tvalue\n", true, "Tabbed\tvalue", std::nullopt},
    {"Key\t value\t \n", true, "Key", "value"},
    {"Key value\r\n", true, "Key", "value"},
    {"Key abc#def\n", true, "Key", "abc"},
    {"Key abc#def\n", false, "Key", "abc#def"},
    {"# word\n", false, "#", "word"},
    {"# word\n", true, nullptr, std::nullopt},
    {"Key value", true, "Key", "value"},
    {"   \n", true, nullptr, std::nullopt},
    {"\r\n", true, nullptr, std::nullopt},
};

TEST(ReadConfig, SplitsLinesIntoKeyAndValue) {
    for (const LineCase& c : kLineCases) {
        SCOPED_TRACE(c.line);
        List list = read_text(c.line, c.strip_comments);
        if (!c.key) {
            EXPECT_EQ(list, nullptr);
            continue;
        }
        ASSERT_EQ(length(list.get()), 1u);
        EXPECT_STREQ(list->key, c.key);
        if (c.value) {
            ASSERT_NE(list->value, nullptr);
            EXPECT_EQ(list->value, *c.value);
        } else {
            EXPECT_EQ(list->value, nullptr);
        }
    }
}

TEST(ReadConfig, NothingReadGivesNull) {
    EXPECT_EQ(read_text(""), nullptr);
    EXPECT_EQ(read_text("# only\n   # comments\n\n"), nullptr);
    EXPECT_EQ(qn_cfg_prep("/nonexistent/varnik_proxy.conf", ' ', false), nullptr);
    EXPECT_EQ(qn_cfg_prep("/nonexistent/varnik.conf", ' ', true), nullptr);
}

TEST(ReadConfig, LastLineWinsWithoutRegardToCase) {
    List list = read_text("Interval 10\ninterval 20\nFlag 7\nflag\n");
    ASSERT_EQ(length(list.get()), 4u);
    EXPECT_STREQ(list->key, "flag");  // the last line stands first
    EXPECT_STREQ(qn_cfg_get(list.get(), "INTERVAL"), "20");
    // A later line without a value hides the earlier value.
    EXPECT_EQ(qn_cfg_get(list.get(), "Flag"), nullptr);
    EXPECT_EQ(qn_read_config_int(list.get(), "Flag", 42), 42);
    EXPECT_EQ(qn_cfg_get(list.get(), "Missing"), nullptr);
}

TEST(ReadConfig, LongLineComesInPiecesOf4095) {
    std::string line = "K " + std::string(4998, 'v') + "\n";
    List list = read_text(line);
    ASSERT_EQ(length(list.get()), 2u);
    // Head is the later piece: the rest of the line, a key without a value.
    EXPECT_EQ(std::string(list->key), std::string(905, 'v'));
    EXPECT_EQ(list->value, nullptr);
    EXPECT_STREQ(list->next->key, "K");
    EXPECT_EQ(strlen(list->next->value), 4093u);
}

struct NumberCase {
    const char* value;
    int as_int;
    int as_uint64;
};

const NumberCase kNumberCases[] = {
    {"+5", 5, 5},         {"-3", -3, -3},  {"12abc", 12, 12},      {"0x10", 0, 0},
    {"4294967297", 1, 1}, {"-1", -1, -1},  {"4294967296", 0, 0},   {"word", 0, 0},
    {"", 0, 0},           {"2147483648", -2147483647 - 1, -2147483647 - 1},
};

TEST(ReadConfig, IntegerGettersKeepLow32Bits) {
    for (const NumberCase& c : kNumberCases) {
        SCOPED_TRACE(c.value);
        List list = read_text(std::string("N ") + c.value + "\n");
        EXPECT_EQ(qn_read_config_int(list.get(), "n", 99), c.as_int);
        EXPECT_EQ(qn_read_config_uint64(list.get(), "n", 99), c.as_uint64);
    }
    List list = read_text("N\n");
    EXPECT_EQ(qn_read_config_int(list.get(), "N", 99), 99);
    EXPECT_EQ(qn_read_config_uint64(list.get(), "N", -7), -7);
}

TEST(ReadConfig, BooleansByPrefix) {
    const std::pair<const char*, bool> cases[] = {
        {"Yes", true}, {"TRUE", true}, {"10", true},  {"yesterday", true}, {"1", true},
        {"on", false}, {"y", false},   {"t", false},  {"0", false},        {"false", false},
        {"", false},   {"tru", false}, {" yes", false},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(qn_strtobool(text), expected);
    }
    List list = read_text("Empty \nAbsent\n");
    EXPECT_FALSE(qn_read_config_bool(list.get(), "Empty", true));
    EXPECT_TRUE(qn_read_config_bool(list.get(), "Absent", true));
    EXPECT_TRUE(qn_read_config_bool(list.get(), "Missing", true));
}

TEST(ReadConfig, StringGetterStaysInsideTheBuffer) {
    List list = read_text("Long " + std::string(300, 'x') + "\nEmpty \n");
    char buffer[260];
    memset(buffer, '#', sizeof buffer);
    qn_read_config_str(list.get(), "Long", buffer, sizeof buffer, "");
    EXPECT_EQ(std::string(buffer), std::string(259, 'x'));

    qn_read_config_str(list.get(), "Empty", buffer, sizeof buffer, "dflt");
    EXPECT_STREQ(buffer, "");

    strcpy(buffer, "kept");
    qn_read_config_str(list.get(), "Missing", buffer, sizeof buffer, buffer);
    EXPECT_STREQ(buffer, "kept");
    qn_read_config_str(list.get(), "Missing", buffer, 3, "default");
    EXPECT_STREQ(buffer, "de");
}

TEST(ReadConfig, AllocStringReplacesOnlyWhenPresent) {
    List list = read_text("Name value\nEmpty \nBare\n");
    char* target = strdup("old");
    qn_read_config_alloc_str(list.get(), "Missing", &target);
    EXPECT_STREQ(target, "old");
    qn_read_config_alloc_str(list.get(), "Bare", &target);
    EXPECT_STREQ(target, "old");
    qn_read_config_alloc_str(list.get(), "name", &target);
    EXPECT_STREQ(target, "value");
    qn_read_config_alloc_str(list.get(), "Empty", &target);
    EXPECT_STREQ(target, "");
    free(target);

    char* unset = nullptr;
    qn_read_config_alloc_str(list.get(), "Name", &unset);
    EXPECT_STREQ(unset, "value");
    free(unset);
}

TEST(ReadConfig, RemoveRightBlankKeepsTheFirstCharacter) {
    const std::pair<const char*, const char*> cases[] = {
        {"abc \t ", "abc"}, {"a b ", "a b"}, {" ", " "}, {"   ", " "}, {"\t\t", "\t"}, {"", ""}, {"x", "x"},
    };
    for (const auto& [in, out] : cases) {
        std::string text = in;
        qn_remove_right_blank(text.data());
        EXPECT_STREQ(text.c_str(), out) << '"' << in << '"';
    }
    qn_remove_right_blank(nullptr);
}

TEST(ReadConfig, NumericMeansOnlyDigits) {
    EXPECT_TRUE(qn_is_numeric(""));
    EXPECT_TRUE(qn_is_numeric("0123456789"));
    EXPECT_FALSE(qn_is_numeric("-1"));
    EXPECT_FALSE(qn_is_numeric("12a"));
    EXPECT_FALSE(qn_is_numeric("1 "));
}

}  // namespace
