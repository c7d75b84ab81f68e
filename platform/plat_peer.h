// Who is at the other end of a local stream connection: the JMX port trusts a
// daemon's claim to speak for a user only when the kernel says the peer runs
// as that user (or as root).
#pragma once

#include <sys/types.h>

namespace plat {

// The user id of the peer of a connected socket: its credentials for a
// Unix-domain connection, the owner of its socket for loopback TCP. -1 when
// it cannot be told.
long socket_peer_uid(int socket);

}  // namespace plat
