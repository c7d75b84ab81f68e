// Port message framing over a real stream socket pair: the bytes on the wire,
// headers and payloads in pieces, peers that close or stall, and the length cap.
#include "polled/qn_port_common.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "foundation/qn_logging.h"
#include "support/console_capture.h"

namespace {

using namespace std::chrono_literals;

class SocketPair {
public:
    SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0); }
    ~SocketPair() {
        close_writer();
        close_reader();
    }
    SocketPair(const SocketPair&) = delete;
    SocketPair& operator=(const SocketPair&) = delete;
    int reader() const { return fds_[0]; }
    int writer() const { return fds_[1]; }
    void close_writer() {
        if (fds_[1] >= 0) close(fds_[1]);
        fds_[1] = -1;
    }
    void close_reader() {
        if (fds_[0] >= 0) close(fds_[0]);
        fds_[0] = -1;
    }
    void write_bytes(const std::string& bytes) const {
        ASSERT_EQ(write(fds_[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

private:
    int fds_[2] = {-1, -1};
};

std::string header(uint32_t length, uint32_t id) {
    const uint32_t wire[2] = {htonl(length), htonl(id)};
    return std::string(reinterpret_cast<const char*>(wire), sizeof wire);
}

// The message received and what the log's console echo showed meanwhile.
struct Received {
    MessagePtr message;
    std::string log;
};

Received receive(int socket, int stall_ms = kMessageStallMs) {
    qn_init_logging(true);
    varnik_test::ConsoleCapture console;
    Received r{MessagePtr(mesg_recv(socket, stall_ms)), ""};
    r.log = console.text();
    qn_init_logging(false);
    return r;
}

}  // namespace

TEST(PortFraming, SendsLengthIdAndPayloadBigEndian) {
    SocketPair pair;
    const char payload[1] = {0};
    ASSERT_EQ(mesg_send(pair.writer(), 0x11111114, payload, 1), 1);
    unsigned char wire[16];
    ASSERT_EQ(read(pair.reader(), wire, sizeof wire), 9);
    const unsigned char expected[9] = {0, 0, 0, 1, 0x11, 0x11, 0x11, 0x14, 0};
    EXPECT_EQ(memcmp(wire, expected, 9), 0);
}

TEST(PortFraming, ReceivesAHeaderAndPayloadThatArriveInPieces) {
    SocketPair pair;
    const std::string frame = header(5, 0x11111112) + "hello";
    pair.write_bytes(frame.substr(0, 3));
    std::thread rest([&] {
        std::this_thread::sleep_for(50ms);
        pair.write_bytes(frame.substr(3, 5));
        std::this_thread::sleep_for(50ms);
        pair.write_bytes(frame.substr(8));
    });
    Received r = receive(pair.reader());
    rest.join();
    ASSERT_TRUE(r.message);
    EXPECT_EQ(r.message->message_id, 0x11111112u);
    ASSERT_EQ(r.message->payload_length, 5u);
    EXPECT_EQ(std::string(r.message->payload, 5), "hello");
}

TEST(PortFraming, AnEmptyPayloadIsAMessageWithoutPayload) {
    SocketPair pair;
    ASSERT_EQ(mesg_send(pair.writer(), 7, nullptr, 0), 1);
    Received r = receive(pair.reader());
    ASSERT_TRUE(r.message);
    EXPECT_EQ(r.message->payload_length, 0u);
    EXPECT_EQ(r.message->message_id, 7u);
    EXPECT_EQ(r.message->payload, nullptr);
}

TEST(PortFraming, PeersThatCloseOrStallGiveNoMessage) {
    struct Case {
        const char* label;
        std::string sent;
        bool close_after;
        const char* log;
    };
    const Case cases[] = {
        {"closed before the header ends", header(4, 1).substr(0, 6), true, "msg header interrupted"},
        {"closed between header and payload", header(4, 1), true, "msg data interrupted"},
        {"closed inside the payload", header(4, 1) + "ab", true, "msg data interrupted"},
        {"stalled inside the header", header(4, 1).substr(0, 2), false, "msg header interrupted"},
        {"stalled inside the payload", header(4, 1) + "a", false, "msg data interrupted"},
    };
    for (const Case& c : cases) {
        SocketPair pair;
        pair.write_bytes(c.sent);
        if (c.close_after) pair.close_writer();
        const auto started = std::chrono::steady_clock::now();
        Received r = receive(pair.reader(), 300);
        EXPECT_FALSE(r.message) << c.label;
        EXPECT_NE(r.log.find(c.log), std::string::npos) << c.label << ": " << r.log;
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << c.label;
    }
}

// A peer may not hold the caller longer than the limit whatever it does: drip
// a message whose every byte comes within the limit of the last, or take none
// of what is sent to it.
TEST(PortFraming, DrippingSendersAndPeersThatStopReadingAreGivenUpAtTheLimit) {
    {
        SocketPair pair;
        std::atomic<bool> stop{false};
        std::thread dripper([&] {
            const std::string frame = header(12, 1) + std::string(12, 'd');
            for (char byte : frame) {
                if (stop) break;
                pair.write_bytes(std::string(1, byte));
                std::this_thread::sleep_for(100ms);
            }
        });
        Received r = receive(pair.reader(), 600);
        stop = true;
        dripper.join();
        EXPECT_FALSE(r.message);
        EXPECT_NE(r.log.find("interrupted"), std::string::npos) << r.log;
    }
    {
        SocketPair pair;
        const std::string big(8u << 20, 'b');
        qn_init_logging(true);
        varnik_test::ConsoleCapture console;
        const int sent = mesg_send(pair.writer(), 9, big.data(), static_cast<uint32_t>(big.size()), 300);
        const std::string log = console.text();
        qn_init_logging(false);
        EXPECT_EQ(sent, 0);
        EXPECT_NE(log.find("mesg_send msg data failed"), std::string::npos) << log;
    }
}

TEST(PortFraming, APayloadAboveTheCapIsRefusedWithoutReadingIt) {
    SocketPair pair;
    pair.write_bytes(header(kMaxMessagePayload + 1, 3));
    Received r = receive(pair.reader(), 300);
    EXPECT_FALSE(r.message);
    EXPECT_NE(r.log.find("above the limit"), std::string::npos) << r.log;
}

TEST(PortFraming, APayloadAtTheCapArrivesWhole) {
    SocketPair pair;
    const std::string big(kMaxMessagePayload, 'j');
    int sent = 0;
    std::thread sender([&] { sent = mesg_send(pair.writer(), 9, big.data(), static_cast<uint32_t>(big.size())); });
    Received r = receive(pair.reader());
    sender.join();
    EXPECT_EQ(sent, 1);
    ASSERT_TRUE(r.message);
    ASSERT_EQ(r.message->payload_length, kMaxMessagePayload);
    EXPECT_EQ(std::string(r.message->payload, r.message->payload_length), big);
}

TEST(PortFraming, SendingToAVanishedPeerFailsWithoutSigpipe) {
    SocketPair pair;
    pair.close_reader();
    qn_init_logging(true);
    varnik_test::ConsoleCapture console;
    const int result = mesg_send(pair.writer(), 1, "x", 1);
    const std::string log = console.text();
    qn_init_logging(false);
    EXPECT_EQ(result, 0);
    EXPECT_NE(log.find("mesg_send msg length failed"), std::string::npos) << log;
}

TEST(PortFraming, FreeEmptiesThePlaceAndLeavesAnEmptyOneAlone) {
    SocketPair pair;
    ASSERT_EQ(mesg_send(pair.writer(), 2, "abc", 3), 1);
    MessageType* message = mesg_recv(pair.reader());
    ASSERT_NE(message, nullptr);
    mesg_free(&message);
    EXPECT_EQ(message, nullptr);
    mesg_free(&message);
    mesg_free(nullptr);
}
