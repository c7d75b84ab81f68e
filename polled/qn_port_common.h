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

// Any local user can connect to the port: a longer payload is refused, and a
// message whose bytes stop arriving for this long is given up.
inline constexpr uint32_t kMaxMessagePayload = 16u * 1024 * 1024;
inline constexpr int kMessageStallMs = 10000;

// 1 when length, id and payload were all sent; 0 after a log line.
int mesg_send(int socket, uint32_t id, const void* payload, uint32_t length);
// One whole message, or null (peer closed, error, stall or over-long payload).
MessageType* mesg_recv(int socket, int stall_ms = kMessageStallMs);
// Frees the message in *place and empties the place; an empty place stays.
void mesg_free(MessageType** place);

struct MessageFree {
    void operator()(MessageType* message) const { mesg_free(&message); }
};
using MessagePtr = std::unique_ptr<MessageType, MessageFree>;
