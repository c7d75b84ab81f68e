// The syslog listener with datagrams from the real logger tool, on the
// loopback only. The minute schedule is replaced through the schedule seam:
// once a year (only the stop publishes) or every second.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <thread>

#include "log_test_support.h"
#include "logdata/qn_log_syslog.h"

namespace {

using namespace log_test;

constexpr const char* kOnceAYear = "0 0 0 1 1 *";

// The receive queue of a UDP socket bound to 127.0.0.1:port, or -1 when none is bound.
long udp_queue(int port) {
    FILE* f = fopen("/proc/net/udp", "r");
    if (!f) return -1;
    char line[512];
    long queue = -1;
    char want[32];
    snprintf(want, sizeof want, "0100007F:%04X", port);
    while (fgets(line, sizeof line, f)) {
        char local[64], remote[64], queues[64];
        unsigned state;
        if (sscanf(line, "%*s %63s %63s %x %63s", local, remote, &state, queues) != 4) continue;
        if (strcmp(local, want) != 0) continue;
        const char* colon = strchr(queues, ':');
        queue = colon ? strtol(colon + 1, nullptr, 16) : 0;
    }
    fclose(f);
    return queue;
}

template <class F>
bool wait_for(F condition, int tenths = 300) {
    for (int i = 0; i < tenths; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return condition();
}

class Syslog : public LogFixture {
protected:
    void SetUp() override {
        LogFixture::SetUp();
        g_syslog_listen_address = INADDR_LOOPBACK;
        g_log_schedule_override = kOnceAYear;
    }
    void TearDown() override {
        LogFixture::TearDown();
        g_syslog_listen_address = INADDR_ANY;
    }
    // Starts one syslog source and waits until its socket is bound.
    void start(const std::string& source, int port, int limit = 0) {
        port_ = port;
        write_file(dir + "/varnik_log.conf", R"([{"type": "SYSLOG", "id": "9", "limit": ")" + std::to_string(limit) +
                                                 R"(", "source": ")" + source + R"("}])");
        start_log_threads((dir + "/varnik_log.conf").c_str());
        ASSERT_TRUE(wait_for([&] { return udp_queue(port_) >= 0; })) << "nothing bound on " << port_;
    }
    void send(const std::string& message, int size = 0) {
        std::string command = "logger --rfc3164 --udp --server 127.0.0.1 --port " + std::to_string(port_);
        if (size) command += " --size " + std::to_string(size);
        command += " -t test -- '" + message + "'";
        ASSERT_EQ(system(command.c_str()), 0);
    }
    // Stops once every datagram sent was taken from the socket; the stop publishes.
    std::vector<UploadDoc> stop_and_take() {
        EXPECT_TRUE(wait_for([&] { return udp_queue(port_) == 0; }));
        stop_log_threads();
        return take_uploads(data_dir);
    }
    static std::vector<std::string> messages(const UploadDoc& doc) {
        std::vector<std::string> out;
        for (const Event& e : doc.events.at(9)) {
            EXPECT_EQ(e.name, "syslog");
            const size_t at = e.text.find("test: ");
            out.push_back(at == std::string::npos ? e.text : e.text.substr(at + 6));
        }
        return out;
    }
    int port_ = 0;
};

TEST_F(Syslog, PortOfTheSourceText) {
    const struct {
        const char* text;
        int port;
        bool logged;
    } cases[] = {{"514", 514, false}, {"5514", 5514, false}, {"syslog", 5140, false}, {"514x", 5140, false},
                 {"", 5140, true},    {"0", 5140, true},     {"70000", 5140, true},   {"-3", 5140, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        LogCapture log;
        EXPECT_EQ(qn_log_syslog_port(c.text), c.port);
        EXPECT_EQ(log.text().find("listening on 5140") != std::string::npos, c.logged);
    }
}

TEST_F(Syslog, TwoDatagramsOneFileNamedSyslog) {
    const int port = free_udp_port();
    start(std::to_string(port), port);
    send("first message");
    send("second message");
    auto docs = stop_and_take();
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_EQ(messages(docs[0]), (std::vector<std::string>{"first message", "second message"}));
    EXPECT_NE(docs[0].path.find("-9.bin"), std::string::npos);
}

TEST_F(Syslog, SourceThatIsNoNumberListensOn5140) {
    start("514x", 5140);
    send("to the default port");
    auto docs = stop_and_take();
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_EQ(messages(docs[0]), std::vector<std::string>{"to the default port"});
}

TEST_F(Syslog, LongDatagramIsCutTo1023Bytes) {
    const int port = free_udp_port();
    start(std::to_string(port), port);
    const std::string long_message(2000, 'x');
    send(long_message, 2100);
    auto docs = stop_and_take();
    ASSERT_EQ(docs.size(), 1u);
    ASSERT_EQ(docs[0].events[9].size(), 1u);
    const std::string& text = docs[0].events[9][0].text;
    EXPECT_EQ(text.size(), 1023u);
    EXPECT_EQ(text.substr(text.size() - 100), std::string(100, 'x'));
}

TEST_F(Syslog, LimitDropsTheRestOrStreamsIntoTheNextFile) {
    for (bool stream : {false, true}) {
        SCOPED_TRACE(stream);
        qn_config_update([&](collect_config& c) { c.StreamLogs = stream; });
        const int port = free_udp_port();
        start(std::to_string(port), port, 3);
        for (int i = 1; i <= 5; ++i) send("message " + std::to_string(i));
        auto docs = stop_and_take();
        std::vector<std::string> all;
        for (const UploadDoc& d : docs)
            for (const std::string& m : messages(d)) all.push_back(m);
        ASSERT_FALSE(docs.empty());
        EXPECT_EQ(messages(docs[0]), numbered(1, 3, "message "));
        EXPECT_EQ(docs[0].event_limit_logs, std::vector<int>{9});
        if (stream) {
            ASSERT_EQ(docs.size(), 2u);
            EXPECT_EQ(all, numbered(1, 5, "message "));
        } else {
            EXPECT_EQ(docs.size(), 1u);
        }
    }
}

TEST_F(Syslog, EveryBoundaryPublishesAFileAlsoWithoutEvents) {
    g_log_schedule_override = "* * * * * *";
    const int port = free_udp_port();
    start(std::to_string(port), port);
    std::vector<UploadDoc> docs;
    ASSERT_TRUE(wait_for([&] {
        for (UploadDoc& d : take_uploads(data_dir)) docs.push_back(d);
        return docs.size() >= 2;
    }));
    EXPECT_TRUE(docs[0].events[9].empty());
    EXPECT_NE(docs[0].raw.find(R"("Events":[])"), std::string::npos);
    send("between two boundaries");
    std::vector<std::string> seen;
    ASSERT_TRUE(wait_for([&] {
        for (UploadDoc& d : take_uploads(data_dir))
            for (const std::string& m : messages(d)) seen.push_back(m);
        return !seen.empty();
    }));
    EXPECT_EQ(seen, std::vector<std::string>{"between two boundaries"});
}

}  // namespace
