// A loopback port that nothing is bound to right now, for a server that a test
// starts on it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <gtest/gtest.h>

namespace varnik_test {

// A port of 127.0.0.1 for the socket type (SOCK_STREAM, SOCK_DGRAM) that the
// kernel just handed out and that is free again; 0, with a test failure
// saying why, when no socket could be made or bound.
inline uint16_t free_loopback_port(int type) {
    const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        ADD_FAILURE() << "no socket for a free loopback port: " << strerror(errno);
        return 0;
    }
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof in;
    const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) == 0 &&
                       getsockname(fd, reinterpret_cast<sockaddr*>(&in), &size) == 0;
    const int error = errno;
    close(fd);
    if (!bound || in.sin_port == 0) {
        ADD_FAILURE() << "no free loopback port: " << strerror(error);
        return 0;
    }
    return ntohs(in.sin_port);
}

inline uint16_t free_tcp_port() { return free_loopback_port(SOCK_STREAM); }
inline uint16_t free_udp_port() { return free_loopback_port(SOCK_DGRAM); }

}  // namespace varnik_test
