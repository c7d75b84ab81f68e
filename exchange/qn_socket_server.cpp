// Socket records of the segment: the claim on a record's writer word and the
// text of a socket address. Slots are segment memory that the library writes:
// every field goes through the payload accessors.
#include "exchange/qn_socket_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>

#include "exchange/qn_shm_utils_common.h"

bool qn_sock_writer_collector(void* writer) {
    return writer && qn_be::cas32(writer, QN_WRITER_FREE, QN_WRITER_AGENT);
}

namespace {

// The dotted form of an IPv4 address, as inet_ntop writes it, without its
// formatted printing: the socket harvest and the ring reader call it per event.
bool dotted_quad(const uint8_t* a, char* text, size_t size) {
    char out[16];
    char* at = out;
    for (int i = 0; i < 4; ++i) {
        if (i) *at++ = '.';
        const unsigned v = a[i];
        if (v >= 100) *at++ = static_cast<char>('0' + v / 100);
        if (v >= 10) *at++ = static_cast<char>('0' + v / 10 % 10);
        *at++ = static_cast<char>('0' + v % 10);
    }
    *at = '\0';
    if (static_cast<size_t>(at - out) >= size) return false;
    memcpy(text, out, static_cast<size_t>(at - out) + 1);
    return true;
}

}  // namespace

int qn_sock_to_saddr(qn_payload addr, char* text, size_t size) {
    if (!text || size == 0) return 0;
    switch (qn_field_get(addr, SockAddr::family)) {
    case SockAddr::FAMILY_IPV4: {
        qn_payload a = qn_sub(addr, SockAddr::ipv4.off, 4);
        if (!a.p || !dotted_quad(a.p, text, size)) return 0;
        return 1;
    }
    case SockAddr::FAMILY_IPV6: {  // the segment's own value, not the local AF_INET6
        qn_payload a = qn_sub(addr, SockAddr::IPV6, 16);
        if (!a.p || !inet_ntop(AF_INET6, a.p, text, static_cast<socklen_t>(size))) return 0;
        return 2;
    }
    case SockAddr::FAMILY_NAME:
        std::snprintf(text, size, "%s", qn_field_text(addr, SockAddr::name).c_str());
        return 0;
    default: return 0;
    }
}
