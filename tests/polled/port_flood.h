// A local user flooding the JMX port with connections, for the port tests and
// the whole-agent test: a child process that becomes uid 65534 and opens
// connections on command.
#pragma once

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "daemon/qn_config.h"

namespace varnik_test {

// uid 65534 opening connections to the port on command: 'A' opens 5,000, 'B'
// 5 more, 'Q' ends it. It answers each batch with one byte. Only system
// calls after the fork: the memory for the descriptors is the caller's.
inline void connection_flood(const port_thread_info_type& info, int commands, int answers, std::vector<int>& fds) {
    const rlimit many{8192, 8192};
    if (setrlimit(RLIMIT_NOFILE, &many) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(20);
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // after setuid, which clears it: never outlives the test
    size_t open_count = 0;
    for (char command; read(commands, &command, 1) == 1 && command != 'Q';) {
        const size_t batch = command == 'A' ? 5000 : 5;  // 5 fit the backlog of an agent that cannot accept
        for (size_t n = 0; n < batch && open_count < fds.size(); ++n) {
            for (int tries = 0; tries < 20000; ++tries) {
                const int fd = socket(info.listen_address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
                if (fd < 0) _exit(21);
                if (connect(fd, reinterpret_cast<const sockaddr*>(&info.listen_address), info.listen_address_length) ==
                        0 ||
                    errno == EINPROGRESS) {
                    fds[open_count++] = fd;
                    break;
                }
                if (errno != EAGAIN) _exit(23);
                close(fd);
                poll(nullptr, 0, 2);  // the backlog is full: the agent is accepting
            }
        }
        if (write(answers, "x", 1) != 1) _exit(22);
    }
    _exit(0);
}

}  // namespace varnik_test
