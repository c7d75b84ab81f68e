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

long tcp4_peer_uid(const sockaddr_in& ours, const sockaddr_in& theirs) {
    Buffer text;
    char path[256];
    if (!make_path(path, sizeof path, root(), "/proc/net/tcp") || !read_file(path, text)) return -1;
    // The kernel prints the address as the host-order value of the network-order word.
    const uint32_t peer_ip = theirs.sin_addr.s_addr;
    const uint32_t our_ip = ours.sin_addr.s_addr;
    const unsigned peer_port = ntohs(theirs.sin_port);
    const unsigned our_port = ntohs(ours.sin_port);
    const char* line = text.data();
    while (line && *line) {
        long uid;
        if (row_matches(line, peer_ip, peer_port, our_ip, our_port, uid)) return uid;
        line = strchr(line, '\n');
        if (line) ++line;
    }
    return -1;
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
