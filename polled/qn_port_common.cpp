#include "polled/qn_port_common.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>

#include "foundation/qn_logging.h"

namespace {

// Sends all of it: a short count (a signal during a blocking send) would
// otherwise split the frame and desynchronise the stream. MSG_NOSIGNAL keeps a
// vanished peer from raising SIGPIPE.
bool send_all(int socket, const void* data, size_t size) {
    const char* at = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t sent = send(socket, at, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0) return false;
        at += sent;
        size -= static_cast<size_t>(sent);
    }
    return true;
}

// Waits at most stall_ms for each piece, so a sender that stops half-way
// cannot hold the port thread.
bool recv_all(int socket, void* data, size_t size, int stall_ms) {
    char* at = static_cast<char*>(data);
    while (size > 0) {
        pollfd ready{socket, POLLIN, 0};
        const int polled = poll(&ready, 1, stall_ms);
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) return false;
        const ssize_t got = recv(socket, at, size, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        at += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

struct Header {
    uint32_t length;
    uint32_t id;
};

bool recv_header(int socket, Header& header, int stall_ms) {
    unsigned char bytes[8];
    if (!recv_all(socket, bytes, sizeof bytes, stall_ms)) return false;
    uint32_t length, id;
    memcpy(&length, bytes, 4);
    memcpy(&id, bytes + 4, 4);
    header = {ntohl(length), ntohl(id)};
    return true;
}

}  // namespace

int mesg_send(int socket, uint32_t id, const void* payload, uint32_t length) {
    const uint32_t wire_length = htonl(length);
    const uint32_t wire_id = htonl(id);
    if (!send_all(socket, &wire_length, sizeof wire_length)) {
        qn_log(2, 0, "mesg_send msg length failed");
        return 0;
    }
    if (!send_all(socket, &wire_id, sizeof wire_id)) {
        qn_log(2, 0, "mesg_send msg id failed");
        return 0;
    }
    if (length > 0 && !send_all(socket, payload, length)) {
        qn_log(2, 0, "mesg_send msg data failed");
        return 0;
    }
    return 1;
}

MessageType* mesg_recv(int socket, int stall_ms) {
    Header header;
    if (!recv_header(socket, header, stall_ms)) {
        qn_log(2, 0, "msg header interrupted");
        return nullptr;
    }
    if (header.length > kMaxMessagePayload) {
        qn_log(2, 0, "msg length %u above the limit of %u", header.length, kMaxMessagePayload);
        return nullptr;
    }
    MessagePtr message(static_cast<MessageType*>(calloc(1, sizeof(MessageType))));
    if (!message) {
        qn_log(2, 0, "malloc failed");
        return nullptr;
    }
    message->payload_length = header.length;
    message->message_id = header.id;
    if (header.length == 0) return message.release();
    message->payload = static_cast<char*>(malloc(header.length));
    if (!message->payload) {
        qn_log(2, 0, "malloc failed");
        return nullptr;
    }
    if (!recv_all(socket, message->payload, header.length, stall_ms)) {
        qn_log(2, 0, "msg data interrupted");
        return nullptr;
    }
    return message.release();
}

void mesg_free(MessageType** place) {
    if (!place || !*place) return;
    free((*place)->payload);
    free(*place);
    *place = nullptr;
}
