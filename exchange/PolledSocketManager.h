// Sockets of non-intercepted processes: an extension point for a platform
// that can list a process's sockets without the interception library. Nothing
// on this platform adds to it, so the list stays empty.
#pragma once

#include <string>
#include <vector>

class ProcessSnapshot;

class PolledSocketManager {
public:
    struct Socket {
        std::string local;
        std::string peer;
        std::string state;
    };
    void init() {}
    void add_sockets_to_proc(ProcessSnapshot& /*snapshot*/) {}
    void clear() { sockets_.clear(); }

private:
    std::vector<Socket> sockets_;
};
