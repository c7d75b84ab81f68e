// Reports of the snapshot classes. Every value goes straight into the
// writer; texts and numbers are never copied on the way, and the few texts
// built here (time texts, file letters) live on the stack of the report.
#include "collection/snapshots.h"

#include <initializer_list>
#include <utility>

#include "daemon/qn_config.h"
#include "foundation/qn_json.h"
#include "foundation/qn_time_util.h"

namespace {

using NamedNumber = std::pair<const char*, uint64_t>;

void numbers(_jsonOutFile* out, std::initializer_list<uint64_t> values) {
    for (uint64_t v : values) qn_jsonU64Value(out, v);
}

void named_numbers(_jsonOutFile* out, std::initializer_list<NamedNumber> members) {
    for (const NamedNumber& m : members) qn_jsonNamedU64Value(out, m.first, m.second);
}

void empty_array(_jsonOutFile* out) {
    qn_jsonArrayOpen(out);
    qn_jsonArrayClose(out);
}

void named_empty_array(_jsonOutFile* out, const char* name) {
    qn_jsonMemberName(out, name);
    empty_array(out);
}

// An array of every element's report, with the arguments given.
template <class List, class... Args>
void report_all(_jsonOutFile* out, const List& list, Args... args) {
    qn_jsonArrayOpen(out);
    for (const auto& element : list) element.report(out, args...);
    qn_jsonArrayClose(out);
}

template <class List, class... Args>
void named_report_all(_jsonOutFile* out, const char* name, const List& list, Args... args) {
    qn_jsonMemberName(out, name);
    report_all(out, list, args...);
}

// A 1601 stamp as its UTC text, year to microseconds (0: now).
struct TimeText {
    char text[64];
    explicit TimeText(uint64_t stamp) { qn_time_to_string(stamp, text, sizeof text); }
};

const char* running_text(bool running) { return running ? "Running" : "Exited"; }
const char* open_text(bool open) { return open ? "Open" : "Closed"; }

const char* transport_text(int type) {
    switch (type) {
        case 0: return "UDP";
        case 1: return "TCP";
        case 2: return "NamedPipe";
        default: return "Unknown";
    }
}

const char* role_text(int role) {
    switch (role) {
        case 0: return "Client";
        case 1: return "Server";
        default: return "Unknown";
    }
}

struct FileLetter {
    FileAttributeType type;
    uint64_t bit;
    char letter;
};

// Searched in this order; every entry of the asked type whose bit is set adds its letter.
constexpr FileLetter kFileLetters[] = {
    {eFileOpenMode, 0x1, 'r'},    {eFileOpenMode, 0x2, 'w'},    {eFileOpenMode, 0x4, 'c'},
    {eFileOpenMode, 0x8, 't'},    {eFileOpenMode, 0x10, 'a'},   {eFileOpenMode, 0x20, 'e'},
    {eFileOpenMode, 0x4000, 'x'}, {eFileActivity, 0x40, 'r'},   {eFileActivity, 0x80, 'w'},
    {eFileActivity, 0x100, 'c'},  {eFileActivity, 0x400, 'd'},  {eFileActivity, 0x800, 's'},
    {eFileActivity, 0x1000, 'd'}, {eFileActivity, 0x2000, 'N'},
};
static_assert(sizeof kFileLetters / sizeof kFileLetters[0] < sizeof(FileAttributeLetters::text));

// Created and then closed within one cycle: reported as created and deleted.
constexpr uint64_t kFileCreatedAndClosed = 0x100 | 0x200;
constexpr uint64_t kFileDeleted = 0x400;

}  // namespace

// ---- System side ----

void ProcessorSnapshot::report(_jsonOutFile* out, DatafileFormatType format) const {
    if (format == eJSON) {
        qn_jsonObjectOpen(out);
        qn_jsonNamedStringValue(out, "Name", Name.c_str());
        named_numbers(out, {{"KernelTime", KernelTime}, {"UserTime", UserTime}, {"IdleTime", IdleTime}});
        qn_jsonObjectClose(out);
        return;
    }
    qn_jsonArrayOpen(out);
    numbers(out, {0, IdleTime});
    qn_jsonStringValue(out, Name.c_str());
    numbers(out, {KernelTime, UserTime});
    qn_jsonArrayClose(out);
}

void DiskSnapshot::report(_jsonOutFile* out, DatafileFormatType format) const {
    if (format == eJSON) {
        qn_jsonObjectOpen(out);
        qn_jsonNamedEscapeStringValue(out, "name", name.c_str());
        named_numbers(out, {{"value", value}, {"inodeMax", inodeMax}, {"inodeUsed", inodeUsed}});
        qn_jsonObjectClose(out);
        return;
    }
    qn_jsonArrayOpen(out);
    qn_jsonU64Value(out, 0);
    qn_jsonEscapeStringValue(out, name.c_str());
    qn_jsonU64Value(out, value);
    qn_jsonStringValue(out, "");
    numbers(out, {inodeMax, inodeUsed});
    qn_jsonArrayClose(out);
}

void DiskIOSnapshot::report(_jsonOutFile* out, DatafileFormatType format) const {
    if (format == eJSON) {
        qn_jsonObjectOpen(out);
        qn_jsonNamedEscapeStringValue(out, "Name", Name.c_str());
        named_numbers(out, {{"IOTime", IOTime}, {"WeightedIOTime", WeightedIOTime}});
        qn_jsonObjectClose(out);
        return;
    }
    qn_jsonArrayOpen(out);
    qn_jsonU64Value(out, 0);
    qn_jsonEscapeStringValue(out, Name.c_str());
    numbers(out, {IOTime, WeightedIOTime});
    qn_jsonArrayClose(out);
}

void NetworkDeviceSnapshot::report(_jsonOutFile* out, DatafileFormatType format, int version) const {
    const uint64_t up = status == 1 ? 1 : 0;
    if (format == eJSON) {
        qn_jsonObjectOpen(out);
        qn_jsonNamedEscapeStringValue(out, "Name", Name.c_str());
        named_numbers(out, {{"Recv", Recv}, {"Sent", Sent}, {"up", up}, {"RxErrors", RxErrors},
                            {"TxErrors", TxErrors}, {"RxDiscards", RxDiscards}, {"TxDiscards", TxDiscards},
                            {"RxUcastPkts", RxUcastPkts}, {"TxUcastPkts", TxUcastPkts}});
        qn_jsonObjectClose(out);
        return;
    }
    qn_jsonArrayOpen(out);
    qn_jsonU64Value(out, static_cast<uint32_t>(version));
    qn_jsonEscapeStringValue(out, Name.c_str());
    numbers(out, {Recv, Sent, RxErrors, TxErrors, RxDiscards, TxDiscards, RxUcastPkts, TxUcastPkts, up});
    if (version > 0) numbers(out, {RxMulticastPkts, TxMulticastPkts, RxBroadcastPkts, TxBroadcastPkts});
    qn_jsonArrayClose(out);
}

void TvtSnapshot::report(_jsonOutFile* out) const {
    qn_jsonArrayOpen(out);
    for (const std::string* text : {&a, &b, &c}) qn_jsonStringValue(out, text->c_str());
    qn_jsonArrayClose(out);
}

void StatsdSnapshot::report(_jsonOutFile* out, DatafileFormatType format) const {
    if (format == eJSON) {
        qn_jsonObjectOpen(out);
        qn_jsonNamedEscapeStringValue(out, "value", value.c_str());
        qn_jsonObjectClose(out);
        return;
    }
    qn_jsonEscapeStringValue(out, value.c_str());
}

void SystemSnapshot::report(_jsonOutFile* out, DatafileFormatType format, const jvl_output_t& jvl) const {
    if (!out) return;
    if (format == eJSON)
        _report_old(out);
    else
        _report_new(out, jvl);
}

void SystemSnapshot::_report_old(_jsonOutFile* out) const {
    qn_jsonMemberName(out, "SystemInfo");
    qn_jsonObjectOpen(out);
    qn_jsonNamedStringValue(out, "CollectorID", CollectorID.c_str());
    qn_jsonNamedStringValue(out, "OS", OS.c_str());
    qn_jsonNamedStringValue(out, "OSType", OSType.c_str());
    qn_jsonNamedEscapeStringValue(out, "HostName", HostName.c_str());
    qn_jsonNamedU64Value(out, "LastRxStatus", LastRxStatus);
    qn_jsonNamedStringValue(out, "time", time.c_str());
    qn_jsonNamedStringValue(out, "timezone", "GMT+0000");
    qn_jsonNamedStringValue(out, "Version", Version.c_str());
    qn_jsonNamedStringValue(out, "Build", Build.c_str());
    qn_jsonObjectClose(out);

    qn_jsonMemberName(out, "SystemSnapshot");
    qn_jsonObjectOpen(out);
    qn_jsonNamedStringValue(out, "Name", Name.c_str());
    named_numbers(out, {{"CollectionDurationInUs", CollectionDurationInUs}, {"Memory", Memory},
                        {"SwapAndPhysicalUsed", SwapAndPhysicalUsed}, {"Flags", Flags}, {"KernelTime", KernelTime},
                        {"UserTime", UserTime}, {"IdleTime", IdleTime}, {"Uptime", Uptime},
                        {"ProcessorQDepth", ProcessorQDepth}});
    named_report_all(out, "Processor", processors, eJSON);
    qn_jsonNamedStringValue(out, "LoadAverage", LoadAverage.c_str());
    named_numbers(out, {{"ProcessCount", ProcessCount}, {"ThreadCount", ThreadCount}, {"ReadBytes", ReadBytes},
                        {"WriteBytes", WriteBytes}, {"PageFaults", PageFaults}, {"ContextSwitches", ContextSwitches}});
    named_report_all(out, "Disk", disks, eJSON);
    named_report_all(out, "DiskIO", diskIOs, eJSON);
    named_report_all(out, "NetworkDevice", networkDevices, eJSON, 0);
    qn_jsonObjectClose(out);
}

void SystemSnapshot::_report_new(_jsonOutFile* out, const jvl_output_t& jvl) const {
    const uint8_t version = jvl.v[JVL_SYSTEM_SNAPSHOT];
    qn_jsonArrayOpen(out);
    qn_jsonU64Value(out, version);
    qn_jsonStringValue(out, Name.c_str());
    qn_jsonStringValue(out, OS.c_str());
    qn_jsonEscapeStringValue(out, HostName.c_str());
    numbers(out, {Memory, KernelTime, UserTime, IdleTime, 0, 0});
    report_all(out, processors, eJVL);
    numbers(out, {ProcessCount, ThreadCount, ReadBytes, WriteBytes, PageFaults, ContextSwitches});
    report_all(out, disks, eJVL);
    report_all(out, diskIOs, eJVL);
    report_all(out, networkDevices, eJVL, static_cast<int>(jvl.v[JVL_NETWORK_DEVICE_SNAPSHOT]));
    empty_array(out);
    numbers(out, {Uptime, CollectionDurationInUs});
    qn_jsonEscapeStringValue(out, LoadAverage.c_str());
    if (version != 0) numbers(out, {ProcessorQDepth, SwapAndPhysicalUsed});
    qn_jsonArrayClose(out);
}

// ---- Process side ----

FileAttributeLetters FileSnapshot::_get_file_attributes(uint64_t flags, FileAttributeType type) {
    if ((flags & kFileCreatedAndClosed) == kFileCreatedAndClosed) flags |= kFileDeleted;
    FileAttributeLetters letters{};
    size_t n = 0;
    for (const FileLetter& entry : kFileLetters)
        if (entry.type == type && (flags & entry.bit) != 0) letters.text[n++] = entry.letter;
    return letters;
}

void FileSnapshot::report(_jsonOutFile* out) const {
    qn_jsonArrayOpen(out);
    if (IsRename) {
        qn_jsonStringValue(out, "m");
        qn_jsonEscapeStringValue(out, Name.c_str());
        qn_jsonEscapeStringValue(out, NewName.c_str());
    } else {
        qn_jsonStringValue(out, "o");
        qn_jsonEscapeStringValue(out, Name.c_str());
        qn_jsonStringValue(out, _get_file_attributes(FileFlags, eFileOpenMode).text);
        qn_jsonStringValue(out, _get_file_attributes(FileFlags, eFileActivity).text);
    }
    qn_jsonArrayClose(out);
}

void ThreadSnapshot::report(_jsonOutFile* out, DatafileFormatType format) const {
    if (format == eJSON) {
        qn_jsonObjectOpen(out);
        named_numbers(out, {{"TID", TID}, {"StackSize", StackSize}, {"CreateTime", CreateTime},
                            {"ExitTime", ExitTime}, {"UserTime", UserTime}, {"KernelTime", KernelTime}});
        qn_jsonObjectClose(out);
        return;
    }
    qn_jsonArrayOpen(out);
    numbers(out, {0, UserTime, ExitTime, KernelTime, TID, StackSize, CreateTime});
    qn_jsonArrayClose(out);
}

void TransactionSnapshot::report(_jsonOutFile* out, DatafileFormatType format) const {
    if (format == eJSON)
        _report_old(out);
    else
        _report_new(out);
}

void TransactionSnapshot::_report_old(_jsonOutFile* out) const {
    qn_jsonObjectOpen(out);
    qn_jsonNamedU64Value(out, "SD", SD);
    if (NonInterceptedSocket) qn_jsonNamedStringValue(out, "NonInterceptedSocket", "True");
    qn_jsonNamedStringValue(out, "Status", open_text(Open));
    qn_jsonNamedStringValue(out, "Type", transport_text(Type));
    qn_jsonNamedStringValue(out, "Socket", role_text(Socket));
    qn_jsonNamedStringValue(out, "TransAcceptTime", TimeText(TransAcceptTime).text);
    qn_jsonNamedStringValue(out, "TransCloseTime", TimeText(TransCloseTime).text);
    qn_jsonNamedEscapeStringValue(out, "SockIP", SockIP.c_str());
    qn_jsonNamedU64Value(out, "SockPort", SockPort);
    qn_jsonNamedEscapeStringValue(out, "PeerIP", PeerIP.c_str());
    named_numbers(out, {{"PeerPort", PeerPort}, {"TransRead", TransRead}, {"TransSent", TransSent},
                        {"ThreadId", ThreadId}, {"TotalResponseTime", TotalResponseTime},
                        {"NumResponses", NumResponses}, {"TotalTransactionTime", TotalResponseTime},
                        {"TotalTransactions", NumResponses}});
    qn_jsonNamedHex64Value(out, "SockFlags", SockFlags);
    if (UnixDomain) {
        qn_jsonNamedStringValue(out, "Domain", "AF_UNIX");
        qn_jsonNamedU64Value(out, "Inode", Inode);
    }
    qn_jsonObjectClose(out);
}

void TransactionSnapshot::_report_new(_jsonOutFile* out) const {
    qn_jsonArrayOpen(out);
    qn_jsonU64Value(out, 0);
    qn_jsonStringValue(out, open_text(Open));
    qn_jsonEscapeStringValue(out, PeerIP.c_str());
    qn_jsonU64Value(out, PeerPort);
    qn_jsonEscapeStringValue(out, SockIP.c_str());
    numbers(out, {SockPort, TransSent, TransRead});
    qn_jsonStringValue(out, TimeText(TransCloseTime).text);
    qn_jsonStringValue(out, TimeText(TransAcceptTime).text);
    qn_jsonU64Value(out, ThreadId);
    qn_jsonStringValue(out, transport_text(Type));
    qn_jsonStringValue(out, role_text(Socket));
    numbers(out, {NumResponses, TotalResponseTime, NumResponses, TotalResponseTime});
    qn_jsonEscapeStringValue(out, Detail.c_str());
    numbers(out, {SD, Inode});
    qn_jsonHex64Value(out, SockFlags);
    qn_jsonArrayClose(out);
}

void ProcessSnapshot::report(_jsonOutFile* out, DatafileFormatType format) const {
    if (format == eJSON)
        _report_old(out);
    else
        _report_new(out);
}

void ProcessSnapshot::_report_old(_jsonOutFile* out) const {
    qn_jsonObjectOpen(out);
    named_numbers(out, {{"LibVer", LibVer}, {"PID", PID}, {"PPID", PPID}});
    qn_jsonNamedEscapeStringValue(out, "Name", Name.c_str());
    qn_jsonNamedEscapeStringValue(out, "CommandLine", CommandLine.c_str());
    named_numbers(out, {{"CreateTime", CreateTime / 10}, {"ExitTime", ExitTime / 10}, {"UserTime", UserTime},
                        {"KernelTime", KernelTime}});
    qn_jsonNamedStringValue(out, "Status", running_text(Running));
    named_numbers(out, {{"SockRead", SockRead}, {"SockWrite", SockWrite}, {"SockSends", SockSends},
                        {"SockRecv", SockRecv}, {"Transactions", transactions.size()}});
    qn_jsonNamedEscapeStringValue(out, "Uname", Uname.c_str());
    named_numbers(out, {{"WorkingSet", WorkingSet}, {"PrivateMemory", PrivateMemory},
                        {"PageFaultCount", PageFaultCount}, {"FileRead", FileRead}, {"FileWrite", FileWrite}});
    qn_jsonNamedStringValue(out, "Arch", Is64 ? "64" : "32");
    named_report_all(out, "Transaction", transactions, eJSON);
    named_report_all(out, "File", files);
    named_empty_array(out, "Registry");
    named_report_all(out, "FileMonitor", fileMonitor);
    named_empty_array(out, "RegMonitor");
    named_report_all(out, "Thread", threads, eJSON);
    named_empty_array(out, "LogMsgs");
    for (const char* name : {"LogInfo", "LogWarning", "LogCritical"}) qn_jsonNamedStringValue(out, name, "0");
    qn_jsonObjectClose(out);
}

void ProcessSnapshot::_report_new(_jsonOutFile* out) const {
    qn_jsonArrayOpen(out);
    qn_jsonU64Value(out, 0);
    qn_jsonEscapeStringValue(out, Name.c_str());
    qn_jsonEscapeStringValue(out, CommandLine.c_str());
    numbers(out, {FileRead, FileWrite});
    report_all(out, files);
    report_all(out, fileMonitor);
    empty_array(out);
    empty_array(out);
    report_all(out, transactions, eJVL);
    numbers(out, {transactions.size(), UserTime, KernelTime, SockRead, SockRecv, SockSends, SockWrite, PID, PPID});
    report_all(out, threads, eJVL);
    empty_array(out);
    numbers(out, {0, 0, 0, PageFaultCount, WorkingSet, CreateTime / 10});
    qn_jsonStringValue(out, running_text(Running));
    qn_jsonEscapeStringValue(out, Uname.c_str());
    numbers(out, {ExitTime / 10, LibVer});
    qn_jsonHex64Value(out, ProcessFlags);
    numbers(out, {PrivateMemory, MinorFaults, 0});
    qn_jsonArrayClose(out);
}
