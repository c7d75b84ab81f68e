// The collection cycle end to end: the whole agent in the sandbox, collecting
// every 20 s and uploading its data directories to the local collector, with
// the interception-library stand-in writing a process and a socket for a real
// process of the sandbox. What the collector receives is checked as the
// platform reads it: names, members in order, rows, the intercepted process.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/time.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "foundation/json.h"
#include "local_collector.h"
#include "recwriter.h"
#include "support/agent_with_collector.h"
#include "support/sandbox_harness.h"
#include "support/sandbox_namespaces.h"

using namespace varnik_test;
using namespace local_collector;
using namespace std::chrono_literals;

namespace {

const std::string kDataDir = "/opt/varnik/data";
constexpr double kCollectPeriod = 20;
// How late after its multiple of 20 s a collect tick may name its directory.
constexpr double kNameLateness = 5.0;  // room for a loaded sanitizer run
constexpr size_t kRecordHeader = 48;  // a record's payload follows its header
constexpr uint32_t kPeerPort = 8080;
const std::string kPeerIP = "192.0.2.1";

// The served settings collect every 20 s with a NIPD tick every second. The
// process the test makes is younger than 80 s, so it is reported only without
// aggregation.
std::string settings_text(const std::string& extra) {
    return "Tenant 1.2\nCollectorKey K3y0fT3stAg3nt5\nURLfront 127.0.0.1:8443\n"
           "URL https://127.0.0.1:8443/data/upload/\nRequireWebCert false\nThrottleTime 0\nDataKeep 0\n"
           "CollectPeriod 20\nNIPDPeriod 1\nQNPAggregation None\n" +
           extra;
}

std::string recwriter_binary() { return std::string(VARNIK_BINARY_DIR) + "/tools/recwriter/recwriter"; }

double wall_now() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6;
}

// Unix seconds of an entry name "varnik-YYYY-MM-DD-Hhh-Mmm-Sss-USuuuuuu" and its
// ending, which is returned in *ending.
std::optional<double> entry_time(const std::string& name, std::string* ending) {
    tm t{};
    unsigned usec = 0;
    int used = 0;
    if (sscanf(name.c_str(), "varnik-%4d-%2d-%2d-H%2d-M%2d-S%2d-US%6u%n", &t.tm_year, &t.tm_mon, &t.tm_mday,
               &t.tm_hour, &t.tm_min, &t.tm_sec, &usec, &used) != 7 ||
        used != 38)
        return std::nullopt;
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    *ending = name.substr(static_cast<size_t>(used));
    return static_cast<double>(timegm(&t)) + usec / 1e6;
}

bool is_data_directory_upload(const RecordedRequest& r, const std::string& ending) {
    std::string found;
    return r.endpoint == Endpoint::Upload && entry_time(r.field("filename").value_or(""), &found) && found == ending;
}

double upload_time(const RecordedRequest& r) {
    std::string ending;
    return entry_time(r.field("filename").value_or(""), &ending).value_or(0);
}

JsonTree parse(const std::string& text) { return JsonTree(qn_json_decode(text.c_str())); }

std::vector<const JsonNode*> children(const JsonNode* node) {
    std::vector<const JsonNode*> out;
    for (const JsonNode* n = node ? qn_json_first_child(node) : nullptr; n; n = n->next) out.push_back(n);
    return out;
}

std::vector<std::string> member_names(const JsonNode* object) {
    std::vector<std::string> names;
    for (const JsonNode* n : children(object)) names.push_back(n->key ? n->key : "");
    return names;
}

const JsonNode* member(const JsonNode* object, const char* name) {
    return object ? qn_json_find_member(const_cast<JsonNode*>(object), name) : nullptr;
}

std::string text_of(const JsonNode* node) { return node && node->tag == JSON_STRING ? node->string_ : "<not a text>"; }

double number_of(const JsonNode* node) { return node && node->tag == JSON_NUMBER ? node->number_ : -1; }

size_t numbers_in(const JsonNode* node) {
    size_t n = node && node->tag == JSON_NUMBER ? 1 : 0;
    for (const JsonNode* c : children(node)) n += numbers_in(c);
    return n;
}

using Names = std::vector<std::string>;
const Names kTopMembers = {"SystemInfo", "SystemSnapshot", "ProcessSnapshots"};
const Names kSystemInfoMembers = {"CollectorID", "OS",       "OSType",  "HostName", "LastRxStatus",
                                  "time",        "timezone", "Version", "Build"};
const Names kSystemSnapshotMembers = {
    "Name",      "CollectionDurationInUs", "Memory",      "SwapAndPhysicalUsed", "Flags",      "KernelTime",
    "UserTime",  "IdleTime",               "Uptime",      "ProcessorQDepth",     "Processor",  "LoadAverage",
    "ProcessCount", "ThreadCount",         "ReadBytes",   "WriteBytes",          "PageFaults", "ContextSwitches",
    "Disk",      "DiskIO",                 "NetworkDevice"};
const Names kProcessMembers = {
    "LibVer",     "PID",         "PPID",        "Name",        "CommandLine",    "CreateTime", "ExitTime",
    "UserTime",   "KernelTime",  "Status",      "SockRead",    "SockWrite",      "SockSends",  "SockRecv",
    "Transactions", "Uname",     "WorkingSet",  "PrivateMemory", "PageFaultCount", "FileRead", "FileWrite",
    "Arch",       "Transaction", "File",        "Registry",    "FileMonitor",    "RegMonitor", "Thread",
    "LogMsgs",    "LogInfo",     "LogWarning",  "LogCritical"};
const Names kTransactionMembers = {"SD",        "Status",        "Type",          "Socket",        "TransAcceptTime",
                                   "TransCloseTime", "SockIP",   "SockPort",      "PeerIP",        "PeerPort",
                                   "TransRead", "TransSent",     "ThreadId",      "TotalResponseTime",
                                   "NumResponses", "TotalTransactionTime", "TotalTransactions", "SockFlags"};

// The fields of every upload form, after the entry's files and its name.
Names with_form_fields(Names parts) {
    for (const char* field : {"os", "Tenant", "tenant_id", "collector_key", "collector_id", "version", "host_name",
                              "collector_time", "pending", "hostname", "submit"})
        parts.push_back(field);
    return parts;
}

// Positions in a JVL process row (35 values) and transaction row.
constexpr size_t kProcessRowSize = 35, kRowTransactions = 9, kRowPID = 17, kRowStatus = 27, kRowLibVer = 30;
constexpr size_t kTransPeerIP = 2, kTransPeerPort = 3, kTransSent = 6, kTransRead = 7;
constexpr size_t kSystemRowSizeVersion1 = 26, kSystemRowMemory = 4;

// An open client socket the library filled: 100 bytes read, 50 sent.
constexpr const char* kInterceptedFile = "/etc/hostname";

// A file slot of the sleeper's FNAMES record: its name and its flag word.
struct FileSlot {
    const char* name;
    uint64_t flags;
};
constexpr uint64_t kOpenedForReading = 1ull << 63, kSlotRead = 1ull << 47, kSlotWritten = 1ull << 46;
const std::vector<FileSlot> kHostnameRead = {{kInterceptedFile, kOpenedForReading | kSlotRead}};

recwriter::SocketSlot client_slot(uint32_t tid) {
    recwriter::SocketSlot s;
    s.fd = 9;
    s.flags = recwriter::S_TCP | recwriter::S_OPEN | recwriter::S_CLIENT | recwriter::S_CONNECT;
    s.rd = 100;
    s.wr = 50;
    s.tid = tid;
    s.local = {2, 41000, {10, 0, 0, 5}, ""};
    s.remote = {2, static_cast<uint16_t>(kPeerPort), {192, 0, 2, 1}, ""};
    s.open_s = static_cast<uint64_t>(time(nullptr));
    return s;
}

class DataDirectoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!Sandbox::is_root()) GTEST_SKIP() << "needs root for the network namespace";
    }

    // The agent in the sandbox with these settings added to the served ones, in its loop.
    void start(const std::string& extra) {
        run = std::make_unique<AgentWithCollector>(settings_text(""), "CollectorID 4711\n" + settings_text(extra));
        ASSERT_GT(run->inner, 0);
        ASSERT_TRUE(run->start_collector());
        // No polled commands: these directories carry no polled_data part.
        run->collector->set_default(Endpoint::PolledDataSync, json_answer("{\"commands\": []}\n"));
        run->start_agent();
        ASSERT_TRUE(run->agent->wait_for_output("Starting varnikd loop", 20s)) << run->agent->out();
    }

    // The sleeper as an intercepted process: its PROC and THREAD records by the
    // stand-in program beside the agent, then a SOCKETS record of the same key
    // whose first slot holds an open client socket, and a FNAMES record with
    // these file slots. The program lays only free slots, which a harvest gives
    // back at once, so those records are written here from a thread in the
    // sandbox's IPC namespace. Returns when it was done.
    double intercept_sleeper(const std::vector<FileSlot>& files) {
        keep_clear_of_a_tick();
        const std::string pid = std::to_string(run->inner);
        RunResult proc = run_program_beside(run->inner, {recwriter_binary(), "proc", pid, "sleep"});
        EXPECT_EQ(proc.status, 0) << proc.out << proc.err;
        const size_t at = proc.out.find("\"start\":");
        EXPECT_NE(at, std::string::npos) << proc.out;
        if (at == std::string::npos) return 0;
        const uint64_t start = strtoull(proc.out.c_str() + at + 8, nullptr, 10);
        bool placed = false;
        EXPECT_TRUE(in_namespace_of(run->inner, CLONE_NEWIPC, [&] {
            recwriter::Segment x;
            if (!recwriter::open_segment('X', recwriter::X_SIZE, false, &x)) return;
            std::vector<uint8_t> payload = recwriter::sockets_payload();
            recwriter::write_socket_slot(payload.data(), 0, client_slot(static_cast<uint32_t>(run->inner)));
            const size_t off = recwriter::allocate(x, recwriter::T_SOCKETS, payload,
                                                   static_cast<uint32_t>(run->inner), 1, start);
            placed = off != 0 && recwriter::read_socket_slot(x.base + off + kRecordHeader, 0).rd == 100;
            constexpr size_t kNameSize = 40, kSlots = 0x18, kSlotSize = kNameSize + 16;
            std::vector<uint8_t> names = recwriter::fnames_payload(4, kNameSize);
            for (size_t i = 0; i < files.size(); ++i) {
                uint8_t* slot = &names[kSlots + i * kSlotSize];
                recwriter::wr64(slot, (7ull + i) << 32);
                recwriter::wr64(slot + 8, files[i].flags);
                memcpy(slot + 16, files[i].name, strlen(files[i].name));
            }
            placed = placed && recwriter::allocate(x, recwriter::T_FNAMES, names, static_cast<uint32_t>(run->inner), 1,
                                                   start) != 0;
            recwriter::detach(&x);
        }));
        EXPECT_TRUE(placed);
        return wall_now();
    }

    // Placing the records takes milliseconds; a collect tick in their middle
    // would see only some of them, so they are placed well between two ticks.
    static void keep_clear_of_a_tick() {
        wait_until(
            [] {
                const double into = std::fmod(wall_now(), kCollectPeriod);
                return into > kNameLateness && into < kCollectPeriod - kNameLateness;
            },
            std::chrono::milliseconds(static_cast<int>(3 * kNameLateness * 1000)));
    }

    // The first data-directory upload with that ending named after `after`.
    std::optional<RecordedRequest> wait_data_directory(const std::string& ending, double after) {
        std::optional<RecordedRequest> found;
        wait_until(
            [&] {
                for (const auto& r : run->collector->requests())
                    if (is_data_directory_upload(r, ending) && upload_time(r) > after) {
                        found = r;
                        return true;
                    }
                return false;
            },
            std::chrono::milliseconds(static_cast<int>((kCollectPeriod + 10) * 1000)));
        return found;
    }

    // Every data directory so far is named for a multiple of the collect period.
    void expect_names_on_period_multiples(const std::string& ending) {
        size_t seen = 0;
        for (const auto& r : run->collector->requests()) {
            if (!is_data_directory_upload(r, ending)) continue;
            ++seen;
            const double t = upload_time(r);
            EXPECT_LT(t - std::floor(t / kCollectPeriod) * kCollectPeriod, kNameLateness) << *r.field("filename");
        }
        EXPECT_GE(seen, 1u);
    }

    // Starts the agent, makes the sleeper intercepted and returns the first data
    // directory that must show it; every directory is named for a period multiple.
    std::optional<RecordedRequest> data_directory_with_sleeper(const std::string& extra, const std::string& ending,
                                                               const std::vector<FileSlot>& files = kHostnameRead) {
        start(extra);
        if (HasFatalFailure()) return std::nullopt;
        const auto upload = wait_data_directory(ending, intercept_sleeper(files));
        EXPECT_TRUE(upload) << run->agent->out();
        expect_names_on_period_multiples(ending);
        return upload;
    }

    int stop_with_sigterm() {
        const pid_t pid = run->agent_pid();
        EXPECT_GT(pid, 0);
        if (pid <= 0 || kill(pid, SIGTERM) != 0) return -1;
        return run->agent->wait_exit(15s);
    }

    // Hidden entries of DataDir named as a data directory in progress, as left on the host.
    std::vector<std::string> hidden_data_dirs() const {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(run->sandbox.upper_path(kDataDir), ec)) {
            const std::string name = e.path().filename().string();
            std::string ending;
            if (name.rfind(".varnik-", 0) == 0 && entry_time(name.substr(1), &ending) && ending.empty() &&
                e.is_directory(ec))
                out.push_back(name);
        }
        return out;
    }

    void expect_clean_sigterm_exit() {
        EXPECT_EQ(stop_with_sigterm(), 0) << run->agent->out();
        EXPECT_EQ(hidden_data_dirs(), std::vector<std::string>{});
    }

    std::unique_ptr<AgentWithCollector> run;
};

const JsonNode* process_with_pid(const JsonNode* processes, pid_t pid) {
    for (const JsonNode* p : children(processes))
        if (text_of(member(p, "PID")) == std::to_string(pid)) return p;
    return nullptr;
}

TEST_F(DataDirectoryTest, JsonByDefaultWithMembersInOrderAndTheInterceptedProcess) {
    const auto upload = data_directory_with_sleeper("", ".json.gz");
    ASSERT_TRUE(upload);
    ASSERT_EQ(upload->part_names(), with_form_fields({"datafile", "filename"}));

    const std::string text = gunzip(upload->part("datafile")->content);
    JsonTree doc = parse(text);
    ASSERT_TRUE(doc) << text.substr(0, 400);
    EXPECT_EQ(member_names(doc.get()), kTopMembers);
    EXPECT_EQ(member_names(member(doc.get(), "SystemInfo")), kSystemInfoMembers);
    EXPECT_EQ(text_of(member(member(doc.get(), "SystemInfo"), "CollectorID")), "4711");
    const JsonNode* system = member(doc.get(), "SystemSnapshot");
    EXPECT_EQ(member_names(system), kSystemSnapshotMembers);
    EXPECT_GT(strtoull(text_of(member(system, "Memory")).c_str(), nullptr, 10), 0u);
    EXPECT_EQ(numbers_in(doc.get()), 0u) << "every number is quoted";

    const JsonNode* process = process_with_pid(member(doc.get(), "ProcessSnapshots"), run->inner);
    ASSERT_NE(process, nullptr) << text.substr(0, 2000);
    size_t listed = 0;  // once the library reports it, polling no longer does
    for (const JsonNode* p : children(member(doc.get(), "ProcessSnapshots")))
        listed += text_of(member(p, "PID")) == std::to_string(run->inner);
    EXPECT_EQ(listed, 1u);
    EXPECT_EQ(member_names(process), kProcessMembers);
    EXPECT_EQ(text_of(member(process, "LibVer")), "112");
    EXPECT_EQ(text_of(member(process, "Status")), "Running");
    // The name is the executable's path, refreshed from /proc.
    std::error_code ec;
    EXPECT_EQ(text_of(member(process, "Name")),
              std::filesystem::read_symlink("/proc/" + std::to_string(run->inner) + "/exe", ec).string());
    const auto transactions = children(member(process, "Transaction"));
    ASSERT_EQ(transactions.size(), 1u);
    EXPECT_EQ(member_names(transactions[0]), kTransactionMembers);
    EXPECT_EQ(text_of(member(transactions[0], "PeerIP")), kPeerIP);
    EXPECT_EQ(text_of(member(transactions[0], "PeerPort")), std::to_string(kPeerPort));
    EXPECT_EQ(text_of(member(transactions[0], "TransRead")), "100");
    EXPECT_EQ(text_of(member(transactions[0], "TransSent")), "50");
    EXPECT_EQ(text_of(member(transactions[0], "Status")), "Open");
    EXPECT_FALSE(children(member(process, "Thread")).empty());
    const auto files = children(member(process, "File"));
    ASSERT_EQ(files.size(), 1u) << text.substr(0, 2000);
    EXPECT_EQ(text_of(children(files[0]).at(1)), kInterceptedFile);

    expect_clean_sigterm_exit();
}

// The platform's pattern picks out the written log file; the file it does not
// match stays in the file list.
TEST_F(DataDirectoryTest, AWrittenFileThePlatformMonitorsIsInTheFileMonitorList) {
    const char* log = "/var/log/app.log";
    const auto upload = data_directory_with_sleeper("FileMonitor [.]LOG$\n", ".json.gz",
                                                    {{log, kOpenedForReading | kSlotWritten},
                                                     {kInterceptedFile, kOpenedForReading | kSlotRead}});
    ASSERT_TRUE(upload);
    const std::string text = gunzip(upload->part("datafile")->content);
    JsonTree doc = parse(text);
    ASSERT_TRUE(doc) << text.substr(0, 400);
    const JsonNode* process = process_with_pid(member(doc.get(), "ProcessSnapshots"), run->inner);
    ASSERT_NE(process, nullptr) << text.substr(0, 2000);
    const auto row = [](const JsonNode* file) {
        std::vector<std::string> values;
        for (const JsonNode* v : children(file)) values.push_back(text_of(v));
        return values;
    };
    const auto monitored = children(member(process, "FileMonitor"));
    ASSERT_EQ(monitored.size(), 1u) << text.substr(0, 2000);
    EXPECT_EQ(row(monitored[0]), Names({"o", log, "r", "w"}));
    const auto files = children(member(process, "File"));
    ASSERT_EQ(files.size(), 1u) << text.substr(0, 2000);
    EXPECT_EQ(row(files[0]), Names({"o", kInterceptedFile, "r", "r"}));
    expect_clean_sigterm_exit();
}

const JsonNode* row_with_pid(const JsonNode* rows, pid_t pid) {
    for (const JsonNode* row : children(rows)) {
        const auto values = children(row);
        if (values.size() > kRowPID && number_of(values[kRowPID]) == pid) return row;
    }
    return nullptr;
}

// The collector configures no polled commands, so no polled_data part goes.
TEST_F(DataDirectoryTest, JvlWithSnapshotAndProcessRowsAndTheInterceptedProcess) {
    const auto upload = data_directory_with_sleeper("JVLDataFormat {\"SystemSnapshot\":1}\n", ".jvl");
    ASSERT_TRUE(upload);
    ASSERT_EQ(upload->part_names(), with_form_fields({"datafile", "filename", "processes"}));

    JsonTree snap = parse(upload->part("datafile")->content);
    ASSERT_TRUE(snap) << upload->part("datafile")->content.substr(0, 400);
    const auto system = children(snap.get());
    ASSERT_EQ(system.size(), kSystemRowSizeVersion1);
    EXPECT_EQ(number_of(system[0]), 1);
    EXPECT_GT(number_of(system[kSystemRowMemory]), 0);

    const std::string text = gunzip(upload->part("processes")->content);
    JsonTree rows = parse(text);
    ASSERT_TRUE(rows) << text.substr(0, 400);
    for (const JsonNode* row : children(rows.get())) EXPECT_EQ(children(row).size(), kProcessRowSize);
    const JsonNode* process = row_with_pid(rows.get(), run->inner);
    ASSERT_NE(process, nullptr) << text.substr(0, 2000);
    const auto values = children(process);
    EXPECT_EQ(text_of(values[kRowStatus]), "Running");
    EXPECT_EQ(number_of(values[kRowLibVer]), 112);
    const auto transactions = children(values[kRowTransactions]);
    ASSERT_EQ(transactions.size(), 1u);
    const auto t = children(transactions[0]);
    ASSERT_GT(t.size(), kTransRead);
    EXPECT_EQ(text_of(t[kTransPeerIP]), kPeerIP);
    EXPECT_EQ(number_of(t[kTransPeerPort]), kPeerPort);
    EXPECT_EQ(number_of(t[kTransSent]), 50);
    EXPECT_EQ(number_of(t[kTransRead]), 100);

    expect_clean_sigterm_exit();
}

// The collection thread's unfinished directory goes with it; a log upload file
// that another producer is still writing stays.
TEST_F(DataDirectoryTest, SigtermRemovesAnUnfinishedDataDirectoryOnly) {
    ASSERT_NO_FATAL_FAILURE(start(""));
    const std::string unfinished = kDataDir + "/.varnik-2026-12-21-H10-M00-S00-US000000";
    const std::string log_in_progress = kDataDir + "/.varnik-2026-12-21-H10-M00-S01-US000001-1.bin";
    EXPECT_EQ(run_program_beside(run->inner, {"/bin/mkdir", unfinished}).status, 0);
    EXPECT_EQ(run_program_beside(run->inner, {"/bin/touch", unfinished + "/s_snap.jvl", log_in_progress}).status, 0);
    ASSERT_EQ(hidden_data_dirs(), std::vector<std::string>{unfinished.substr(kDataDir.size() + 1)});
    expect_clean_sigterm_exit();
    EXPECT_TRUE(run->sandbox.exists(log_in_progress));
}

}  // namespace

// ---- Processes the library does not report, and the system files.

std::string proc_text(pid_t pid, const char* file) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The command line as the agent shows it: arguments joined by blanks.
std::string command_line_of(pid_t pid) {
    std::string args = proc_text(pid, "cmdline");
    while (!args.empty() && args.back() == '\0') args.pop_back();
    for (char& c : args)
        if (c == '\0') c = ' ';
    return args;
}

TEST_F(DataDirectoryTest, ProcessTheLibraryDoesNotReportIsListedWithLibVer0) {
    ASSERT_NO_FATAL_FAILURE(start(""));
    const auto upload = wait_data_directory(".json.gz", wall_now());
    ASSERT_TRUE(upload) << run->agent->out();
    const std::string text = gunzip(upload->part("datafile")->content);
    JsonTree doc = parse(text);
    ASSERT_TRUE(doc) << text.substr(0, 400);
    const JsonNode* processes = member(doc.get(), "ProcessSnapshots");
    const JsonNode* sleeper = process_with_pid(processes, run->inner);
    ASSERT_NE(sleeper, nullptr) << text.substr(0, 2000);
    EXPECT_EQ(member_names(sleeper), kProcessMembers);
    EXPECT_EQ(text_of(member(sleeper, "LibVer")), "0");
    EXPECT_EQ(text_of(member(sleeper, "Status")), "Running");
    std::error_code ec;
    EXPECT_EQ(text_of(member(sleeper, "Name")),
              std::filesystem::read_symlink("/proc/" + std::to_string(run->inner) + "/exe", ec).string());
    EXPECT_EQ(text_of(member(sleeper, "CommandLine")), command_line_of(run->inner));
    EXPECT_EQ(text_of(member(sleeper, "Uname")), "root");
    // The agent itself is one of the host's processes too.
    EXPECT_NE(process_with_pid(processes, run->agent_pid()), nullptr);
    expect_clean_sigterm_exit();
}

std::vector<RecordedRequest> system_file_uploads(const LocalCollector& c) {
    std::vector<RecordedRequest> out;
    for (const auto& r : c.requests())
        if (r.endpoint == Endpoint::Upload && r.field("filename").value_or("").find(".sys.json") != std::string::npos)
            out.push_back(r);
    return out;
}

TEST_F(DataDirectoryTest, SystemFilesAreTheInventoryAndARequestRepublishesTheActiveOne) {
    ASSERT_NO_FATAL_FAILURE(start(""));
    ASSERT_TRUE(wait_until([&] { return !system_file_uploads(*run->collector).empty(); }, 30s)) << run->agent->out();
    const RecordedRequest first = system_file_uploads(*run->collector).front();
    JsonTree file = parse(first.part("datafile")->content);
    ASSERT_TRUE(file) << first.part("datafile")->content.substr(0, 400);
    const Names prefix = {"time",    "CollectorVersion", "CollectorBuild", "OS",          "OSType",
                          "Uptime",  "Arch",             "Version",        "distro",      "description",
                          "PackageName", "CollectorId",  "Hostname",       "Username",    "Tenant",
                          "Processor", "Memory",         "SwapAndPhysicalTotal"};
    const Names names = member_names(file.get());
    ASSERT_GE(names.size(), prefix.size());
    EXPECT_EQ(Names(names.begin(), names.begin() + static_cast<long>(prefix.size())), prefix);
    EXPECT_EQ(text_of(member(file.get(), "OS")), "Solaris");
    EXPECT_EQ(children(member(file.get(), "Processor")).size(), static_cast<size_t>(sysconf(_SC_NPROCESSORS_ONLN)));
    EXPECT_GT(strtoull(text_of(member(file.get(), "Memory")).c_str(), nullptr, 10), 0u);

    // Once a file was accepted, the platform's request brings it back as
    // varnik-0.sys.json, followed by a new one.
    ASSERT_TRUE(wait_until([&] { return run->sandbox.exists(kDataDir + "/.varnik-active.sys.json"); }, 30s));
    const size_t before = system_file_uploads(*run->collector).size();
    const double asked = wall_now();
    run->collector->script(Endpoint::Upload, json_answer("{\"send_system_file\": 1}"));
    std::optional<RecordedRequest> republished, fresh;
    wait_until(
        [&] {
            const auto all = system_file_uploads(*run->collector);
            for (size_t i = before; i < all.size(); ++i) {
                if (all[i].field("filename") == "varnik-0.sys.json")
                    republished = all[i];
                else if (upload_time(all[i]) >= asked - 1)
                    fresh = all[i];
            }
            return republished && fresh;
        },
        60s);
    ASSERT_TRUE(republished) << run->agent->out();
    ASSERT_TRUE(fresh) << run->agent->out();
    EXPECT_TRUE(parse(republished->part("datafile")->content));
    EXPECT_TRUE(parse(fresh->part("datafile")->content));
    expect_clean_sigterm_exit();
}

// ---- Summaries over longer periods.

// The 35-value row of pid in procsums, or null.
const JsonNode* summary_row_with_pid(const JsonNode* rows, pid_t pid) {
    constexpr size_t kSummaryRowPID = 2;
    for (const JsonNode* row : children(rows)) {
        const auto values = children(row);
        if (values.size() > kSummaryRowPID && number_of(values[kSummaryRowPID]) == pid) return row;
    }
    return nullptr;
}

// With SummaryPeriod 60 the ticks of 20 s feed the summaries; an entry goes only
// at a minute's boundary, and none per tick. The first boundary may come one tick
// after the opening one, too soon for a process row, so the sleeper's row may
// wait for the second.
TEST_F(DataDirectoryTest, SummaryPeriodUploadsSystemAndProcessSummariesAtMinuteBoundaries) {
    ASSERT_NO_FATAL_FAILURE(start("SummaryPeriod 60\n"));
    std::optional<RecordedRequest> upload;
    std::string procsums;
    wait_until(
        [&] {
            for (const auto& r : run->collector->requests()) {
                if (!is_data_directory_upload(r, "_sum.jvl") || !r.part("procsums")) continue;
                JsonTree rows = parse(gunzip(r.part("procsums")->content));
                if (!summary_row_with_pid(rows.get(), run->inner)) continue;
                upload = r;
                procsums = gunzip(r.part("procsums")->content);
                return true;
            }
            return false;
        },
        160s);
    ASSERT_TRUE(upload) << run->agent->out();
    EXPECT_LT(std::fmod(upload_time(*upload), 60.0), kNameLateness) << *upload->field("filename");

    JsonTree system = parse(upload->part("datafile")->content);
    ASSERT_TRUE(system) << upload->part("datafile")->content.substr(0, 400);
    const auto values = children(system.get());
    ASSERT_EQ(values.size(), 24u);
    EXPECT_EQ(number_of(values[0]), 1);
    EXPECT_GE(number_of(values[18]), 2) << "samples in the period";
    for (size_t i = 19; i < 24; ++i) EXPECT_EQ(values[i]->tag, JSON_ARRAY) << i;
    for (const JsonNode* disk : children(values[19])) EXPECT_EQ(children(disk).size(), 4u);
    EXPECT_FALSE(children(values[21]).empty()) << "a processor row";
    for (const JsonNode* processor : children(values[21])) EXPECT_EQ(children(processor).size(), 5u);

    JsonTree rows = parse(procsums);
    const auto sleeper = children(summary_row_with_pid(rows.get(), run->inner));
    ASSERT_EQ(sleeper.size(), 35u);
    EXPECT_GE(number_of(sleeper[1]), 2) << "samples of the sleeper";
    EXPECT_EQ(text_of(sleeper[8]), "Running");
    EXPECT_EQ(number_of(sleeper[7]), 0) << "not reported by the library";

    for (const auto& r : run->collector->requests()) {
        EXPECT_FALSE(is_data_directory_upload(r, ".json.gz") || is_data_directory_upload(r, ".jvl"))
            << "a per-tick data directory: " << r.field("filename").value_or("");
    }
    expect_clean_sigterm_exit();
}
