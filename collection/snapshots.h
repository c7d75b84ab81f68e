// The snapshot classes: one sample each of the host (SystemSnapshot and its
// processor, disk, disk I/O and network device parts) and of a process with
// its transactions, threads and files. The probes and the process tree fill
// them; the data directory and the summaries report them into an open writer,
// as JSON objects with named members or as JVL rows of positional values.
// A report keeps no state of its own: two threads may report at once.
#pragma once

#include <cstdint>
#include <list>
#include <string>

struct _jsonOutFile;
struct jvl_output_t;

// Format of the data files: JSON objects, or JVL rows (any value but 0).
enum DatafileFormatType { eJSON = 0, eJVL = 1 };

// Bytes of jvl_output_t (the JVLDataFormat setting): byte 0 says the setting
// was given and valid, each further byte is the row version of one record type.
enum JvlRecordByte {
    JVL_GIVEN = 0,
    JVL_SYSTEM_SNAPSHOT = 1,               // 1: depth and swap appended to the system row
    JVL_PROCESSOR_SNAPSHOT = 2,            // rows start with 0
    JVL_DISK_SNAPSHOT = 3,                 // rows start with 0
    JVL_DISK_IO_SNAPSHOT = 4,              // rows start with 0
    JVL_NETWORK_DEVICE_SNAPSHOT = 5,       // 1: packet counters appended to interface rows
    JVL_LOG_MESSAGE_SNAPSHOT = 6,          // no report here
    JVL_NAGIOS_SCRIPT_SNAPSHOT = 7,        // no report here
    JVL_POLLED_DATA_SNAPSHOT = 8,          // 1: group id appended to polled-data rows
    JVL_JMX_SNAPSHOT = 9,                  // rows start with 0
    JVL_PROCESS_SNAPSHOT = 10,             // rows start with 0
    JVL_STATSD_SNAPSHOT = 11,
    JVL_THREAD_SNAPSHOT = 12,
    JVL_TRANSACTION_SNAPSHOT = 13,
    JVL_TVT_SNAPSHOT = 14,
    JVL_UNUSED = 15,
    JVL_SYSTEM_SUMMARY = 16,               // read by no report
    JVL_NETWORK_DEVICES_SUMMARY = 17,      // read by no report
};

class ProcessorSnapshot {
public:
    std::string Name;  // "Processor%d"
    uint64_t IdleTime = 0;    // µs since boot
    uint64_t KernelTime = 0;  // µs
    uint64_t UserTime = 0;    // µs

    void report(_jsonOutFile* out, DatafileFormatType format) const;
};

class DiskSnapshot {
public:
    std::string name;        // mount point
    uint64_t value = 0;      // MB available
    uint64_t inodeMax = 0;
    uint64_t inodeUsed = 0;

    void report(_jsonOutFile* out, DatafileFormatType format) const;
};

class DiskIOSnapshot {
public:
    std::string Name;             // disk device name
    uint64_t IOTime = 0;          // ms
    uint32_t WeightedIOTime = 0;  // ms

    void report(_jsonOutFile* out, DatafileFormatType format) const;
};

class NetworkDeviceSnapshot {
public:
    std::string Name;
    int status = 0;  // 1 up, 2 down
    uint64_t Recv = 0, Sent = 0, RxErrors = 0, TxErrors = 0, RxDiscards = 0, TxDiscards = 0;
    uint64_t RxUcastPkts = 0, TxUcastPkts = 0, RxMulticastPkts = 0, TxMulticastPkts = 0;
    uint64_t RxBroadcastPkts = 0, TxBroadcastPkts = 0;

    // version: the row version (byte 5 of jvl_output_t); not used in objects.
    void report(_jsonOutFile* out, DatafileFormatType format, int version) const;
};

class TvtSnapshot {
public:
    std::string a, b, c;

    // One row of the three texts.
    void report(_jsonOutFile* out) const;
};

class StatsdSnapshot {
public:
    std::string value;

    // An object with "value", or in rows the escaped text alone.
    void report(_jsonOutFile* out, DatafileFormatType format) const;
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

    // Nothing for a null writer. eJSON: the members "SystemInfo" and
    // "SystemSnapshot" into the object the caller has open; else one row.
    void report(_jsonOutFile* out, DatafileFormatType format, const jvl_output_t& jvl) const;
    void _report_old(_jsonOutFile* out) const;
    void _report_new(_jsonOutFile* out, const jvl_output_t& jvl) const;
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
    int Type = 3;    // 0 UDP, 1 TCP, 2 named pipe, 3 anything else
    int Socket = 2;  // 0 client, 1 server, 2 anything else
    uint32_t NumResponses = 0;
    uint64_t TotalResponseTime = 0;
    std::string Detail;
    std::string PeerIP;
    std::string SockIP;
    bool NonInterceptedSocket = false;
    uint64_t Inode = 0;
    bool UnixDomain = false;

    void report(_jsonOutFile* out, DatafileFormatType format) const;
    void _report_old(_jsonOutFile* out) const;
    void _report_new(_jsonOutFile* out) const;
};

class ThreadSnapshot {
public:
    uint64_t UserTime = 0;
    uint64_t ExitTime = 0;  // 0 while running
    uint64_t KernelTime = 0;
    uint32_t TID = 0;
    uint64_t StackSize = 0;  // bytes
    uint64_t CreateTime = 0;

    void report(_jsonOutFile* out, DatafileFormatType format) const;
};

// Which letters _get_file_attributes gives: how the file was opened, or what was done with it.
enum FileAttributeType { eFileOpenMode = 1, eFileActivity = 2 };

// The letters of one kind of file flag, NUL-terminated; held by the caller.
struct FileAttributeLetters {
    char text[16];
};

class FileSnapshot {
public:
    bool IsRename = false;
    uint64_t FileFlags = 0;  // activity and open-mode bits
    std::string Name;
    std::string NewName;  // only for a rename

    // Always a row: ["m", Name, NewName] for a rename, else ["o", Name, open-mode letters, activity letters].
    void report(_jsonOutFile* out) const;
    static FileAttributeLetters _get_file_attributes(uint64_t flags, FileAttributeType type);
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

    // A process that the library does not report (found by polling).
    bool is_nipd() const { return LibVer == 0; }

    void report(_jsonOutFile* out, DatafileFormatType format) const;
    void _report_old(_jsonOutFile* out) const;
    void _report_new(_jsonOutFile* out) const;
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
