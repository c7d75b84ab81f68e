// The collection thread's entries in the group-writable data directory, with
// the whole agent in the sandbox beside two local users: a member of group
// varnik who plants links in each hidden entry the moment it appears, or
// swaps the entry for a link to a root directory, and uid 65534, who tries to
// read what waits for upload. Each user's part is a script run as that user.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "local_collector.h"
#include "support/agent_with_collector.h"
#include "support/sandbox_harness.h"
#include "support/sandbox_namespaces.h"

using namespace varnik_test;
using namespace local_collector;
using namespace std::chrono_literals;

namespace {

const std::string kDataDir = "/opt/varnik/data";
const std::string kVictim = "/etc/varnik/victim";
const std::string kSecret = "root only secret";
const std::string kScripts = "/opt/varnik-test";

// Run as root before the agent starts: the group and its member, the data
// directory as installed (2775, group varnik) and a root-only file.
const char* kPrepare = R"sh(set -e
groupadd -f varnik
useradd -M -g varnik mallory
mkdir -p /opt/varnik/data
chgrp varnik /opt/varnik/data
chmod 2775 /opt/varnik/data
printf 'root only secret' > /etc/varnik/victim
chmod 600 /etc/varnik/victim
)sh";

// Run as the member of varnik: watches the data directory and attacks the
// first hidden entries of the collection thread as each is made; the first
// gets a link to the root file under every name an entry's file may have, the
// second is renamed away and replaced by a link to the root file's directory.
// An entry published before the attack lands does not count.
const char* kPlant = R"py(import ctypes, os, re, struct, sys
data, victim, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
names = ["s_snap.jvl", "processes", "processes.gz", "polled_data", "polled_data.gz", "jmx_data",
         "jmx_data.gz", "datafile.json", "datafile.json.gz", "jmx_bean_list"]
entry_form = re.compile(r"^\.varnik-\d{4}-\d\d-\d\d-H\d\d-M\d\d-S\d\d-US\d{6}$")
libc = ctypes.CDLL(None, use_errno=True)
fd = libc.inotify_init()
if fd < 0 or libc.inotify_add_watch(fd, data.encode(), 0x100) < 0:
    sys.exit(1)
print("watching", flush=True)
attacked = 0
while attacked < rounds:
    events = os.read(fd, 65536)
    at = 0
    while at < len(events):
        _, mask, _, length = struct.unpack_from("iIII", events, at)
        name = events[at + 16:at + 16 + length].rstrip(b"\0").decode()
        at += 16 + length
        if not mask & 0x40000000 or not entry_form.match(name) or attacked >= rounds:
            continue
        entry = os.path.join(data, name)
        # An entry published before the attack landed is no attack: the next one is tried.
        try:
            if attacked % 2 == 0:
                planted = 0
                for n in names:
                    try:
                        os.symlink(victim, os.path.join(entry, n))
                        planted += 1
                    except OSError:
                        pass
                if not planted:
                    raise OSError("no link planted")
                how = "links inside"
            else:
                os.rename(entry, entry + ".moved")
                os.symlink(os.path.dirname(victim), entry)
                how = "swapped for a link"
        except OSError as e:
            print("missed %s: %s" % (name, e), flush=True)
            continue
        attacked += 1
        print("planted %s: %s" % (name, how), flush=True)
print("done", flush=True)
)py";

// Run as root at the end: every entry the agent made (not the member's links)
// with its mode, group, owner and kind; the regular files also go to a list.
const char* kSurvey = R"sh(cd /opt/varnik/data
find . -mindepth 1 ! -type l -printf '%m %g %u %y %P\n' | sort > /tmp/varnik-survey
cat /tmp/varnik-survey
awk '$4 == "f" { print "/opt/varnik/data/" $5 }' /tmp/varnik-survey > /tmp/varnik-files
chmod 644 /tmp/varnik-files
)sh";

// Run as uid 65534 and as the member: each listed file that can be read.
const char* kRead = R"sh(while read -r f; do cat "$f" > /dev/null 2>&1 && echo "read $f"; done < /tmp/varnik-files
exit 0
)sh";

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(line);
    return out;
}

class DataEntrySandboxTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!Sandbox::is_root()) GTEST_SKIP() << "needs root for the namespaces and other users";
        run = std::make_unique<AgentWithCollector>(
            "Tenant 1.2\nCollectorKey K3y0fT3stAg3nt5\nURLfront 127.0.0.1:8443\n"
            "URL https://127.0.0.1:8443/data/upload/\nRequireWebCert false\nThrottleTime 0\nDataKeep 0\n",
            "CollectorID 4711\nTenant 1.2\nCollectorKey K3y0fT3stAg3nt5\nURLfront 127.0.0.1:8443\n"
            "URL https://127.0.0.1:8443/data/upload/\nRequireWebCert false\nThrottleTime 0\nDataKeep 0\n"
            "CollectPeriod 20\nJVLDataFormat {\"SystemSnapshot\":1}\n");
        ASSERT_GT(run->inner, 0);
        for (const auto& [name, text] : {std::pair{"prepare.sh", kPrepare}, {"plant.py", kPlant},
                                         {"survey.sh", kSurvey}, {"read.sh", kRead}})
            run->sandbox.put_file(kScripts + "/" + name, text, 0644);
        ASSERT_TRUE(run->start_collector());
        // Nothing is taken: every entry waits in the data directory.
        run->collector->set_default(Endpoint::Upload, retry_after(300));
        run->collector->set_default(Endpoint::PolledDataSync, json_answer("{\"commands\": []}\n"));
        const RunResult prepared = as_root("prepare.sh");
        ASSERT_EQ(prepared.status, 0) << prepared.out << prepared.err;
    }

    // Every script runs in a pid namespace of its own, which ends with it.
    static std::vector<std::string> own_pids(std::vector<std::string> argv) {
        argv.insert(argv.begin(), {"/usr/bin/unshare", "--pid", "--fork", "--kill-child", "--"});
        return argv;
    }
    RunResult as_root(const char* script) {
        return run_program_beside(run->inner, own_pids({"/bin/bash", kScripts + "/" + script}));
    }
    static std::vector<std::string> as_nobody(const char* script) {
        return own_pids({"/usr/bin/setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups", "--",
                         "/bin/bash", kScripts + "/" + script});
    }
    static std::vector<std::string> as_mallory(const std::vector<std::string>& argv) {
        std::vector<std::string> out = {"/usr/bin/setpriv", "--reuid", "mallory", "--regid", "varnik", "--init-groups", "--"};
        out.insert(out.end(), argv.begin(), argv.end());
        return own_pids(out);
    }

    // A published entry of the collection thread made after the attacked ones.
    bool published_entry_after_the_attacks() {
        return wait_until(
            [&] {
                for (const std::string& line : lines_of(as_root("survey.sh").out)) {
                    const size_t at = line.find(" d varnik-");
                    const std::string name = at == std::string::npos ? "" : line.substr(at + 3);
                    if (!name.empty() && name.find('/') == std::string::npos && name > last_attacked) return true;
                }
                return false;
            },
            40s);
    }

    std::unique_ptr<AgentWithCollector> run;
    std::string last_attacked;
};

TEST_F(DataEntrySandboxTest, LinksPlantedInAHiddenEntryAreNeverFollowedAndNoOtherUserReadsAnEntry) {
    SandboxProcess planter(beside_argv(run->inner, as_mallory({"/usr/bin/python3", kScripts + "/plant.py", kDataDir, kVictim, "2"})));
    ASSERT_TRUE(planter.wait_for_output("watching", 20s)) << planter.err();
    run->start_agent();
    ASSERT_TRUE(run->agent->wait_for_output("Starting varnikd loop", 30s)) << run->agent->out();
    ASSERT_TRUE(planter.wait_for_output("done", 120s)) << planter.out() << planter.err();
    for (const std::string& line : lines_of(planter.out()))
        if (line.rfind("planted .", 0) == 0) last_attacked = line.substr(9, line.find(':') - 9);
    EXPECT_NE(planter.out().find(": links inside"), std::string::npos) << planter.out();
    EXPECT_NE(planter.out().find(": swapped for a link"), std::string::npos) << planter.out();
    ASSERT_TRUE(published_entry_after_the_attacks()) << as_root("survey.sh").out << run->agent->out();

    // The root file and its directory are as they were.
    EXPECT_EQ(run_program_beside(run->inner, {"/bin/cat", kVictim}).out, kSecret);
    for (const std::string& name : lines_of(run_program_beside(run->inner, {"/bin/ls", "/etc/varnik"}).out))
        for (const char* entry_file : {"s_snap.jvl", "processes", "processes.gz", "polled_data", "jmx_data"})
            EXPECT_NE(name, entry_file) << "written into the directory of the swapped entry's link";
    for (const auto& r : run->collector->requests())
        for (const auto& p : r.parts) EXPECT_EQ(p.content.find(kSecret), std::string::npos) << p.filename;

    // What the agent made: directories 2775 (their mode and the data
    // directory's set-group-id bit), files 0640, all of group varnik. The
    // agent is stopped first, so that the survey and the reads below see the
    // same files.
    const pid_t agent = run->agent_pid();
    ASSERT_GT(agent, 0);
    ASSERT_EQ(kill(agent, SIGTERM), 0);
    EXPECT_EQ(run->agent->wait_exit(30s), 0) << run->agent->out();
    const std::vector<std::string> made = lines_of(as_root("survey.sh").out);
    size_t files = 0;
    for (const std::string& line : made) {
        SCOPED_TRACE(line);
        std::istringstream fields(line);
        std::string mode, group, owner, kind;
        fields >> mode >> group >> owner >> kind;
        EXPECT_EQ(owner, "root");
        EXPECT_EQ(group, "varnik");
        EXPECT_EQ(mode, kind == "d" ? "2775" : "640");
        EXPECT_TRUE(kind == "d" || kind == "f");
        files += kind == "f";
    }
    EXPECT_GE(files, 3U) << "a system file and an entry's s_snap.jvl and processes.gz";

    // Waiting files are the group's to read, nobody else's.
    const RunResult nobody = run_program_beside(run->inner, as_nobody("read.sh"));
    EXPECT_EQ(nobody.out, "") << nobody.err;
    const RunResult member = run_program_beside(run->inner, as_mallory({"/bin/bash", kScripts + "/read.sh"}));
    EXPECT_EQ(lines_of(member.out).size(), files) << member.out << member.err;
}

}  // namespace
