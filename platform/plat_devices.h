// Linux readers of devices: the mount table, I/O times of whole disks
// (CD-ROMs left out), and network interfaces with their flags, hardware
// addresses, counters, speed and addresses. Used by collection/qn_os.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/plat_file.h"

struct ifaddrs;

namespace plat {

// The mount table as a stream of entries; close reports whether it closed.
FILE* open_mount_table(const char* root = plat::root());
struct MountEntry {
    const char* special;
    const char* mount_point;
    const char* fs_type;
    const char* options;
};
// Fields point into buf, valid until the next call.
bool read_mount(FILE* table, MountEntry& out, Buffer& buf);
bool close_mount_table(FILE* table);

struct DiskIo {
    char name[32];
    uint64_t io_ms;        // time spent doing I/O
    uint64_t weighted_ms;  // I/O time weighted by queue length
    uint64_t reads, writes, read_bytes, written_bytes;
};
// Whole disks of /proc/diskstats that have a device, in its order, without
// CD-ROMs; at most max entries. Returns the number filled, -1 when unreadable.
int read_disk_io(DiskIo* out, int max, const char* root = plat::root());

// Names of the interfaces holding an IPv4 address (aliases as "eth0:1"), in
// the order SIOCGIFCONF lists them, each once; their number, or -1 when the
// socket or the request fails.
int interface_names(std::vector<std::string>* names);
// Interface flags (IFF_*); false when they cannot be read.
bool interface_flags(const char* name, unsigned& flags);
// Hardware address of the device behind a listed name; its length, 0 for none.
int interface_hwaddr(const char* name, uint8_t* addr, int size, const char* root = plat::root());

struct LinkCounters {
    uint64_t rbytes, obytes, ierrors, oerrors, ifspeed;  // ifspeed in bit/s
    uint64_t multixmt, multircv, brdcstxmt, brdcstrcv, opackets, ipackets;
};
// Counters of the device behind a listed name; counters Linux lacks stay 0.
// False when the device has no statistics.
bool link_counters(const char* name, LinkCounters& out, const char* root = plat::root());

// The address list of the machine, released on scope exit.
class InterfaceAddresses {
public:
    InterfaceAddresses();
    ~InterfaceAddresses();
    InterfaceAddresses(const InterfaceAddresses&) = delete;
    InterfaceAddresses& operator=(const InterfaceAddresses&) = delete;
    const ifaddrs* first() const { return list_; }
private:
    ifaddrs* list_ = nullptr;
};

}  // namespace plat
