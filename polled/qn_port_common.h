// Framing of one message on the JMX port: a big-endian payload length and
// message id, then the payload. The port server and the Java daemons speak it
// over loopback TCP or a Unix-domain stream socket.
#pragma once

#include <cstdint>
#include <memory>

struct MessageType {
    uint32_t payload_length = 0;
    uint32_t message_id = 0;
    char* payload = nullptr;  // owned; null when the length is 0; not NUL-terminated
};

// Any local user can connect to the port: a longer payload is refused, a
// message that has not arrived whole this long after its first byte is given
// up (however its bytes trickle in), and so is a send that the peer does not
// take in time.
inline constexpr uint32_t kMaxMessagePayload = 16u * 1024 * 1024;
inline constexpr int kMessageStallMs = 10000;
inline constexpr int kMessageSendLimitMs = 2000;

// 1 when length, id and payload were all sent within limit_ms (0: no limit);
// 0 after a log line.
int mesg_send(int socket, uint32_t id, const void* payload, uint32_t length, int limit_ms = 0);
// One whole message within stall_ms of its first byte, or null (peer closed,
// error, time up or over-long payload).
MessageType* mesg_recv(int socket, int stall_ms = kMessageStallMs);
// Frees the message in *place and empties the place; an empty place stays.
void mesg_free(MessageType** place);

struct MessageFree {
    void operator()(MessageType* message) const { mesg_free(&message); }
};
using MessagePtr = std::unique_ptr<MessageType, MessageFree>;

// Gathers one message from a non-blocking socket across several turns of a
// poll loop, so that a peer whose bytes trickle in never holds the loop.
class MessageReader {
public:
    enum class State { Partial, Complete, Failed };
    // Reads what has arrived, never past the current message. Failed (after
    // the log line) when the peer closed, broke off or sent an over-long length.
    State read_from(int socket);
    // Some bytes of a message have arrived and it is not yet complete.
    bool started() const { return header_got_ > 0 && !complete_; }
    // The complete message; the reader is ready for the next one.
    MessagePtr take();
    // The log line for a message given up half-way.
    void log_interrupted() const;

private:
    unsigned char header_[8] = {};
    size_t header_got_ = 0;
    MessagePtr message_;
    size_t payload_got_ = 0;
    bool complete_ = false;
};
