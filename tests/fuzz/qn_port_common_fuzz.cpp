// Feeds the input as the byte stream of one port connection, as any local
// user could send it, and receives messages until the stream gives none.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "polled/qn_port_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) return 0;  // stays within the socket buffer
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
    int buffer = 1 << 20;
    setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    const ssize_t written = write(fds[1], data, size);
    close(fds[1]);
    if (written == static_cast<ssize_t>(size)) {
        while (MessageType* message = mesg_recv(fds[0], 10)) mesg_free(&message);
    }
    close(fds[0]);
    return 0;
}
