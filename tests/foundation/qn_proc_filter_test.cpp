#include "foundation/qn_proc_filter.h"

#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "daemon/qn_config.h"
#include "foundation/qn_read_config.h"
#include "scratch.h"

namespace {

// A read settings file in memory: the list stands in reverse line order.
class Settings {
public:
    Settings(std::initializer_list<std::pair<const char*, const char*>> lines) {
        text_.reserve(lines.size() * 2);
        for (const auto& [key, value] : lines) {
            text_.emplace_back(key);
            text_.emplace_back(value);
        }
        entries_.resize(lines.size());
        for (size_t i = 0; i < entries_.size(); ++i)
            entries_[i] = {i + 1 < entries_.size() ? &entries_[i + 1] : nullptr, text_[2 * i].data(),
                           text_[2 * i + 1].data()};
    }
    _qn_key_value_t* list() { return entries_.empty() ? nullptr : &entries_[0]; }

private:
    std::vector<std::string> text_;
    std::vector<_qn_key_value_t> entries_;
};

struct Socket {
    const char* source_ip;
    uint16_t source_port;
    const char* peer_ip;
    uint16_t peer_port;
    bool reported;
};

void expect_sockets(Settings settings, std::initializer_list<Socket> sockets, const char* label) {
    const auto filters = qn_init_socket_filters(settings.list());
    for (const Socket& s : sockets)
        EXPECT_EQ(agent_utils::qn_source_peer_info(filters.get(), s.source_ip, s.source_port, s.peer_ip, s.peer_port),
                  s.reported)
            << label << ": " << s.source_ip << ":" << s.source_port << " -> " << s.peer_ip << ":" << s.peer_port;
}

TEST(SocketFilter, DecisionTable) {
    expect_sockets({}, {{"10.0.0.2", 5000, "0.0.0.0", 80, false},
                        {"10.0.0.2", 5000, "::", 80, false},
                        {"10.0.0.2", 5000, "127.0.0.1", 80, false},
                        {"10.0.0.2", 5000, "10.127.0.0", 80, true},
                        {"10.0.0.2", 5000, "0.0.0.01", 80, true},
                        {"10.0.0.2", 5000, "10.0.0.1", 80, true}},
                   "no keys");
    expect_sockets({{"BlockedPeerIP", ""}}, {{"a", 1, "127.0.0.1", 80, false}}, "empty BlockedPeerIP");
    expect_sockets({{"BlockedPeerIP", "^$"}}, {{"a", 1, "127.0.0.1", 80, true}}, "BlockedPeerIP matching nothing");
    expect_sockets({{"AllowedPeerIP", "^10\\."}, {"AllowedPeerPort", "^80$"}, {"BlockedPeerPort", "^22$"}},
                   {{"a", 1, "11.0.0.1", 80, false}, {"a", 1, "10.0.0.1", 22, true}, {"a", 1, "10.0.0.1", 9, true}},
                   "AllowedPeerIP decides alone");
    expect_sockets({{"AllowedPeerPort", "^80$"}, {"AllowedSourceIP", "^9\\."}},
                   {{"9.9.9.9", 1, "10.0.0.1", 22, false}, {"1.1.1.1", 1, "127.0.0.1", 80, true}},
                   "AllowedPeerPort before AllowedSourceIP");
    expect_sockets({{"AllowedSourcePort", "^443$"}},
                   {{"a", 443, "127.0.0.1", 1, true}, {"a", 444, "10.0.0.1", 1, false}}, "AllowedSourcePort alone");
    expect_sockets({{"BlockedPeerPort", "80"}},
                   {{"a", 1, "10.0.0.1", 8080, false}, {"a", 1, "10.0.0.1", 180, false}, {"a", 1, "10.0.0.1", 81, true}},
                   "unanchored port");
    expect_sockets({{"BlockedPeerPort", "^80$"}}, {{"a", 1, "10.0.0.1", 8080, true}, {"a", 1, "10.0.0.1", 80, false}},
                   "anchored port");
    expect_sockets({{"BlockedSourceIP", "^192\\.168\\."}, {"BlockedSourcePort", "^5$"}},
                   {{"192.168.1.1", 9, "10.0.0.1", 1, false}, {"1.1.1.1", 5, "10.0.0.1", 1, false},
                    {"1.1.1.1", 6, "10.0.0.1", 1, true}},
                   "blocked source lists");
}

TEST(SocketFilter, InvalidExpressionIsDroppedOthersKept) {
    Settings settings{{"BlockedSourceIP", "^1\\.;([;^2\\.;;"}};
    const auto filters = qn_init_socket_filters(settings.list());
    EXPECT_EQ(filters->lists[BlockedSourceIP].size(), 2);
    EXPECT_EQ(filters->lists[BlockedPeerIP].size(), 3);
    for (int i : {AllowedSourceIP, BlockedSourcePort, AllowedSourcePort, AllowedPeerIP, BlockedPeerPort, AllowedPeerPort})
        EXPECT_TRUE(filters->lists[i].empty()) << i;
}

TEST(SocketFilter, LastLineWinsAndARereadStartsAfresh) {
    Settings first{{"BlockedPeerIP", "^1\\."}, {"BlockedPeerIP", "^2\\.;^3\\."}};
    const auto before = qn_init_socket_filters(first.list());
    EXPECT_EQ(before->lists[BlockedPeerIP].size(), 1);
    const auto after = qn_init_socket_filters(nullptr);
    EXPECT_EQ(after->lists[BlockedPeerIP].size(), 3);
    EXPECT_EQ(before->lists[BlockedPeerIP].size(), 1);  // a record still holding the old lists keeps them
}

TEST(SocketFilter, ReadsTheCurrentSettingsRecord) {
    auto next = std::make_unique<collect_config>(*qn_config.snapshot());
    Settings settings{{"AllowedPeerPort", "^443$"}};
    next->socket_filters = qn_init_socket_filters(settings.list());
    qn_config_publish(std::move(next));
    EXPECT_TRUE(agent_utils::qn_source_peer_info("a", 1, "127.0.0.1", 443));
    EXPECT_FALSE(agent_utils::qn_source_peer_info("a", 1, "10.0.0.1", 80));
    auto reset = std::make_unique<collect_config>(*qn_config.snapshot());
    reset->socket_filters = nullptr;
    qn_config_publish(std::move(reset));
    EXPECT_TRUE(agent_utils::qn_source_peer_info("a", 1, "127.0.0.1", 443));
}

TEST(TokenCheck, ContainsEqualsAndEmptyTokens) {
    struct Case {
        const char* tokens;
        const char* name;
        bool contains;
        bool begins;
    };
    const Case cases[] = {
        {";;java;;", "openjava8", true, false},
        {"perl;java", "java", true, true},
        {"", "java", false, false},
        {nullptr, "java", false, false},
        {"java", nullptr, false, false},
        {";;;", "java", false, false},
        {"Java", "java", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(agent_utils::qn_proc_contains_token(c.tokens, c.name), c.contains) << (c.tokens ? c.tokens : "(null)");
        EXPECT_EQ(agent_utils::qn_proc_equals_token(c.tokens, c.name), c.begins) << (c.tokens ? c.tokens : "(null)");
    }
}

QN_BW_LIST_T bw_list(unsigned char blacklist, std::optional<std::string> tokens) {
    QN_BW_LIST_T list;
    list.blacklist = blacklist;
    list.bw_list = std::move(tokens);
    return list;
}

TEST(AccessPass, BlackAndWhiteLists) {
    struct Case {
        unsigned char blacklist;
        std::optional<std::string> tokens;
        const char* name;
        int pass;
    };
    const Case cases[] = {
        {0, std::nullopt, "anything", 0}, {1, std::nullopt, "anything", 1}, {1, "db;cache", "mydb", 0},
        {1, "db;cache", "java", 1},       {0, "db;cache", "mydb", 1},       {0, "db;cache", "java", 0},
    };
    for (const Case& c : cases) {
        const QN_BW_LIST_T list = bw_list(c.blacklist, c.tokens);
        EXPECT_EQ(agent_utils::qn_access_pass(c.name, &list), c.pass) << int(c.blacklist) << " " << c.name;
    }
}

struct ProcessSettings {
    const char* label;
    std::optional<std::string> include;
    std::optional<std::string> exclude;
    uint8_t proc_info_set;
    QN_BW_LIST_T proc_info;
    std::vector<std::pair<const char*, bool>> excluded;  // name, left out
};

TEST(ProcessFilter, CheckExcludeDecisionTable) {
    const ProcessSettings table[] = {
        {"nothing set", {}, {}, 0, {}, {{"sshd", true}, {"bash", true}, {"systemd", true}, {"java", false}}},
        {"include and exclude", "sshd;java", "java;perl", 0, {}, {{"sshd", false}, {"java", false}, {"perl", true}}},
        {"black list",
         "mydb",
         "java",
         1,
         bw_list(1, "db"),
         {{"java", false}, {"sshd", true}, {"mydb", false}, {"otherdb", true}}},
        {"white list without tokens", "java", {}, 1, bw_list(0, std::nullopt), {{"java", false}, {"perl", true}}},
        {"white list", {}, "java8", 1, bw_list(0, "java"), {{"java8", true}, {"java", false}, {"javassh", true}, {"perl", true}}},
    };
    for (const ProcessSettings& s : table) {
        auto next = std::make_unique<collect_config>(*qn_config.snapshot());
        next->Include = s.include;
        next->Exclude = s.exclude;
        next->proc_info_set = s.proc_info_set;
        next->bw_lists[BW_PROC_INFO] = s.proc_info;
        qn_config_publish(std::move(next));
        for (const auto& [name, left_out] : s.excluded)
            EXPECT_EQ(agent_utils::qn_check_exclude(name), left_out) << s.label << ": " << name;
    }
    auto reset = std::make_unique<collect_config>(*qn_config.snapshot());
    reset->Include.reset();
    reset->Exclude.reset();
    reset->proc_info_set = 0;
    reset->bw_lists[BW_PROC_INFO] = {};
    qn_config_publish(std::move(reset));
}

TEST(InterceptFilter, ReadsIncludeAndExcludeLines) {
    scratch::TempDir tmp;
    const std::string path = tmp / "intercept.conf";
    std::ofstream(path) << "Include  java;node\nExclude perl\n";
    const int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(agent_utils::qn_intercept_filter(fd, "java"), 1);
    EXPECT_EQ(agent_utils::qn_intercept_filter(fd, "perl"), 0);
    EXPECT_EQ(agent_utils::qn_intercept_filter(fd, "sshd"), 0);
    EXPECT_EQ(qn_config_get_tag_fd(fd, "Include"), "java;node");
    EXPECT_EQ(qn_config_get_tag_fd(fd, "Missing"), std::nullopt);
    close(fd);
    std::ofstream(tmp / "empty");
    const int empty = open((tmp / "empty").c_str(), O_RDONLY);
    EXPECT_EQ(agent_utils::qn_intercept_filter(empty, "sshd"), 1);
    close(empty);
}

TEST(ConvertIp, LittleEndianHexWords) {
    char text[48];
    agent_utils::qn_convert_ip_str(false, "0100007F", text, sizeof text);
    EXPECT_STREQ(text, "127.0.0.1");
    agent_utils::qn_convert_ip_str(true, "B80D0120000000000000000001000000", text, sizeof text);
    EXPECT_STREQ(text, "2001:0db8:0000:0000:0000:0000:0000:0001");
    agent_utils::qn_convert_ip_str(false, "01zz007F", text, sizeof text);
    EXPECT_STREQ(text, "");
    agent_utils::qn_convert_ip_str(false, "0100", text, sizeof text);
    EXPECT_STREQ(text, "");
}

}  // namespace
