// The whole agent in a sandbox beside the local collector, which listens inside
// the sandbox's network namespace. A sleeper holds the namespaces; the agent and
// any other program are entered beside it. Used by the whole-program tests.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <sys/types.h>
#include <vector>

#include "local_collector.h"
#include "support/sandbox_harness.h"

namespace varnik_test {

class AgentWithCollector {
public:
    // local_settings: the varnik.conf the agent starts from; served_settings: the
    // agent configuration the collector hands out; files: further files of the
    // sandbox (path inside, content), placed before it starts.
    AgentWithCollector(const std::string& local_settings, const std::string& served_settings, int port = 8443,
                       const std::vector<std::pair<std::string, std::string>>& files = {});
    // Stops the agent and the collector before the sandbox and its network go.
    ~AgentWithCollector();
    AgentWithCollector(const AgentWithCollector&) = delete;
    AgentWithCollector& operator=(const AgentWithCollector&) = delete;

    // Binds the collector in the sandbox's network: a thread that entered it
    // creates the socket, and the server threads it starts stay there.
    bool start_collector();
    // Starts build/varnikd -D beside the sleeper, with the further options.
    void start_agent(const std::vector<std::string>& options = {});
    // The agent's pid from its pidfile; 0 before it wrote one.
    pid_t agent_pid() const;

    Sandbox sandbox;
    std::unique_ptr<SandboxProcess> holder;
    pid_t inner = 0;  // the sleeper, a real process of the sandbox
    std::unique_ptr<local_collector::LocalCollector> collector;
    std::unique_ptr<SandboxProcess> agent;
};

}  // namespace varnik_test
