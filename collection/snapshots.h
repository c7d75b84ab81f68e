// The snapshot classes: one sample each of the host (SystemSnapshot and its
// processor, disk, disk I/O and network device parts) and of a process with
// its transactions, threads and files. The probes and the process tree fill
// them; the data directory and the summaries report them.
#pragma once

#include <cstdint>
#include <list>
#include <string>

struct _jsonOutFile;
struct jvl_output_t;

// Format of the data files: JSON objects, or JVL rows (any value but 0).
enum DatafileFormatType { eJSON = 0, eJVL = 1 };

class ProcessorSnapshot {
public:
    std::string Name;  // "Processor%d"
    uint64_t IdleTime = 0;    // µs since boot
    uint64_t KernelTime = 0;  // µs
    uint64_t UserTime = 0;    // µs
};

class DiskSnapshot {
public:
    std::string name;        // mount point
    uint64_t value = 0;      // MB available
    uint64_t inodeMax = 0;
    uint64_t inodeUsed = 0;
};

class DiskIOSnapshot {
public:
    std::string Name;             // disk device name
    uint64_t IOTime = 0;          // ms
    uint32_t WeightedIOTime = 0;  // ms
};

class NetworkDeviceSnapshot {
public:
    std::string Name;
    int status = 0;  // 1 up, 2 down
    uint64_t Recv = 0, Sent = 0, RxErrors = 0, TxErrors = 0, RxDiscards = 0, TxDiscards = 0;
    uint64_t RxUcastPkts = 0, TxUcastPkts = 0, RxMulticastPkts = 0, TxMulticastPkts = 0;
    uint64_t RxBroadcastPkts = 0, TxBroadcastPkts = 0;
};

class TvtSnapshot {
public:
    std::string a, b, c;
};

class StatsdSnapshot {
public:
    std::string value;
};

class SystemSnapshot {
public:
    std::string CollectorID;
    std::string HostName;
    std::string Version;
    std::string Build;
    std::string OS;
    std::string OSType;
    std::string time;  // seconds since 1970, decimal
    uint32_t LastRxStatus = 0;
    std::string Name = "SYSTEM";
    uint32_t Flags = 0;
    uint64_t Memory = 0;               // bytes in use
    uint64_t SwapAndPhysicalUsed = 0;  // bytes
    uint64_t KernelTime = 0;           // µs since boot, all processors
    uint64_t UserTime = 0;
    uint64_t IdleTime = 0;
    uint32_t ProcessCount = 0;
    uint32_t ThreadCount = 0;
    uint64_t ReadBytes = 0;
    uint64_t WriteBytes = 0;
    uint32_t PageFaults = 0;
    uint32_t ContextSwitches = 0;
    std::list<ProcessorSnapshot> processors;
    std::list<DiskSnapshot> disks;
    std::list<DiskIOSnapshot> diskIOs;
    std::list<NetworkDeviceSnapshot> networkDevices;
    std::list<TvtSnapshot> tvts;  // never filled
    uint64_t Uptime = 0;                  // s
    uint64_t CollectionDurationInUs = 0;
    uint32_t ProcessorQDepth = 0;
    std::string LoadAverage;

    // Nothing for a null writer; eJSON: the members "SystemInfo" and "SystemSnapshot"
    // into the caller's open object; else one row.
    void report(_jsonOutFile* out, DatafileFormatType format, const jvl_output_t& jvl);
};

class TransactionSnapshot {
public:
    bool Open = false;
    uint32_t SockFlags = 0;
    uint64_t TransAcceptTime = 0;  // 100 ns since 1601
    uint64_t TransCloseTime = 0;   // 0 while open
    uint16_t PeerPort = 0;
    uint16_t SockPort = 0;
    uint64_t TransSent = 0;
    uint64_t TransRead = 0;
    uint32_t ThreadId = 0;
    uint64_t SD = 0;
    int Type = 0;    // 0 UDP, 1 TCP, 2 named pipe
    int Socket = 0;  // 0 client, 1 server
    uint32_t NumResponses = 0;
    uint64_t TotalResponseTime = 0;
    std::string Detail;
    std::string PeerIP;
    std::string SockIP;
    bool NonInterceptedSocket = false;
    uint64_t Inode = 0;
    bool UnixDomain = false;
};

class ThreadSnapshot {
public:
    uint64_t UserTime = 0;
    uint64_t ExitTime = 0;  // 0 while running
    uint64_t KernelTime = 0;
    uint32_t TID = 0;
    uint64_t StackSize = 0;  // bytes
    uint64_t CreateTime = 0;
};

class FileSnapshot {
public:
    bool IsRename = false;
    uint64_t FileFlags = 0;
    std::string Name;
    std::string NewName;  // only for a rename
};

class ProcessSnapshot {
public:
    std::list<TransactionSnapshot> transactions;
    std::list<ThreadSnapshot> threads;
    std::list<FileSnapshot> files;
    std::list<FileSnapshot> fileMonitor;
    std::list<std::string> registry;    // never filled here
    std::list<std::string> regMonitor;  // never filled here
    std::string Name;
    std::string CommandLine;
    std::string Uname;
    bool Running = false;
    uint64_t PID = 0;
    uint64_t PPID = 0;
    uint64_t CreateTime = 0;  // 100 ns since 1601
    uint64_t ExitTime = 0;    // 0 while running
    uint64_t UserTime = 0;    // µs
    uint64_t KernelTime = 0;  // µs
    uint64_t SockRead = 0;
    uint64_t SockWrite = 0;
    uint64_t SockSends = 0;
    uint64_t SockRecv = 0;
    uint64_t WorkingSet = 0;     // bytes
    uint64_t PrivateMemory = 0;  // bytes
    uint64_t PageFaultCount = 0;
    uint64_t FileRead = 0;
    uint64_t FileWrite = 0;
    uint32_t LibVer = 0;  // 0: not reported by the library
    uint64_t ProcessFlags = 0;
    uint64_t MinorFaults = 0;
    bool Is64 = true;  // this host runs 64-bit processes
    bool ShortLived = false;

    // eJSON: one object; else one row.
    void report(_jsonOutFile* out, DatafileFormatType format);
};

// ---- Polled-data and JMX results, as the collection thread takes them from the
// ---- results store; written as rows into polled_data and jmx_data.

class PolledDataSnapshot {
public:
    int32_t ec = 0;  // the script's status
    std::string name;
    std::string value;         // the script's output
    std::string collect_time;  // start of the run, UTC "YYYY:MM:DD:hh:mm:ss:uuuuuu"
    uint64_t groupid = 0;      // 0: no group

    // eJSON: one object; else one row, ending with the group id when its row version is set.
    void report(_jsonOutFile* out, DatafileFormatType format, const jvl_output_t& jvl) const;
};

class JmxSnapshot {
public:
    std::string name;
    uint64_t groupid = 0;
    uint64_t pid = 0;  // the Java process
    std::string vm_name;
    uint64_t time = 0;       // ms since 1970
    uint64_t errorCode = 0;  // the result's status, widened with its sign
    std::string output;

    // Always one row: JMX results have no object form.
    void report(_jsonOutFile* out, const jvl_output_t& jvl) const;
};
