#include "collection/snapshots.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

#include "daemon/qn_config.h"
#include "foundation/json.h"
#include "foundation/qn_json.h"
#include "support/read_file.h"

namespace {

struct TempFile {
    std::string path;
    TempFile() {
        char tmpl[] = "/tmp/snapshots_test.XXXXXX";
        const int fd = mkstemp(tmpl);
        if (fd >= 0) close(fd);
        path = tmpl;
    }
    ~TempFile() { unlink(path.c_str()); }
};

// The bytes a report leaves in a real data file. JSON data files keep the
// writer's quotes, JVL files switch them off.
template <class Fn>
std::string written(Fn report, bool quoted, bool pretty = false) {
    TempFile file;
    {
        JsonOutfile out(qn_openJsonOutfile(file.path.c_str()));
        EXPECT_NE(nullptr, out);
        qn_jsonOutfilePrettyPrint(out.get(), pretty);
        qn_jsonOutfileUseQuotes(out.get(), quoted);
        report(out.get());
    }
    return varnik_test::read_all(file.path);
}

jvl_output_t rows(uint8_t system, uint8_t network) {
    jvl_output_t jvl{};
    jvl.v[JVL_GIVEN] = 1;
    jvl.v[JVL_SYSTEM_SNAPSHOT] = system;
    jvl.v[JVL_NETWORK_DEVICE_SNAPSHOT] = network;
    return jvl;
}

SystemSnapshot sample_system() {
    SystemSnapshot s;
    s.CollectorID = "c-17";
    s.HostName = "ho\"st";
    s.Version = "0.182.0";
    s.Build = "98a03621";
    s.OS = s.OSType = "Solaris";
    s.time = "1700000000";
    s.Memory = 3221225472;               // 3 GB in use
    s.SwapAndPhysicalUsed = 3758096384;  // plus 512 MB of swap
    s.KernelTime = 11;
    s.UserTime = 22;
    s.IdleTime = 33;
    s.ProcessCount = 4;
    s.ThreadCount = 9;
    s.PageFaults = 5;
    s.Uptime = 86400;
    s.CollectionDurationInUs = 60000000;
    s.ProcessorQDepth = 2;
    s.LoadAverage = "0.52";
    s.processors.push_back({"Processor0", 1, 2, 3});
    s.processors.push_back({"Processor1", 4, 5, 6});
    s.disks.push_back({"/", 100, 200, 50});
    s.diskIOs.push_back({"vda", 1500, 2500});
    NetworkDeviceSnapshot lo;
    lo.Name = "lo";
    lo.status = 1;
    lo.Recv = 10;
    lo.Sent = 20;
    lo.RxErrors = 1;
    lo.TxErrors = 2;
    lo.RxUcastPkts = 3;
    lo.TxUcastPkts = 4;
    lo.RxMulticastPkts = 5;
    lo.TxMulticastPkts = 6;
    lo.RxBroadcastPkts = 7;
    lo.TxBroadcastPkts = 8;
    s.networkDevices.push_back(lo);
    NetworkDeviceSnapshot down;
    down.Name = "eth0";
    down.status = 2;
    down.Recv = 1;
    s.networkDevices.push_back(down);
    return s;
}

TEST(SystemSnapshotReport, JsonHasSystemInfoAndSystemSnapshotMembers) {
    const SystemSnapshot s = sample_system();
    const std::string text = written(
        [&](_jsonOutFile* out) {
            qn_jsonObjectOpen(out);
            s.report(out, eJSON, rows(1, 1));  // row versions do not reach objects
            qn_jsonObjectClose(out);
        },
        true);
    EXPECT_EQ(
        "{\"SystemInfo\" : {\"CollectorID\" : \"c-17\",\"OS\" : \"Solaris\",\"OSType\" : \"Solaris\","
        "\"HostName\" : \"ho\\\"st\",\"LastRxStatus\" : \"0\",\"time\" : \"1700000000\",\"timezone\" : \"GMT+0000\","
        "\"Version\" : \"0.182.0\",\"Build\" : \"98a03621\"},"
        "\"SystemSnapshot\" : {\"Name\" : \"SYSTEM\",\"CollectionDurationInUs\" : \"60000000\","
        "\"Memory\" : \"3221225472\",\"SwapAndPhysicalUsed\" : \"3758096384\",\"Flags\" : \"0\","
        "\"KernelTime\" : \"11\",\"UserTime\" : \"22\",\"IdleTime\" : \"33\",\"Uptime\" : \"86400\","
        "\"ProcessorQDepth\" : \"2\",\"Processor\" : ["
        "{\"Name\" : \"Processor0\",\"KernelTime\" : \"2\",\"UserTime\" : \"3\",\"IdleTime\" : \"1\"},"
        "{\"Name\" : \"Processor1\",\"KernelTime\" : \"5\",\"UserTime\" : \"6\",\"IdleTime\" : \"4\"}],"
        "\"LoadAverage\" : \"0.52\",\"ProcessCount\" : \"4\",\"ThreadCount\" : \"9\",\"ReadBytes\" : \"0\","
        "\"WriteBytes\" : \"0\",\"PageFaults\" : \"5\",\"ContextSwitches\" : \"0\","
        "\"Disk\" : [{\"name\" : \"/\",\"value\" : \"100\",\"inodeMax\" : \"200\",\"inodeUsed\" : \"50\"}],"
        "\"DiskIO\" : [{\"Name\" : \"vda\",\"IOTime\" : \"1500\",\"WeightedIOTime\" : \"2500\"}],"
        "\"NetworkDevice\" : ["
        "{\"Name\" : \"lo\",\"Recv\" : \"10\",\"Sent\" : \"20\",\"up\" : \"1\",\"RxErrors\" : \"1\","
        "\"TxErrors\" : \"2\",\"RxDiscards\" : \"0\",\"TxDiscards\" : \"0\",\"RxUcastPkts\" : \"3\","
        "\"TxUcastPkts\" : \"4\"},"
        "{\"Name\" : \"eth0\",\"Recv\" : \"1\",\"Sent\" : \"0\",\"up\" : \"0\",\"RxErrors\" : \"0\","
        "\"TxErrors\" : \"0\",\"RxDiscards\" : \"0\",\"TxDiscards\" : \"0\",\"RxUcastPkts\" : \"0\","
        "\"TxUcastPkts\" : \"0\"}]}}",
        text);
    EXPECT_TRUE(qn_json_validate(text.c_str()));
}

TEST(SystemSnapshotReport, JvlRowsOfBothVersions) {
    const std::string head =
        "\"SYSTEM\",\"Solaris\",\"ho\\\"st\",3221225472,11,22,33,0,0,"
        "[[0,1,\"Processor0\",2,3],[0,4,\"Processor1\",5,6]],4,9,0,0,5,0,"
        "[[0,\"/\",100,\"\",200,50]],[[0,\"vda\",1500,2500]],";
    const std::string lo0 = "[0,\"lo\",10,20,1,2,0,0,3,4,1]";
    const std::string eth0 = "[0,\"eth0\",1,0,0,0,0,0,0,0,0]";
    const std::string lo1 = "[1,\"lo\",10,20,1,2,0,0,3,4,1,5,6,7,8]";
    const std::string eth1 = "[1,\"eth0\",1,0,0,0,0,0,0,0,0,0,0,0,0]";
    const std::string tail = ",[],86400,60000000,\"0.52\"";
    const struct {
        uint8_t system, network;
        std::string row;  // 24 values, or 26 with the depth and swap; interfaces of 11 or 15
    } cases[] = {
        {0, 0, "[0," + head + "[" + lo0 + "," + eth0 + "]" + tail + "]"},
        {1, 0, "[1," + head + "[" + lo0 + "," + eth0 + "]" + tail + ",2,3758096384]"},
        {0, 1, "[0," + head + "[" + lo1 + "," + eth1 + "]" + tail + "]"},
        {1, 1, "[1," + head + "[" + lo1 + "," + eth1 + "]" + tail + ",2,3758096384]"},
    };
    const SystemSnapshot s = sample_system();
    for (const auto& c : cases) {
        const jvl_output_t jvl = rows(c.system, c.network);
        // Reports to no writer, in either format, leave the written row alone.
        EXPECT_EQ(c.row, written(
                             [&](_jsonOutFile* out) {
                                 s.report(nullptr, eJSON, jvl);
                                 s.report(out, eJVL, jvl);
                                 s.report(nullptr, eJVL, jvl);
                             },
                             false))
            << int(c.system) << int(c.network);
    }
    // The reports ask only whether the format is JSON.
    EXPECT_EQ(cases[0].row, written([&](_jsonOutFile* out) { s.report(out, DatafileFormatType(7), rows(0, 0)); }, false));
}

TEST(SystemSnapshotReport, PartsInADataFileAsTheWriterLaysThemOut) {
    const DiskSnapshot disk{"/", 100, 200, 50};
    EXPECT_EQ("[\n  {\n    \"name\" : \"/\",\n    \"value\" : \"100\",\n    \"inodeMax\" : \"200\",\n"
              "    \"inodeUsed\" : \"50\"\n  }\n]\n",
              written(
                  [&](_jsonOutFile* out) {
                      qn_jsonArrayOpen(out);
                      disk.report(out, eJSON);
                      qn_jsonArrayClose(out);
                  },
                  true, true));
    const DiskIOSnapshot io{"nvme0n1", 6000000000, 123};
    EXPECT_EQ("[\n  0,\n  \"nvme0n1\",\n  6000000000,\n  123\n]\n",
              written([&](_jsonOutFile* out) { io.report(out, eJVL); }, false, true));
}

TEST(SystemSnapshotReport, RecordsWithoutACaller) {
    const TvtSnapshot tvt{"a", "b\"", "c"};
    EXPECT_EQ("[\"a\",\"b\"\",\"c\"]", written([&](_jsonOutFile* out) { tvt.report(out); }, false));
    const StatsdSnapshot statsd{"x:1|c\n\"y\""};
    EXPECT_EQ("{\"value\" : \"x:1|c\\n\\\"y\\\"\"}", written([&](_jsonOutFile* out) { statsd.report(out, eJSON); }, true));
    EXPECT_EQ("\"x:1|c\\n\\\"y\\\"\"", written([&](_jsonOutFile* out) { statsd.report(out, eJVL); }, false));
}

// 2024-01-02 03:04:05.678901 and 03:04:07.000001 UTC, in 100 ns since 1601.
constexpr uint64_t kAccept = 133486382456789010ull;
constexpr uint64_t kClose = 133486382470000010ull;

TransactionSnapshot sample_transaction() {
    TransactionSnapshot t;
    t.SockFlags = 0x5;
    t.TransAcceptTime = kAccept;
    t.TransCloseTime = kClose;
    t.PeerPort = 443;
    t.SockPort = 50000;
    t.TransSent = 70;
    t.TransRead = 80;
    t.ThreadId = 4322;
    t.SD = 9;
    t.Type = 1;
    t.Socket = 0;
    t.NumResponses = 2;
    t.TotalResponseTime = 150;
    t.PeerIP = "10.0.0.2";
    t.SockIP = "10.0.0.1";
    return t;
}

const std::string kTransactionTimes =
    "\"TransAcceptTime\" : \"2024:01:02:03:04:05:678901\",\"TransCloseTime\" : \"2024:01:02:03:04:07:000001\","
    "\"SockIP\" : \"10.0.0.1\",\"SockPort\" : \"50000\",\"PeerIP\" : \"10.0.0.2\",\"PeerPort\" : \"443\","
    "\"TransRead\" : \"80\",\"TransSent\" : \"70\",\"ThreadId\" : \"4322\",\"TotalResponseTime\" : \"150\","
    "\"NumResponses\" : \"2\",\"TotalTransactionTime\" : \"150\",\"TotalTransactions\" : \"2\","
    "\"SockFlags\" : \"0x05\"";
const std::string kTransactionObject =
    "{\"SD\" : \"9\",\"Status\" : \"Closed\",\"Type\" : \"TCP\",\"Socket\" : \"Client\"," + kTransactionTimes + "}";
const std::string kTransactionRow =
    "[0,\"Closed\",\"10.0.0.2\",443,\"10.0.0.1\",50000,70,80,\"2024:01:02:03:04:07:000001\","
    "\"2024:01:02:03:04:05:678901\",4322,\"TCP\",\"Client\",2,150,2,150,\"\",9,0,\"0x05\"]";

TEST(TransactionSnapshotReport, ObjectsByKindOfSocket) {
    TransactionSnapshot plain = sample_transaction();
    TransactionSnapshot server = sample_transaction();
    server.NonInterceptedSocket = true;
    server.Open = true;
    server.Socket = 1;
    TransactionSnapshot local = sample_transaction();
    local.UnixDomain = true;
    local.Inode = 777;
    local.Type = 2;
    local.Socket = 9;
    TransactionSnapshot odd = sample_transaction();
    odd.Type = 3;
    const struct {
        const TransactionSnapshot& t;
        std::string object;
    } cases[] = {
        {plain, kTransactionObject},
        {server, "{\"SD\" : \"9\",\"NonInterceptedSocket\" : \"True\",\"Status\" : \"Open\",\"Type\" : \"TCP\","
                 "\"Socket\" : \"Server\"," + kTransactionTimes + "}"},
        {local, "{\"SD\" : \"9\",\"Status\" : \"Closed\",\"Type\" : \"NamedPipe\",\"Socket\" : \"Unknown\"," +
                    kTransactionTimes + ",\"Domain\" : \"AF_UNIX\",\"Inode\" : \"777\"}"},
        {odd, "{\"SD\" : \"9\",\"Status\" : \"Closed\",\"Type\" : \"Unknown\",\"Socket\" : \"Client\"," +
                  kTransactionTimes + "}"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.object, written([&](_jsonOutFile* out) { c.t.report(out, eJSON); }, true));
}

// A transaction nothing was learnt about yet is of no known type or role.
TEST(TransactionSnapshotReport, NewOneHasUnknownTypeAndRole) {
    const TransactionSnapshot t;
    EXPECT_EQ(t.Type, 3);
    EXPECT_EQ(t.Socket, 2);
    const std::string text = written([&](_jsonOutFile* out) { t.report(out, eJSON); }, true);
    EXPECT_NE(text.find("\"Type\" : \"Unknown\",\"Socket\" : \"Unknown\""), std::string::npos) << text;
}

TEST(TransactionSnapshotReport, RowCarriesNeitherMark) {
    TransactionSnapshot t = sample_transaction();
    EXPECT_EQ(kTransactionRow, written([&](_jsonOutFile* out) { t.report(out, eJVL); }, false));
    t.NonInterceptedSocket = true;
    t.UnixDomain = true;
    t.Inode = 777;
    t.Detail = "q\"";
    EXPECT_EQ("[0,\"Closed\",\"10.0.0.2\",443,\"10.0.0.1\",50000,70,80,\"2024:01:02:03:04:07:000001\","
              "\"2024:01:02:03:04:05:678901\",4322,\"TCP\",\"Client\",2,150,2,150,\"q\\\"\",9,777,\"0x05\"]",
              written([&](_jsonOutFile* out) { t.report(out, eJVL); }, false));
}

ProcessSnapshot sample_process() {
    ProcessSnapshot p;
    p.Name = "httpd";
    p.CommandLine = "httpd -f \"/etc/h.conf\"";
    p.Uname = "www";
    p.Running = false;
    p.PID = 4321;
    p.PPID = 1;
    p.CreateTime = 133000000000000005ull;
    p.ExitTime = 133000000600000009ull;
    p.UserTime = 1000;
    p.KernelTime = 2000;
    p.SockRead = 300;
    p.SockWrite = 400;
    p.SockSends = 5;
    p.SockRecv = 6;
    p.WorkingSet = 8192;
    p.PrivateMemory = 4096;
    p.PageFaultCount = 7;
    p.FileRead = 11;
    p.FileWrite = 12;
    p.LibVer = 3;
    p.ProcessFlags = 0x1F;
    p.MinorFaults = 99;
    p.transactions.push_back(sample_transaction());
    ThreadSnapshot th;
    th.UserTime = 10;
    th.KernelTime = 20;
    th.TID = 4322;
    th.StackSize = 8192;
    th.CreateTime = 5;
    p.threads.push_back(th);
    p.files.push_back({false, 0x43, "/var/log/a b", ""});
    p.files.push_back({true, 0, "/tmp/x", "/tmp/y"});
    p.fileMonitor.push_back({false, 0x300, "/etc/passwd", ""});
    return p;
}

TEST(ProcessSnapshotReport, ObjectOfAnExitedProcess) {
    const ProcessSnapshot p = sample_process();
    EXPECT_EQ(
        "{\"LibVer\" : \"3\",\"PID\" : \"4321\",\"PPID\" : \"1\",\"Name\" : \"httpd\","
        "\"CommandLine\" : \"httpd -f \\\"/etc/h.conf\\\"\",\"CreateTime\" : \"13300000000000000\","
        "\"ExitTime\" : \"13300000060000000\",\"UserTime\" : \"1000\",\"KernelTime\" : \"2000\","
        "\"Status\" : \"Exited\",\"SockRead\" : \"300\",\"SockWrite\" : \"400\",\"SockSends\" : \"5\","
        "\"SockRecv\" : \"6\",\"Transactions\" : \"1\",\"Uname\" : \"www\",\"WorkingSet\" : \"8192\","
        "\"PrivateMemory\" : \"4096\",\"PageFaultCount\" : \"7\",\"FileRead\" : \"11\",\"FileWrite\" : \"12\","
        "\"Arch\" : \"64\",\"Transaction\" : [" + kTransactionObject + "],"
        "\"File\" : [[\"o\",\"/var/log/a b\",\"rw\",\"r\"],[\"m\",\"/tmp/x\",\"/tmp/y\"]],\"Registry\" : [],"
        "\"FileMonitor\" : [[\"o\",\"/etc/passwd\",\"\",\"cd\"]],\"RegMonitor\" : [],"
        "\"Thread\" : [{\"TID\" : \"4322\",\"StackSize\" : \"8192\",\"CreateTime\" : \"5\",\"ExitTime\" : \"0\","
        "\"UserTime\" : \"10\",\"KernelTime\" : \"20\"}],\"LogMsgs\" : [],\"LogInfo\" : \"0\","
        "\"LogWarning\" : \"0\",\"LogCritical\" : \"0\"}",
        written([&](_jsonOutFile* out) { p.report(out, eJSON); }, true));
}

TEST(ProcessSnapshotReport, RowsOf35Values) {
    const ProcessSnapshot p = sample_process();
    EXPECT_EQ("[0,\"httpd\",\"httpd -f \\\"/etc/h.conf\\\"\",11,12,"
              "[[\"o\",\"/var/log/a b\",\"rw\",\"r\"],[\"m\",\"/tmp/x\",\"/tmp/y\"]],"
              "[[\"o\",\"/etc/passwd\",\"\",\"cd\"]],[],[],[" + kTransactionRow + "],1,1000,2000,300,6,5,400,"
              "4321,1,[[0,10,0,20,4322,8192,5]],[],0,0,0,7,8192,13300000000000000,\"Exited\",\"www\","
              "13300000060000000,3,\"0x1F\",4096,99,0]",
              written([&](_jsonOutFile* out) { p.report(out, eJVL); }, false));

    ProcessSnapshot fresh;  // a 64-bit process without lists
    fresh.Running = true;
    EXPECT_TRUE(fresh.Is64);
    EXPECT_TRUE(fresh.is_nipd());
    EXPECT_EQ("[0,\"\",\"\",0,0,[],[],[],[],[],0,0,0,0,0,0,0,0,0,[],[],0,0,0,0,0,0,\"Running\",\"\",0,0,\"0x00\",0,0,0]",
              written([&](_jsonOutFile* out) { fresh.report(out, eJVL); }, false));
    const std::string object = written([&](_jsonOutFile* out) { fresh.report(out, eJSON); }, true);
    EXPECT_NE(std::string::npos, object.find("\"ExitTime\" : \"0\""));
    EXPECT_NE(std::string::npos, object.find("\"Status\" : \"Running\""));
    EXPECT_NE(std::string::npos, object.find("\"Transactions\" : \"0\""));
    EXPECT_NE(std::string::npos, object.find("\"Transaction\" : [],"));
    EXPECT_NE(std::string::npos, object.find("\"Arch\" : \"64\""));
}

TEST(FileSnapshotReport, LetterTable) {
    const struct {
        uint64_t flags;
        FileAttributeType type;
        const char* letters;
    } cases[] = {
        {0x43, eFileOpenMode, "rw"},
        {0x43, eFileActivity, "r"},
        {0x300, eFileActivity, "cd"},  // created and closed: deleted too
        {0x200, eFileActivity, ""},
        {0x700, eFileActivity, "cd"},
        {0x1300, eFileActivity, "cdd"},
        {0x403F, eFileOpenMode, "rwctaex"},
        {0x3DC0, eFileActivity, "rwcdsdN"},
        {0x3DC0, eFileOpenMode, ""},
        {0x403F, eFileActivity, ""},
        {0x100000001ull, eFileOpenMode, "r"},
        {~0ull, FileAttributeType(3), ""},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(c.letters, FileSnapshot::_get_file_attributes(c.flags, c.type).text)
            << std::hex << c.flags << " " << c.type;
}

TEST(FileSnapshotReport, RowsInBothFormats) {
    const FileSnapshot rename{true, 0x43, "/a\"b", "/c"};
    const FileSnapshot used{false, 0x300, "/d", ""};
    for (bool quoted : {true, false}) {
        EXPECT_EQ("[\"m\",\"/a\\\"b\",\"/c\"]", written([&](_jsonOutFile* out) { rename.report(out); }, quoted));
        EXPECT_EQ("[\"o\",\"/d\",\"\",\"cd\"]", written([&](_jsonOutFile* out) { used.report(out); }, quoted));
    }
}

}  // namespace
