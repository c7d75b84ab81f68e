#include "platform/plat_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "platform/plat_file.h"

namespace plat {

namespace {

long unix_peer_uid(int socket) {
    ucred cred{};
    socklen_t size = sizeof cred;
    if (getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) return -1;
    return static_cast<long>(cred.uid);
}

// One row of /proc/net/tcp: "sl local rem st ... uid ...". The peer's socket
// is the row whose local end is our remote end and whose remote end is ours.
bool row_matches(const char* line, uint32_t local_ip, unsigned local_port, uint32_t remote_ip,
                 unsigned remote_port, long& uid) {
    unsigned row_local_ip, row_local_port, row_remote_ip, row_remote_port, state;
    unsigned long uid_value;
    if (sscanf(line, " %*u: %8X:%4X %8X:%4X %2X %*X:%*X %*X:%*X %*X %lu", &row_local_ip, &row_local_port,
               &row_remote_ip, &row_remote_port, &state, &uid_value) != 6)
        return false;
    if (row_local_ip != local_ip || row_local_port != local_port || row_remote_ip != remote_ip ||
        row_remote_port != remote_port)
        return false;
    uid = static_cast<long>(uid_value);
    return true;
}

// The same for /proc/net/tcp6, where a dual-stack peer (a Java runtime, for
// one) keeps its end as the IPv4-mapped address ::ffff:a.b.c.d.
bool row6_matches(const char* line, uint32_t local_ip, unsigned local_port, uint32_t remote_ip,
                  unsigned remote_port, long& uid) {
    unsigned l[4], r[4], lp, rp, state;
    unsigned long uid_value;
    if (sscanf(line, " %*u: %8X%8X%8X%8X:%4X %8X%8X%8X%8X:%4X %2X %*X:%*X %*X:%*X %*X %lu", &l[0], &l[1], &l[2],
               &l[3], &lp, &r[0], &r[1], &r[2], &r[3], &rp, &state, &uid_value) != 12)
        return false;
    uint32_t mapped_prefix;
    const unsigned char prefix[4] = {0, 0, 0xff, 0xff};
    memcpy(&mapped_prefix, prefix, 4);
    const auto is_mapped = [&](const unsigned* w, uint32_t ip) {
        return w[0] == 0 && w[1] == 0 && w[2] == mapped_prefix && w[3] == ip;
    };
    if (!is_mapped(l, local_ip) || lp != local_port || !is_mapped(r, remote_ip) || rp != remote_port) return false;
    uid = static_cast<long>(uid_value);
    return true;
}

using RowMatcher = bool (*)(const char*, uint32_t, unsigned, uint32_t, unsigned, long&);

long find_in_table(const char* table, RowMatcher matches, uint32_t peer_ip, unsigned peer_port, uint32_t our_ip,
                   unsigned our_port) {
    Buffer text;
    char path[256];
    if (!make_path(path, sizeof path, root(), "%s", table) || !read_file(path, text)) return -1;
    const char* line = text.data();
    while (line && *line) {
        long uid;
        if (matches(line, peer_ip, peer_port, our_ip, our_port, uid)) return uid;
        line = strchr(line, '\n');
        if (line) ++line;
    }
    return -1;
}

long tcp4_peer_uid(const sockaddr_in& ours, const sockaddr_in& theirs) {
    // The kernel prints each address word as the host-order value of its network-order bytes.
    const uint32_t peer_ip = theirs.sin_addr.s_addr;
    const uint32_t our_ip = ours.sin_addr.s_addr;
    const unsigned peer_port = ntohs(theirs.sin_port);
    const unsigned our_port = ntohs(ours.sin_port);
    const long uid = find_in_table("/proc/net/tcp", row_matches, peer_ip, peer_port, our_ip, our_port);
    if (uid >= 0) return uid;
    return find_in_table("/proc/net/tcp6", row6_matches, peer_ip, peer_port, our_ip, our_port);
}

}  // namespace

long socket_peer_uid(int socket) {
    sockaddr_storage ours{}, theirs{};
    socklen_t our_size = sizeof ours, their_size = sizeof theirs;
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&ours), &our_size) != 0) return -1;
    if (ours.ss_family == AF_UNIX) return unix_peer_uid(socket);
    if (ours.ss_family != AF_INET) return -1;
    if (getpeername(socket, reinterpret_cast<sockaddr*>(&theirs), &their_size) != 0) return -1;
    const auto& their_in = reinterpret_cast<const sockaddr_in&>(theirs);
    // Only a peer on this host has a socket we can look up.
    if (ntohl(their_in.sin_addr.s_addr) >> 24 != 127) return -1;
    return tcp4_peer_uid(reinterpret_cast<const sockaddr_in&>(ours), their_in);
}

}  // namespace plat
