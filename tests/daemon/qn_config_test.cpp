/*
 * Checks the settings loader by writing small settings files into a private directory, loading
 * them and reading the record that the load publishes, along with its log lines. The record behind
 * qn_config and the paths in g_collection_path are global to the program, so a load starts from
 * whatever earlier tests left there, and several tests load twice on purpose to see what survives.
 * Further tests cover the checks on the keep directory, the disk-type list, which needs a fresh
 * process for each case, and the lifetime of published records while several threads read them.
 */
#include "daemon/qn_config.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/qn_collection_path.h"
#include "foundation/qn_logging.h"
#include "foundation/qn_proc_filter.h"
#include "support/console_capture.h"
#include "../foundation/scratch.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// A settings file in a private directory whose data directories stay inside it.
class SettingsFile {
public:
    // Sets datadir back to "/opt/varnik/data", because the loader lets any other value there win
    // over the file's DataDir, and an earlier test may have left one. This edits the published
    // record in place, so it must run before other threads read settings and before
    // qn_config_freeze().
    SettingsFile() {
        dir_ = tmp_.path.string();
        path_ = dir_ + "/varnik.conf";
        g_collection_path.proxy_config_file = dir_ + "/varnik_proxy.conf";
        snprintf(qn_config_edit().head.datadir, 260, "%s", "/opt/varnik/data");
    }

    // Writes the lines after the data-directory keys, then loads the file.
    void load(const std::string& lines) {
        // The stream is a temporary that closes at the end of this statement, so the text is
        // complete on disk before the loader opens it. Each call replaces the file, so keys from
        // an earlier load() are absent from it, not repeated.
        std::ofstream(path_) << "DataDir " << data_dir() << "\nDataKeepDir " << dir_ << "/keep\n" << lines;
        agent_utils::qn_get_config_info(path_.c_str(), 1);
    }
    // Call this before load(): the proxy file is read as part of loading the settings.
    void write_proxy(const std::string& lines) { std::ofstream(g_collection_path.proxy_config_file) << lines; }
    std::string data_dir() const { return dir_ + "/data"; }
    const std::string& dir() const { return dir_; }
    const std::string& path() const { return path_; }

private:
    varnik_test::TempDir tmp_{"varnik-config-test"};
    std::string dir_, path_;
};

// The log echoes to the console once it is started with the echo on. Every
// time: another test of this program may have started it without the echo.
void start_console_echo() { qn_init_logging(true); }

// One load and what it must lead to. Both log texts are searched for as substrings, so an entry
// can stop before a part that varies, such as the path after "No CollectorKey in ".
struct Case {
    const char* name;
    const char* lines;
    std::function<void(const collect_config&)> check;
    const char* log = nullptr;     // a line the load must log
    const char* no_log = nullptr;  // a text the load must not log
};

// Periods are written in seconds and stored in milliseconds, so 300 becomes 300000. An invalid
// value and an absent key can end differently: NIPDPeriod 0 gives 20000, no NIPDPeriod gives 5000.
// The cases run in order on one global record, so a case without a key also shows that the value
// of the case before it does not linger, unless the loader keeps it by design, as with
// CollectorID.
const Case kCases[] = {
    {"collect period outside the allowed set", "CollectPeriod 45\n",
     [](const collect_config& c) { EXPECT_EQ(c.CollectPeriod, 20000u); }, "[WARN] Invalid collect period, 45"},
    {"collect period 300", "CollectPeriod 300\n", [](const collect_config& c) { EXPECT_EQ(c.CollectPeriod, 300000u); }},
    {"NIPD period 0", "NIPDPeriod 0\n", [](const collect_config& c) { EXPECT_EQ(c.NIPDPeriod, 20000u); },
     "[WARN] Invalid NIPD period, 0 ms"},
    {"NIPD period absent", "", [](const collect_config& c) { EXPECT_EQ(c.NIPDPeriod, 5000u); }},
    {"summary not a multiple", "CollectPeriod 60\nSummaryPeriod 90\n",
     [](const collect_config& c) { EXPECT_EQ(c.SummaryPeriod, 0u); }},
    {"summary a multiple", "CollectPeriod 60\nSummaryPeriod 120\n",
     [](const collect_config& c) { EXPECT_EQ(c.SummaryPeriod, 120000u); }},
    {"data keep yes", "DataKeep yes\n", [](const collect_config& c) { EXPECT_EQ(c.DataKeep, 1); }},
    {"data keep no", "DataKeep no\n", [](const collect_config& c) { EXPECT_EQ(c.DataKeep, 0); }},
    {"data keep 3", "DataKeep 3\n", [](const collect_config& c) { EXPECT_EQ(c.DataKeep, 3); }},
    {"disk space 0", "DiskSpace 0\n", [](const collect_config& c) { EXPECT_EQ(c.DiskSpace, 50u); },
     "[ ERR] Invalid 'DiskSpace' value - default to 50 MB"},
    {"disk space time -1", "DiskSpaceTime -1\n", [](const collect_config& c) { EXPECT_EQ(c.DiskSpaceTime, 72); },
     "[ ERR] Invalid 'DiskSpaceTime' value - default to 72 hrs"},
    {"upload size below the minimum", "MaxUploadSize 500\n",
     [](const collect_config& c) { EXPECT_EQ(c.MaxUploadSize, 1024); },
     "[INFO] MaxUploadSize below 1KiB is not allowed, setting to min."},
    {"negative network time-out: the one in force is stored", "NetworkTimeout -5\n",
     [](const collect_config& c) { EXPECT_EQ(c.NetworkTimeout, 120); },
     "[WARN] NetworkTimeout -5 is negative, using 120 s"},
    {"network time-out 0 stays", "NetworkTimeout 0\n", [](const collect_config& c) { EXPECT_EQ(c.NetworkTimeout, 0); },
     nullptr, "negative"},
    {"small upload size stays", "MaxUploadSize 5000\n",
     [](const collect_config& c) { EXPECT_EQ(c.MaxUploadSize, 5000); },
     "[WARN] Upload size being configured this small may cause signficant delays"},
    {"upload size above the maximum", "MaxUploadSize 30000000\n",
     [](const collect_config& c) { EXPECT_EQ(c.MaxUploadSize, 20971520); },
     "[INFO] MaxUploadSize above 20480 KiB is not allowed, setting to max."},
    {"tenant too long", "Tenant 1234567890\n", [](const collect_config& c) { EXPECT_STREQ(c.Tenant, "linuxtest"); },
     "[WARN] tenant name is too long using default name"},
    {"collector id empty", "CollectorID \n", [](const collect_config&) {},  // kept: see below
     "[WARN] collector id is invalid length. Keeping old value."},
    {"collector key absent", "", [](const collect_config& c) { EXPECT_STREQ(c.CollectorKey, ""); },
     "[WARN] No CollectorKey in "},
    {"tenant of nine", "Tenant 123456789\n", [](const collect_config& c) { EXPECT_STREQ(c.Tenant, "123456789"); }},
    {"plain http URL", "URL http://data.example/SaveData.py/save_data\n",
     [](const collect_config& c) { EXPECT_STREQ(c.URL, "https://data.example/SaveData.py/save_data"); }},
    {"https URL unchanged", "URL https://d.example/x\n",
     [](const collect_config& c) { EXPECT_STREQ(c.URL, "https://d.example/x"); }},
    {"URL without scheme", "URL data.example\n",
     [](const collect_config& c) { EXPECT_NE(strstr(c.URL, "https://"), nullptr); },
     "[WARN] Could not find well-formed URL entry in "},
    {"aggregation", "QNPAggregation withoutsockets\n", [](const collect_config& c) { EXPECT_EQ(c.QNPAggregation, 2); }},
    {"aggregation none", "QNPAggregation NONE\n", [](const collect_config& c) { EXPECT_EQ(c.QNPAggregation, 1); }},
    {"unsigned widened with its sign", "ThrottleTime -1\n",
     [](const collect_config& c) { EXPECT_EQ(c.ThrottleTime, UINT64_MAX); }},
    {"process lists", "ProcInfo no\nProcInfoList java;python\nThreadInfoList x\n",
     [](const collect_config& c) {
         EXPECT_EQ(c.bw_lists[BW_PROC_INFO].blacklist, 0);
         EXPECT_EQ(c.bw_lists[BW_PROC_INFO].bw_list.value_or(""), "java;python");
         // The thread list comes without a yes/no key of its own and has the flag at 1, whereas
         // "ProcInfo no" turned the flag of the process list to 0.
         EXPECT_EQ(c.bw_lists[BW_THREAD_INFO].blacklist, 1);
         EXPECT_EQ(c.bw_lists[BW_THREAD_INFO].bw_list.value_or(""), "x");
         EXPECT_EQ(c.proc_info_set, 1);
     }},
    {"JVL versions", "JVLDataFormat {\"SystemSnapshot\": 1, \"PolledDataSnapshot\": 5, \"NetworkDeviceSnapshot\": 256}\n",
     [](const collect_config& c) {
         // All 18 bytes are compared, so a version stored in the wrong place fails as well as a
         // wrong version. NetworkDeviceSnapshot leaves no mark here, since 256 modulo 256 is 0.
         uint8_t want[18] = {};
         want[0] = want[1] = want[8] = 1;  // 5 stores 1; 256 keeps its low 8 bits, 0
         EXPECT_EQ(memcmp(c.jvl_output.v, want, sizeof want), 0);
     },
     "[INFO] JVL snapshot versions: 1 0 0 0 0 0 0 1 0 0 0 0 1\n[INFO] JVL snapshot versions: 0 0\n"},
    {"JVL value that is not JSON", "JVLDataFormat {SystemSnapshot: 1}\n",
     [](const collect_config& c) {
         // The case before this one left three bytes at 1, so all zeros also shows that a value
         // which cannot be parsed does not leave the old versions in force.
         const uint8_t zero[18] = {};
         EXPECT_EQ(memcmp(c.jvl_output.v, zero, sizeof zero), 0);
     },
     nullptr, "JVL snapshot versions"},
    {"JVL member that is not a number", "JVLDataFormat {\"SystemSnapshot\": \"2\"}\n",
     [](const collect_config& c) {
         // The text is valid JSON, so v[0] is set as in the first JVL case. The string "2" is not
         // converted to a number, and its version stays 0.
         EXPECT_EQ(c.jvl_output.v[0], 1);
         EXPECT_EQ(c.jvl_output.v[1], 0);
     }},
    {"JMX port absent", "",
     [](const collect_config& c) {
         auto* in = reinterpret_cast<const sockaddr_in*>(&c.port_thread_info.listen_address);
         EXPECT_EQ(in->sin_family, AF_INET);
         // The port is held in network byte order, hence ntohs before the comparison.
         EXPECT_EQ(ntohs(in->sin_port), 23532);
         EXPECT_EQ(in->sin_addr.s_addr, htonl(INADDR_LOOPBACK));
         // The size of a sockaddr_in. The length has to fit the address family, and the Unix
         // socket case below expects 110, the size of a sockaddr_un on Linux.
         EXPECT_EQ(c.port_thread_info.listen_address_length, 16u);
     }},
    {"JMX port cut to 16 bits", "AgentPort 70000\n",
     [](const collect_config& c) {
         auto* in = reinterpret_cast<const sockaddr_in*>(&c.port_thread_info.listen_address);
         // 70000 - 65536 = 4464: the number is cut, not refused.
         EXPECT_EQ(ntohs(in->sin_port), 4464);
     }},
    {"JMX port on the Unix socket", "AgentPort unixdomain\n",
     [](const collect_config& c) {
         auto* un = reinterpret_cast<const sockaddr_un*>(&c.port_thread_info.listen_address);
         EXPECT_EQ(un->sun_family, AF_UNIX);
         EXPECT_STREQ(un->sun_path, "/opt/varnik/port");
         EXPECT_EQ(c.port_thread_info.listen_address_length, 110u);
     }},
};

}  // namespace

TEST(SettingsLoad, KeyRulesTable) {
    for (const Case& tc : kCases) {
        SCOPED_TRACE(tc.name);
        SettingsFile file;
        std::string logged;
        {
            // The echo has to be on before the capture and the load, or the log lines never reach
            // the console. The text is copied to `logged` because the capture ends with this
            // block, ahead of the expectations.
            start_console_echo();
            varnik_test::ConsoleCapture log;
            file.load(tc.lines);
            logged = log.text();
        }
        // The temporary snapshot lives until the end of this full expression, so the reference
        // handed to check stays valid throughout the call.
        tc.check(*qn_config.snapshot());
        if (tc.log) {
            EXPECT_NE(logged.find(tc.log), std::string::npos) << logged;
        }
        if (tc.no_log) {
            EXPECT_EQ(logged.find(tc.no_log), std::string::npos) << logged;
        }
    }
}

TEST(SettingsLoad, OverlongUrlFallsBackToDefault) {
    SettingsFile file;
    file.load("URL https://" + std::string(300, 'a') + "\n");
    // The URL has 308 characters and the limit is 260. A cut copy would pass this length check
    // too; the search for "aaaa" is what tells the default from a truncated text.
    EXPECT_LT(strlen(qn_config->URL), 260u);
    EXPECT_EQ(strstr(qn_config->URL, "aaaa"), nullptr);
}

TEST(SettingsLoad, DataDirectoriesAndDerivedPaths) {
    SettingsFile file;
    // With no further lines the file still names DataDir and DataKeepDir, and both directories are
    // made, as is "launch" next to the data directory.
    file.load("");
    EXPECT_EQ(qn_config->DataDir, file.data_dir());
    EXPECT_TRUE(fs::is_directory(file.data_dir()));
    EXPECT_TRUE(fs::is_directory(file.dir() + "/keep"));
    EXPECT_TRUE(fs::is_directory(file.dir() + "/launch"));
    EXPECT_EQ(g_collection_path.backtrace_file, file.data_dir() + "/.backtrace");
    // The paths are built by appending to DataDir and are compared as text, so the ".." in the
    // bean list path stays unresolved.
    EXPECT_EQ(std::string(qn_config->port_thread_info.jmx_config_file), file.data_dir() + "/.jmxconfig");
    EXPECT_EQ(std::string(qn_config->port_thread_info.jmx_cached_bean_list_file),
              file.data_dir() + "/../jmx_bean_list");
}

TEST(SettingsLoad, DataDirTrailingSlashAndCommandLineWins) {
    SettingsFile file;
    // Written directly instead of through load(), which would put a DataDir without the slash and
    // a DataKeepDir in front.
    std::ofstream(file.path()) << "DataDir " << file.data_dir() << "/\nDataKeep 0\n";
    agent_utils::qn_get_config_info(file.path().c_str(), 1);
    EXPECT_EQ(qn_config->DataDir, file.data_dir());
    EXPECT_FALSE(fs::exists(file.dir() + "/keep"));  // DataKeep 0: not read, not made

    const std::string other = file.dir() + "/cmdline";
    // The file still names its own DataDir. A datadir in the head that differs from
    // "/opt/varnik/data" counts as given on the command line and wins.
    snprintf(qn_config_edit().head.datadir, 260, "%s", other.c_str());
    agent_utils::qn_get_config_info(file.path().c_str(), 1);
    EXPECT_EQ(qn_config->DataDir, other);
}

TEST(SettingsLoad, OwnedTextsAndCollectorIdSurviveAbsentKeys) {
    SettingsFile file;
    file.load("CollectorID 42\nFileMonitor *.log\nInclude java\n");
    // This file has CollectorID without a value and lacks the other two keys, so the three values
    // checked next can only come from the load before.
    file.load("CollectorID\n");
    EXPECT_STREQ(qn_config->CollectorID, "42");
    EXPECT_EQ(qn_config->FileMonitor.value_or(""), "*.log");
    EXPECT_EQ(qn_config->Include.value_or(""), "java");
    file.load("CollectorID 7\n");
    EXPECT_STREQ(qn_config->CollectorID, "7");
}

TEST(SettingsLoad, UnreadableFileSetsOnlyThePresets) {
    SettingsFile file;
    file.load("CollectorID 42\nNIPD no\npdThreadCount 9\nNagiosFreq 3\n");
    agent_utils::qn_get_config_info((file.dir() + "/missing.conf").c_str(), 0);
    // Held in a named snapshot because `c` refers into the record. Without a holder the record
    // could go when the next load publishes another one.
    const qn_config_snapshot held = qn_config.snapshot();
    const collect_config& c = *held;
    EXPECT_EQ(c.DiskSpaceTime, 72);  // not the 0 that would prune everything
    // The readable file had set 3, so 0 shows that the preset was written, while NIPD and
    // pdThreadCount keep what that file gave them.
    EXPECT_EQ(c.NagiosFreq, 0);
    EXPECT_STREQ(c.DataDir, "/opt/varnik/data");
    EXPECT_FALSE(c.NIPD);
    EXPECT_EQ(c.pdThreadCount, 9);

    // A --datadir of the command line also wins over the presets.
    const std::string other = file.dir() + "/cmdline";
    snprintf(qn_config_edit().head.datadir, 260, "%s", other.c_str());
    agent_utils::qn_get_config_info((file.dir() + "/missing.conf").c_str(), 0);
    EXPECT_EQ(qn_config->DataDir, other);
}

// FQDN counts in the load that sets it: the host name is taken with the record
// being built, not the published one. A private host name and /etc/hosts tell
// the two names apart.
TEST(SettingsLoad, FqdnTakesEffectInTheLoadThatSetsIt) {
    SettingsFile file;
    // Publishes a record with FQDN off, so that a loader consulting the published record instead
    // of the new one would keep the short name and end with status 1.
    file.load("FQDN no\n");
    const int status = scratch::run_in_private_mounts([&] {
        const std::string hosts = file.dir() + "/hosts";
        // In a hosts line the first name is the canonical one and the rest are aliases, so looking
        // up "varnik-host" yields the long name.
        std::ofstream(hosts) << "127.0.1.1 varnik-host.example.test varnik-host\n";
        // The UTS namespace must be separate before sethostname runs, or the name of the machine
        // itself would change. The 11 is the length of "varnik-host".
        if (unshare(CLONE_NEWUTS) != 0 || sethostname("varnik-host", 11) != 0 ||
            mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
            return 77;
        file.load("FQDN yes\n");
        if (strcmp(qn_config->hostname, "varnik-host.example.test") != 0) return 1;
        // The opposite direction: the published record now has FQDN on, and a loader that
        // consulted it would keep the long name.
        file.load("FQDN no\n");
        return strcmp(qn_config->hostname, "varnik-host") == 0 ? 0 : 2;
    });
    if (status == 77) GTEST_SKIP() << "needs root for a private host name";
    EXPECT_EQ(status, 0) << "1: FQDN set but the short name kept, 2: FQDN cleared but the long name kept";
}

TEST(SettingsLoad, UnreadableFilePresetsKeepOtherFields) {
    SettingsFile file;
    file.load("CollectorID 42\nNIPD no\npdThreadCount 9\n");
    agent_utils::qn_get_config_info((file.dir() + "/missing.conf").c_str(), 0);
    const qn_config_snapshot held = qn_config.snapshot();
    const collect_config& c = *held;
    // An unreadable file puts the ID back to "0", unlike a readable file with an empty or absent
    // CollectorID, which leaves the old one in place.
    EXPECT_STREQ(c.CollectorID, "0");
    EXPECT_STREQ(c.Tenant, "linuxtest");
    EXPECT_STREQ(c.hostname, "noname");
    EXPECT_FALSE(c.NIPD);
    EXPECT_EQ(c.pdThreadCount, 9);
}

TEST(SettingsLoad, ProxyFileKeepsHashAndUnscramblesPassword) {
    SettingsFile file;
    // "pw" combined with the key "k": 'p'^'k' = 0x1b, 'w'^'k' = 0x1c.
    file.write_proxy("Proxy-Server proxy#1\nProxy-Password =!ecryp!=1b1c\nProxy-Key k\n");
    file.load("");
    // The '#' inside a value belongs to it and does not start a comment.
    EXPECT_STREQ(qn_config->Proxy_Server, "proxy#1");
    EXPECT_STREQ(qn_config->Proxy_Password, "pw");
}

TEST(SettingsLoad, ScrambledPasswordWithoutKeyIsDropped) {
    char password[260] = "=!ecryp!=1b1c";
    // Without a key the marked text cannot be turned back, so the call fails and empties the
    // buffer, and the scrambled form is never used as a password. Text without the marker needs no
    // key and passes unchanged.
    EXPECT_FALSE(qn_unscramble_proxy_password(password, sizeof password, ""));
    EXPECT_STREQ(password, "");
    char plain[260] = "secret";
    EXPECT_TRUE(qn_unscramble_proxy_password(plain, sizeof plain, ""));
    EXPECT_STREQ(plain, "secret");
}

// The disk-type list only grows, so each case loads in a fresh copy of this
// test program, which prints the list.
TEST(SettingsLoadChild, PrintDiskTypes) {
    const char* values = getenv("VARNIK_DISK_TYPES_CASE");
    if (!values) GTEST_SKIP() << "run by DiskTypesOnlyGrow";
    SettingsFile file;
    // The cases are separated by '|', and "-" stands for a load without a DiskTypes key. "=ext4|-"
    // therefore loads "DiskTypes =ext4" first and then a file without the key, both in this
    // process.
    for (std::string rest = values; !rest.empty();) {
        size_t bar = rest.find('|');
        std::string v = rest.substr(0, bar);
        file.load(v == "-" ? "" : "DiskTypes " + v + "\n");
        rest = bar == std::string::npos ? "" : rest.substr(bar + 1);
    }
    printf("types:");
    for (const auto& t : qn_known_disk_types()) printf(" %s", t.c_str());
    printf("\n");
}

static std::string disk_types_after(const char* values) {
    // The path uses this process's pid because /proc/self would name whichever process of the
    // shell command resolves it. The single quotes keep the shell from taking '|' as a pipe.
    const std::string cmd = "VARNIK_DISK_TYPES_CASE='" + std::string(values) +
                            "' /proc/" + std::to_string(getpid()) +
                            "/exe --gtest_filter=SettingsLoadChild.PrintDiskTypes";
    FILE* p = popen(cmd.c_str(), "r");
    std::string line, out;
    char buf[512];
    // The child also prints gtest's own lines, so only the one starting with "types:" is taken. If
    // the child cannot be started or prints no such line, the result is empty and the comparison
    // fails.
    while (p && fgets(buf, sizeof buf, p))
        if (strncmp(buf, "types:", 6) == 0) out = buf + 6;
    if (p) pclose(p);
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

TEST(SettingsLoad, DiskTypesOnlyGrow) {
    // A leading '=' leaves out the built-in ufs, vxfs and zfs; without it the given type is added
    // after them. The '=' counts for its own load only: in the last case the second load appends
    // the built-in types behind ext4.
    EXPECT_EQ(disk_types_after("=zfs"), " zfs");
    EXPECT_EQ(disk_types_after("nfs"), " ufs vxfs zfs nfs");
    EXPECT_EQ(disk_types_after("=ext4|-"), " ext4 ufs vxfs zfs");
}

TEST(SettingsLoad, KeepDirectoryBehindALinkIsLeftAlone) {
    SettingsFile file;
    const std::string target = file.dir() + "/elsewhere";
    fs::create_directory(target);
    chmod(target.c_str(), 0700);
    fs::create_directory_symlink(target, file.dir() + "/keep");
    // An empty settings text is enough, since the loader makes the keep directory even when
    // DataKeep is not given.
    file.load("");
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);  // not made 02775 through the link
}

// A published record is read by other threads: once they may run, an in-place
// edit ends the process instead of writing under a reader; publishing a new
// record still works.
TEST(SettingsRecordDeathTest, InPlaceEditAfterTheThreadsStartEndsTheProcess) {
    // In this style gtest runs the child as a fresh start of the test program, so the freeze
    // happens there and not in this process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The last edit is made only if the update after the freeze was published. If publishing
    // failed, the child would therefore live on and the test would report it.
    EXPECT_DEATH(
        {
            qn_config_edit().DataKeep = 2;
            qn_config_freeze();
            qn_config_update([](collect_config& c) { c.DataKeep = 3; });
            if (qn_config->DataKeep == 3) qn_config_edit().DataKeep = 4;
        },
        "");
    // The edit before the freeze: fine, and the parent was never frozen.
    qn_config_edit().DataKeep = qn_config->DataKeep;
}

namespace {

// ---- The keep directory lies where other users may write ----

struct KeepCase {
    const char* name;
    std::function<void(const std::string& dir)> prepare;  // dir holds the keep directory "keep"
    // Compared with the text that follows "refused: " in the log line.
    const char* refusal;                                   // nullptr: the directory is used
};

// Whoever can write to the directory above could rename the keep directory and put another in its
// place. The sticky bit stops that for users who own neither, so 01777 under root is accepted and
// 0777 is not. An owner can always change the entries, so a foreign owner is refused even with
// mode 0755.
const KeepCase kKeepCases[] = {
    {"made by the agent", [](const std::string&) {}, nullptr},
    {"above it sticky and owned by root", [](const std::string& d) { chmod(d.c_str(), 01777); }, nullptr},
    {"above it writable by everyone", [](const std::string& d) { chmod(d.c_str(), 0777); },
     "the directory above it is writable by other users"},
    {"above it owned by another user",
     [](const std::string& d) {
         chown(d.c_str(), 65534, 65534);
         chmod(d.c_str(), 0755);
     },
     "the directory above it is writable by other users"},
    {"owned by another user",
     [](const std::string& d) {
         mkdir((d + "/keep").c_str(), 0755);
         chown((d + "/keep").c_str(), 65534, 65534);
     },
     "it is owned by another user"},
    {"a link to another directory",
     [](const std::string& d) {
         mkdir((d + "/elsewhere").c_str(), 0755);
         symlink((d + "/elsewhere").c_str(), (d + "/keep").c_str());
     },
     "it or a directory above it is a link or cannot be opened"},
};

TEST(DataKeepDir, AnUnsafePlaceTurnsKeepingOffForTheLoad) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the directories other owners";
    start_console_echo();
    for (const KeepCase& c : kKeepCases) {
        SCOPED_TRACE(c.name);
        SettingsFile file;
        // The place has to be prepared before the load, which checks or makes the keep directory.
        c.prepare(file.dir());
        varnik_test::ConsoleCapture log;
        file.load("DataKeep 3\n");
        const std::string text = log.text();
        if (c.refusal) {
            // Keeping is switched off in the published record itself, so 3 in the file reads as 0
            // afterwards.
            EXPECT_EQ(qn_config->DataKeep, 0);
            EXPECT_NE(text.find("[ ERR] Data keep directory " + file.dir() + "/keep refused: " + c.refusal), std::string::npos)
                << text;
            EXPECT_FALSE(fs::exists(file.dir() + "/elsewhere/varnik")) << "nothing is made through a link";
        } else {
            EXPECT_EQ(qn_config->DataKeep, 3);
            struct stat st{};
            // lstat looks at the entry itself, so a link in its place would not pass with the mode
            // of its target.
            ASSERT_EQ(lstat((file.dir() + "/keep").c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 02775u);
        }
        chmod(file.dir().c_str(), 0700);
    }
}

TEST(DataKeepDir, NoDirectoryOnTheWayIsALink) {
    SettingsFile file;
    fs::create_directories(file.dir() + "/real/keep");
    symlink((file.dir() + "/real").c_str(), (file.dir() + "/link").c_str());
    const char* why = nullptr;
    // The link is in the middle of the path and not its last part, so refusing links only at the
    // end would miss it.
    EXPECT_EQ(qn_open_data_keep_dir((file.dir() + "/link/keep").c_str(), false, &why), -1);
    ASSERT_NE(why, nullptr);
    EXPECT_STREQ(why, "it or a directory above it is a link or cannot be opened");
    EXPECT_EQ(qn_open_data_keep_dir((file.dir() + "/link/new").c_str(), true, &why), -1);
    EXPECT_FALSE(fs::exists(file.dir() + "/real/new"));
    // The same directory by its real path opens, which ties the refusals above to the link. The
    // caller owns the descriptor and closes it.
    const int fd = qn_open_data_keep_dir((file.dir() + "/real/keep").c_str(), false, &why);
    EXPECT_GE(fd, 0);
    close(fd);
}

}  // namespace

namespace {

// ---- Published records live as long as their holders ----

// Puts the record of before the test back, however the test ends.
class RecordRestorer {
public:
    // Publishes a copy, because the saved record is const and may have other holders, while
    // publishing takes sole ownership of a new one.
    ~RecordRestorer() { qn_config_publish(std::make_unique<collect_config>(*saved_)); }

private:
    // Taken when the object is constructed, so a test must declare its restorer before it
    // publishes anything.
    const qn_config_snapshot saved_ = qn_config.snapshot();
};

// A record whose fields all tell the same generation, texts on the heap included.
std::string owned_text_of(int generation) { return std::string(40 + generation % 64, 'x') + std::to_string(generation); }

void publish_generation(int generation) {
    qn_config_update([generation](collect_config& c) {
        c.DataKeep = generation;
        c.CollectPeriod = static_cast<uint32_t>(generation);
        snprintf(c.hostname, sizeof c.hostname, "host-%d", generation);
        // At least 41 characters, for example 41 times x and then "1" for generation 1. That is
        // too long for the usual in-object string buffer, so the text sits on the heap and its
        // lifetime is tested too.
        c.Include = owned_text_of(generation);
        // Present in odd generations and absent in even ones, so consecutive updates switch
        // between the two states.
        c.Exclude = generation % 2 ? std::optional<std::string>("victim") : std::nullopt;
    });
}

// Every tenth generation comes from the loader, reading a settings file.
bool loaded_generation(int generation) { return generation % 10 == 5; }

std::string settings_of(int generation) {
    return "DataKeep " + std::to_string(generation) + "\nInclude " + owned_text_of(generation) + "\n";
}

// Empty when the snapshot is one whole record of its generation.
std::string record_fault(const collect_config& c) {
    // DataKeep names the generation and the other fields are checked against it: DataKeep 7 beside
    // CollectPeriod 6 is reported as "period 6". Loaded generations (5, 15, 25 and so on) have no
    // CollectPeriod in their file and must show the default of 20000, a number no generation
    // reaches; their host name and Exclude are not compared.
    const int g = c.DataKeep;
    if (c.Include != owned_text_of(g)) return "include " + c.Include.value_or("(none)");
    if (loaded_generation(g)) return c.CollectPeriod == 20000 ? "" : "loaded period " + std::to_string(c.CollectPeriod);
    if (c.CollectPeriod != static_cast<uint32_t>(g)) return "period " + std::to_string(c.CollectPeriod);
    if (std::string(c.hostname) != "host-" + std::to_string(g)) return std::string("host ") + c.hostname;
    if (c.Exclude.has_value() != (g % 2 == 1)) return "exclude";
    return "";
}

TEST(SettingsSnapshot, AHeldRecordOutlivesItsReplacementAndGoesWithItsLastHolder) {
    RecordRestorer restore;
    publish_generation(1);
    qn_config_snapshot held = qn_config.snapshot();
    // A weak pointer sees whether the record still exists without keeping it alive.
    const std::weak_ptr<const collect_config> watch = held;
    for (int g = 2; g <= 5; ++g) publish_generation(g);
    EXPECT_EQ(qn_config->DataKeep, 5);
    ASSERT_FALSE(watch.expired());
    EXPECT_EQ(held->DataKeep, 1);
    EXPECT_EQ(record_fault(*held), "");
    // A second holder keeps it too; the record goes with the last one.
    qn_config_snapshot second = held;
    held.reset();
    EXPECT_FALSE(watch.expired());
    second.reset();
    EXPECT_TRUE(watch.expired());
}

// The main thread replaces the record as fast as it can, now and then by
// loading a settings file, while readers take snapshots, check that each is
// one whole record, keep a few of them across later swaps and check them
// again. Under ThreadSanitizer this is the meeting point of the loader and
// every reading thread.
TEST(SettingsSnapshot, ReadersSeeWholeRecordsWhileTheLoaderSwapsThem) {
    RecordRestorer restore;
    // Must be constructed before the readers start, as its constructor edits the published record
    // in place.
    SettingsFile file;
    constexpr int kReaders = 4;
    constexpr int kGenerations = 4000;
    constexpr size_t kKept = 8;
    publish_generation(0);
    std::atomic<int> started{0};
    // Each reader writes only its own element, and the main thread reads them after the joins, so
    // no lock is needed.
    std::vector<std::string> faults(kReaders);
    std::vector<int> reads(kReaders, 0);
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back([&, r] {
            started.fetch_add(1);
            std::vector<qn_config_snapshot> kept;
            int last = -1;
            // A reader stops at its first fault or once it sees the last generation. That one
            // stays published until the readers are joined, so even a slow reader gets to it.
            while (faults[r].empty()) {
                qn_config_snapshot now = qn_config.snapshot();
                const int g = now->DataKeep;
                // Repeats and gaps are fine, since a reader may be faster or slower than the
                // writer, but a smaller number would mean that an older record came back.
                if (g < last) faults[r] = "generation went back from " + std::to_string(last);
                last = g;
                const std::string fault = record_fault(*now);
                if (!fault.empty()) faults[r] = "generation " + std::to_string(g) + ": " + fault;
                agent_utils::qn_check_exclude("victim");  // a real reader of the owned texts
                for (const auto& old : kept)
                    if (const std::string f = record_fault(*old); !f.empty()) faults[r] = "kept record: " + f;
                // Keeps the eight latest snapshots, so records stay in use after their replacement
                // and are checked again on each round.
                if (kept.size() == kKept) kept.erase(kept.begin());
                kept.push_back(std::move(now));
                ++reads[r];
                if (g == kGenerations) break;
            }
        });
    }
    while (started.load() < kReaders) std::this_thread::yield();
    std::vector<std::weak_ptr<const collect_config>> replaced;
    for (int g = 1; g <= kGenerations; ++g) {
        // Notes the record about to be replaced, generation g - 1. The temporary snapshot is gone
        // after this statement, so the list itself keeps nothing alive, and the final generation
        // is not in it.
        replaced.push_back(qn_config.snapshot());
        if (loaded_generation(g))
            file.load(settings_of(g));
        else
            publish_generation(g);
    }
    // Joining also ends the readers' lists of kept snapshots, which the count of surviving records
    // below depends on.
    for (auto& t : readers) t.join();
    for (int r = 0; r < kReaders; ++r) {
        EXPECT_EQ(faults[r], "") << "reader " << r;
        EXPECT_GT(reads[r], 0) << "reader " << r;
    }
    // Once the readers let go, no replaced record is left behind.
    size_t alive = 0;
    for (const auto& w : replaced) alive += w.expired() ? 0 : 1;
    EXPECT_EQ(alive, 0u);
}

}  // namespace
