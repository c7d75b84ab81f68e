// The system file: member by member and in order on a captured tree, the
// distribution sources and their line rules, the file-system type table, the
// interface objects, and one live file checked against /proc and uname.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "collection/qn_os.h"
#include "collection/qn_snapshot_collector.h"
#include "daemon/qn_collector.h"
#include "daemon/qn_config.h"
#include "foundation/json.h"
#include "foundation/qn_json.h"
#include "foundation/scratch.h"
#include "platform/plat_file.h"

namespace {

const std::string kFixture = VARNIK_SOURCE_DIR "/tests/fixtures/sysfile";

using Json = std::unique_ptr<JsonNode, JsonNodeDeleter>;

class RootGuard {
public:
    explicit RootGuard(const std::string& root) { plat::set_root(root.c_str()); }
    ~RootGuard() { plat::set_root("/"); }
};

// What a writer function leaves in a file, parsed.
Json written(const std::function<void(_jsonOutFile*)>& write) {
    scratch::TempDir dir;
    const std::string path = dir / "out.json";
    {
        JsonOutfile out(qn_openJsonOutfile(path.c_str()));
        write(out.get());
    }
    std::ifstream in(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    Json tree(qn_json_decode(text.c_str()));
    EXPECT_TRUE(tree) << "not JSON: " << text;
    return tree;
}

std::string text_of(JsonNode* n) { return n && n->tag == JSON_STRING ? n->string_ : "<not a text>"; }
std::string member(JsonNode* object, const char* key) { return text_of(qn_json_find_member(object, key)); }

std::vector<std::string> keys(JsonNode* object) {
    std::vector<std::string> out;
    for (JsonNode* n = qn_json_first_child(object); n; n = n->next) out.emplace_back(n->key ? n->key : "");
    return out;
}

std::vector<std::string> texts(JsonNode* array) {
    std::vector<std::string> out;
    for (JsonNode* n = qn_json_first_child(array); n; n = n->next) out.push_back(text_of(n));
    return out;
}

uint64_t total_mb(const char* mount) {
    struct statvfs sv;
    return statvfs(mount, &sv) == 0 ? (static_cast<uint64_t>(sv.f_blocks) * sv.f_frsize) >> 20 : 0;
}

Json system_file() { return written([](_jsonOutFile* out) { EXPECT_EQ(qn_os_createSystemFileToUpload(out), 1); }); }

TEST(SystemFile, EveryMemberInOrderOnACapturedTree) {
    qn_gen_disk_string2struct("ext4 ufs zfs");
    qn_config_update([](collect_config& c) {
        snprintf(c.CollectorID, sizeof c.CollectorID, "%s", "4711");
        snprintf(c.Tenant, sizeof c.Tenant, "%s", "acme");
        snprintf(c.hostname, sizeof c.hostname, "%s", "host \"one\"");
    });
    RootGuard root(kFixture);
    Json file = system_file();
    ASSERT_TRUE(file);
    JsonNode* f = file.get();
    const std::vector<std::string> order = {
        "time",     "CollectorVersion", "CollectorBuild", "OS",        "OSType",   "Uptime",    "Arch",
        "Version",  "distro",           "description",    "PackageName", "CollectorId", "Hostname", "Username",
        "Tenant",   "Processor",        "Memory",         "SwapAndPhysicalTotal", "Disk", "NetworkDevice"};
    EXPECT_EQ(keys(f), order);

    JsonNode* time = qn_json_find_member(f, "time");
    EXPECT_EQ(keys(time), (std::vector<std::string>{"TimeTag", "TimeZone"}));
    EXPECT_TRUE(scratch::full_match(member(time, "TimeTag"),
                                    "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}:[0-9]{3}Z"));
    EXPECT_EQ(member(time, "TimeZone"), "GMT+0000");

    utsname u{};
    ASSERT_EQ(uname(&u), 0);
    const std::string version = std::string("Solaris ") + u.release;
    const std::pair<const char*, std::string> fixed[] = {
        {"CollectorVersion", "182"},
        {"CollectorBuild", "98a03621"},
        {"OS", "Solaris"},
        {"OSType", "Solaris"},
        {"Arch", u.machine},
        {"Version", version},
        {"distro", "Fixture Linux 1.0 (golden)"},
        {"description", std::string(u.sysname) + " " + u.nodename + " " + u.release + " " + u.version + " " + u.machine},
        {"PackageName", "varnikd"},
        {"CollectorId", "4711"},
        {"Hostname", "host \"one\""},
        {"Username", "root"},
        {"Tenant", "acme"},
    };
    for (const auto& [key, value] : fixed) EXPECT_EQ(member(f, key), value) << key;

    // Processors: the host's online count; brand and vendor of each from the tree
    // (both, brand alone, neither, vendor alone).
    const std::vector<std::string> models = {"Fixture CPU @ 2.10GHz: GenuineFixture", "Fixture CPU @ 2.10GHz: ", "",
                                             "GenuineFixture"};
    JsonNode* cpus = qn_json_find_member(f, "Processor");
    int i = 0;
    for (JsonNode* p = qn_json_first_child(cpus); p; p = p->next, ++i) {
        EXPECT_EQ(keys(p), (std::vector<std::string>{"name", "speed", "model"}));
        EXPECT_EQ(member(p, "name"), "Processor" + std::to_string(i));
        EXPECT_EQ(member(p, "speed"), "2100");
        EXPECT_EQ(member(p, "model"), static_cast<size_t>(i) < models.size() ? models[static_cast<size_t>(i)] : "") << i;
    }
    EXPECT_EQ(i, sysconf(_SC_NPROCESSORS_ONLN));

    const uint64_t memory = (static_cast<uint64_t>(sysconf(_SC_PHYS_PAGES)) * sysconf(_SC_PAGESIZE)) >> 20;
    EXPECT_EQ(member(f, "Memory"), std::to_string(memory));
    EXPECT_EQ(member(f, "SwapAndPhysicalTotal"), std::to_string(memory + 2048));

    // One object per mount point (the second "/" is left out), types mapped.
    JsonNode* disks = qn_json_find_member(f, "Disk");
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"/", "LinuxExt2"}, {"/tmp", "Other"}, {"/no-such-mount", "BerkeleyFFS"}};
    size_t d = 0;
    for (JsonNode* o = qn_json_first_child(disks); o; o = o->next, ++d) {
        ASSERT_LT(d, expected.size());
        EXPECT_EQ(keys(o), (std::vector<std::string>{"name", "storagetype", "fstype", "units", "value"}));
        EXPECT_EQ(member(o, "name"), expected[d].first);
        EXPECT_EQ(member(o, "storagetype"), "FixedDisk");
        EXPECT_EQ(member(o, "fstype"), expected[d].second);
        EXPECT_EQ(member(o, "units"), "1048576");
        EXPECT_EQ(member(o, "value"), std::to_string(total_mb(expected[d].first.c_str())));
    }
    EXPECT_EQ(d, expected.size());
}

TEST(SystemFile, NullWriterWritesNothing) { EXPECT_EQ(qn_os_createSystemFileToUpload(nullptr), 0); }

TEST(SystemFile, FileSystemTypeTable) {
    const std::pair<const char*, const char*> table[] = {
        {"ffs", "BerkeleyFFS"}, {"ufs", "BerkeleyFFS"}, {"sysv", "Sys5FS"}, {"pc", "FAT"}, {"msdos", "FAT"},
        {"hfs", "HFS"}, {"mfs", "MFS"}, {"ntfs", "NTFS"}, {"cd9660", "iso9660"}, {"cdfs", "iso9660"},
        {"iso9660", "iso9660"}, {"hsfs", "RockRidge"}, {"nfs4", "NFS"}, {"cifs", "NFS"}, {"mvfs", "NFS"},
        {"ncpfs", "NetWare"}, {"afs", "AFS"}, {"ext2fs", "LinuxExt2"}, {"ext4", "LinuxExt2"}, {"vfat", "FAT32"},
        {"fat32", "FAT32"}, {"zfs", "Other"}, {"lofs", "Other"}, {"btrfs", "Other"}, {"tmpfs", "Other"},
        {"", "Unknown"}, {nullptr, "Unknown"}, {"EXT4", "Unknown"}, {"ext", "Unknown"}, {"overlay", "Unknown"},
    };
    for (const auto& [type, name] : table) EXPECT_STREQ(qn_os_fstype_name(type), name) << (type ? type : "(null)");
}

// ---- The distribution line.

struct DistroCase {
    const char* label;
    const char* os_release;   // null: no such file
    const char* redhat;
    const char* lsb;
    const char* expected;
};

TEST(SystemFile, DistributionSourcesAndTheirLineRules) {
    const DistroCase cases[] = {
        {"quoted PRETTY_NAME", "NAME=x\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n", nullptr, nullptr,
         "Debian GNU/Linux 12 (bookworm)"},
        {"no source: the default", nullptr, nullptr, nullptr, "Solaris 5.11"},
        {"empty PRETTY_NAME falls through", "PRETTY_NAME=\"\"\n", "Red Hat Enterprise Linux release 9.3 (Plow)\n",
         nullptr, "Red Hat Enterprise Linux release 9.3 (Plow)"},
        {"unclosed quote keeps it", "PRETTY_NAME=\"Open Linux\n", nullptr, nullptr, "\"Open Linux"},
        {"blanks cut, no quotes", "PRETTY_NAME= \t Plain Name \t\r\n", nullptr, nullptr, "Plain Name"},
        {"separator is a blank without '='", "PRETTY_NAME Spaced Name\n", nullptr, nullptr, "Spaced Name"},
        {"tag without a value position", "PRETTY_NAME\n", nullptr, "DISTRIB_DESCRIPTION=\"Ubuntu 22.04.3 LTS\"\n",
         "Ubuntu 22.04.3 LTS"},
        {"only the first tagged line", "PRETTY_NAME=\"\"\nPRETTY_NAME=\"Second\"\n", nullptr, nullptr,
         "Solaris 5.11"},
        {"redhat first line, blanks cut", nullptr, "  CentOS Stream release 9 \n second\n", nullptr,
         "CentOS Stream release 9"},
        {"blank redhat line still wins", nullptr, " \t\n", "DISTRIB_DESCRIPTION=Ubuntu\n", ""},
        {"empty redhat file is no line", nullptr, "", "DISTRIB_DESCRIPTION=Ubuntu\n", "Ubuntu"},
        {"os-release before the others", "PRETTY_NAME='single'\n", "Red Hat\n", "DISTRIB_DESCRIPTION=U\n",
         "'single'"},
    };
    for (const DistroCase& c : cases) {
        SCOPED_TRACE(c.label);
        scratch::TempDir dir;
        std::filesystem::create_directories(dir / "etc");
        const std::pair<const char*, const char*> files[] = {
            {"etc/os-release", c.os_release}, {"etc/redhat-release", c.redhat}, {"etc/lsb-release", c.lsb}};
        for (const auto& [name, text] : files)
            if (text) std::ofstream(dir / name, std::ios::binary) << text;
        RootGuard root(dir.path());
        Json out = written([](_jsonOutFile* w) {
            qn_jsonObjectOpen(w);
            qn_send_distro(w, "Solaris 5.11");
            qn_jsonObjectClose(w);
        });
        ASSERT_TRUE(out);
        EXPECT_EQ(keys(out.get()), std::vector<std::string>{"distro"});
        EXPECT_EQ(member(out.get(), "distro"), c.expected);
    }
}

// ---- Interfaces.

template <class Addr>
void put_slot(agent_utils::ifList& e, const Addr& a) {
    memcpy(e.addresses[e.address_count++], &a, sizeof a);
}

TEST(SystemFile, InterfaceObjectListsIPv4BeforeIPv6) {
    agent_utils::ifList e{};
    snprintf(e.name, sizeof e.name, "%s", "net0");
    snprintf(e.physical_address, sizeof e.physical_address, "%s", "02:00:00:00:00:07");
    snprintf(e.oper_status, sizeof e.oper_status, "%s", "down");
    e.speed = 10000;
    e.type = 6;
    e.up = 0;
    e.connector_present = 0;
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "2001:db8::7", &v6.sin6_addr);
    put_slot(e, v6);
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    inet_pton(AF_INET, "192.0.2.7", &v4.sin_addr);
    put_slot(e, v4);
    sockaddr_in6 alt = v6;  // the IPv6 family number of the platform the file describes
    alt.sin6_family = 26;
    inet_pton(AF_INET6, "fe80::7", &alt.sin6_addr);
    put_slot(e, alt);

    Json out = written([&](_jsonOutFile* w) { qn_output_interface_for_system_file(w, e); });
    ASSERT_TRUE(out);
    JsonNode* o = out.get();
    EXPECT_EQ(keys(o), (std::vector<std::string>{"name", "friendly_name", "description", "RxSpeed", "TxSpeed",
                                                 "physical_address", "oper_status", "admin_status",
                                                 "connector_present", "type", "IpAddress", "up"}));
    for (const char* k : {"name", "friendly_name", "description"}) EXPECT_EQ(member(o, k), "net0");
    EXPECT_EQ(member(o, "RxSpeed"), "10000000000");
    EXPECT_EQ(member(o, "TxSpeed"), "10000000000");
    EXPECT_EQ(member(o, "physical_address"), "02:00:00:00:00:07");
    EXPECT_EQ(member(o, "oper_status"), "down");
    EXPECT_EQ(member(o, "admin_status"), "down");
    EXPECT_EQ(member(o, "connector_present"), "0");
    EXPECT_EQ(member(o, "type"), "6");
    EXPECT_EQ(texts(qn_json_find_member(o, "IpAddress")),
              (std::vector<std::string>{"192.0.2.7", "2001:db8::7", "fe80::7"}));
    EXPECT_EQ(member(o, "up"), "0");
}

// ---- The live host.

std::string read_text(const char* path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(SystemFile, LiveFileAgreesWithProcAndUname) {
    Json file = system_file();
    ASSERT_TRUE(file);
    utsname u{};
    ASSERT_EQ(uname(&u), 0);
    EXPECT_EQ(member(file.get(), "description"),
              std::string(u.sysname) + " " + u.nodename + " " + u.release + " " + u.version + " " + u.machine);
    const std::string cpuinfo = read_text("/proc/cpuinfo");
    int processors = 0;
    for (size_t at = 0; (at = cpuinfo.find("processor\t", at)) != std::string::npos; ++at) ++processors;
    int listed = 0;
    for (JsonNode* p = qn_json_first_child(qn_json_find_member(file.get(), "Processor")); p; p = p->next) ++listed;
    EXPECT_EQ(listed, processors);
    const double uptime = std::stod(read_text("/proc/uptime"));
    EXPECT_NEAR(std::stod(member(file.get(), "Uptime")), uptime, 5.0);
    const std::string meminfo = read_text("/proc/meminfo");
    const uint64_t mem_kb = std::stoull(meminfo.substr(meminfo.find("MemTotal:") + 9));
    EXPECT_EQ(member(file.get(), "Memory"), std::to_string(mem_kb >> 10));
    // The loopback interface: its fixed speed, no hardware address, its type.
    bool loopback = false;
    for (JsonNode* n = qn_json_first_child(qn_json_find_member(file.get(), "NetworkDevice")); n; n = n->next) {
        if (member(n, "name") != "lo") continue;
        loopback = true;
        EXPECT_EQ(member(n, "RxSpeed"), "127000000");
        EXPECT_EQ(member(n, "physical_address"), "");
        EXPECT_EQ(member(n, "type"), "24");
        EXPECT_EQ(texts(qn_json_find_member(n, "IpAddress")).front(), "127.0.0.1");
    }
    EXPECT_TRUE(loopback);
}

}  // namespace
