/*
 * Keeps a sandbox alive with a sleeping process and runs a collector and the agent next to it. The
 * constructor writes the files, starts the sleeper and finds its pid, which start_collector and
 * start_agent then need to get into the same namespaces.
 */
#include "support/agent_with_collector.h"

#include <sched.h>

#include <cstdlib>
#include <fstream>
#include <vector>

#include "support/sandbox_namespaces.h"

namespace varnik_test {

AgentWithCollector::AgentWithCollector(const std::string& local_settings, const std::string& served_settings,
                                       int port, const std::vector<std::pair<std::string, std::string>>& files) {
    sandbox.put_file("/etc/varnik/varnik.conf", local_settings);
    for (const auto& [inside, content] : files) sandbox.put_file(inside, content);
    // For "/etc" upper_path gives the sandbox directory plus "/etc/upper"; cutting those ten
    // characters leaves the directory that the script expects after --upper.
    std::string dir = sandbox.upper_path("/etc");
    dir.resize(dir.size() - std::string("/etc/upper").size());
    holder = std::make_unique<SandboxProcess>(
        std::vector<std::string>{"/bin/bash", sandbox_script(), "--upper", dir, "--", "/bin/sleep", "300"});
    // The child exists before it has become sleep, so its pid alone is not enough: the name is
    // compared too.
    wait_until([&] {
        inner = holder->inner_pid();
        std::ifstream comm("/proc/" + std::to_string(inner) + "/comm");
        std::string name;
        return inner > 0 && std::getline(comm, name) && name == "sleep";
    });
    local_collector::Options o;
    o.port = port;
    o.agent_config = served_settings;
    collector = std::make_unique<local_collector::LocalCollector>(o);
}

AgentWithCollector::~AgentWithCollector() {
    agent.reset();
    collector->stop();
}

bool AgentWithCollector::start_collector() {
    bool started = false;
    // If the callback never runs, started stays false.
    return in_namespace_of(inner, CLONE_NEWNET, [&] { started = collector->start(); }) && started;
}

void AgentWithCollector::start_agent(const std::vector<std::string>& options) {
    std::vector<std::string> argv = {agent_binary(), "-D"};
    argv.insert(argv.end(), options.begin(), options.end());
    agent = std::make_unique<SandboxProcess>(beside_argv(inner, argv));
}

pid_t AgentWithCollector::agent_pid() const {
    std::string content;
    if (!sandbox.read_file("/var/run/varnik/varnikd.pid", content)) return 0;
    // Text without a leading number also gives 0.
    return static_cast<pid_t>(atoi(content.c_str()));
}

}  // namespace varnik_test
