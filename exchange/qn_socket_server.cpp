// Socket records of the segment: the claim on a record's writer word and the
// text of a socket address. Slots are segment memory that the library writes:
// every field goes through the payload accessors.
#include "exchange/qn_socket_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>

#include "exchange/qn_shm_utils_common.h"

bool qn_sock_writer_collector(void* writer) {
    return writer && qn_be::cas32(writer, QN_WRITER_FREE, QN_WRITER_AGENT);
}

int qn_sock_to_saddr(qn_payload addr, char* text, size_t size) {
    if (!text || size == 0) return 0;
    switch (qn_field_get(addr, SockAddr::family)) {
    case SockAddr::FAMILY_IPV4: {
        qn_payload a = qn_sub(addr, SockAddr::ipv4.off, 4);
        if (!a.p || !inet_ntop(AF_INET, a.p, text, static_cast<socklen_t>(size))) return 0;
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
