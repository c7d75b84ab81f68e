#include "polled/qn_port_common.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>

#include "foundation/qn_logging.h"

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until the deadline, at least 0; -1 without one.
int left_ms(const Clock::time_point* deadline) {
    if (!deadline) return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for the socket to be ready for events until the deadline.
bool wait_ready(int socket, short events, const Clock::time_point* deadline) {
    for (;;) {
        pollfd ready{socket, events, 0};
        const int polled = poll(&ready, 1, left_ms(deadline));
        if (polled < 0 && errno == EINTR) continue;
        return polled > 0;
    }
}

// Sends all of it: a short count (a signal during a blocking send) would
// otherwise split the frame and desynchronise the stream. MSG_NOSIGNAL keeps a
// vanished peer from raising SIGPIPE. A peer that stops reading fails the
// send at the deadline.
bool send_all(int socket, const void* data, size_t size, const Clock::time_point* deadline) {
    const char* at = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t sent = send(socket, at, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!wait_ready(socket, POLLOUT, deadline)) return false;
            continue;
        }
        if (sent < 0) return false;
        at += sent;
        size -= static_cast<size_t>(sent);
    }
    return true;
}

// Receives all of it by the deadline, so a sender that stops half-way or
// drips its bytes cannot hold the caller beyond it.
bool recv_all(int socket, void* data, size_t size, const Clock::time_point& deadline) {
    char* at = static_cast<char*>(data);
    while (size > 0) {
        if (!wait_ready(socket, POLLIN, &deadline)) return false;
        const ssize_t got = recv(socket, at, size, MSG_DONTWAIT);
        if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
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

Header decode_header(const unsigned char* bytes) {
    uint32_t length, id;
    memcpy(&length, bytes, 4);
    memcpy(&id, bytes + 4, 4);
    return {ntohl(length), ntohl(id)};
}

// A message with room for its payload, or null after the log line.
MessagePtr new_message(const Header& header) {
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
    if (header.length == 0) return message;
    message->payload = static_cast<char*>(malloc(header.length));
    if (!message->payload) {
        qn_log(2, 0, "malloc failed");
        return nullptr;
    }
    return message;
}

}  // namespace

int mesg_send(int socket, uint32_t id, const void* payload, uint32_t length, int limit_ms) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limit_ms);
    const Clock::time_point* until = limit_ms > 0 ? &deadline : nullptr;
    const uint32_t wire_length = htonl(length);
    const uint32_t wire_id = htonl(id);
    if (!send_all(socket, &wire_length, sizeof wire_length, until)) {
        qn_log(2, 0, "mesg_send msg length failed");
        return 0;
    }
    if (!send_all(socket, &wire_id, sizeof wire_id, until)) {
        qn_log(2, 0, "mesg_send msg id failed");
        return 0;
    }
    if (length > 0 && !send_all(socket, payload, length, until)) {
        qn_log(2, 0, "mesg_send msg data failed");
        return 0;
    }
    return 1;
}

MessageType* mesg_recv(int socket, int stall_ms) {
    // The whole message must arrive within stall_ms of its first byte, which
    // itself is waited for that long.
    unsigned char bytes[8];
    const Clock::time_point first = Clock::now() + std::chrono::milliseconds(stall_ms);
    if (!wait_ready(socket, POLLIN, &first)) {
        qn_log(2, 0, "msg header interrupted");
        return nullptr;
    }
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(stall_ms);
    if (!recv_all(socket, bytes, sizeof bytes, deadline)) {
        qn_log(2, 0, "msg header interrupted");
        return nullptr;
    }
    MessagePtr message = new_message(decode_header(bytes));
    if (!message) return nullptr;
    if (message->payload_length > 0 && !recv_all(socket, message->payload, message->payload_length, deadline)) {
        qn_log(2, 0, "msg data interrupted");
        return nullptr;
    }
    return message.release();
}

MessageReader::State MessageReader::read_from(int socket) {
    if (complete_) return State::Complete;
    char* at;
    size_t want;
    if (header_got_ < sizeof header_) {
        at = reinterpret_cast<char*>(header_) + header_got_;
        want = sizeof header_ - header_got_;
    } else {
        at = message_->payload + payload_got_;
        want = message_->payload_length - payload_got_;
    }
    const ssize_t got = recv(socket, at, want, MSG_DONTWAIT);
    if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return State::Partial;
    if (got <= 0) {
        log_interrupted();
        return State::Failed;
    }
    if (header_got_ < sizeof header_) {
        header_got_ += static_cast<size_t>(got);
        if (header_got_ < sizeof header_) return State::Partial;
        message_ = new_message(decode_header(header_));
        if (!message_) return State::Failed;
    } else {
        payload_got_ += static_cast<size_t>(got);
    }
    complete_ = payload_got_ == message_->payload_length;
    return complete_ ? State::Complete : State::Partial;
}

MessagePtr MessageReader::take() {
    if (!complete_) return nullptr;
    header_got_ = payload_got_ = 0;
    complete_ = false;
    return std::move(message_);
}

void MessageReader::log_interrupted() const {
    qn_log(2, 0, header_got_ < sizeof header_ ? "msg header interrupted" : "msg data interrupted");
}

void mesg_free(MessageType** place) {
    if (!place || !*place) return;
    free((*place)->payload);
    free(*place);
    *place = nullptr;
}
