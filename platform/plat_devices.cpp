#include "platform/plat_devices.h"

#include <algorithm>
#include <cstring>
#include <ifaddrs.h>
#include <mntent.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace plat {

namespace {

constexpr size_t kPath = 4096;

// sysfs knows devices, not the alias labels of their addresses.
std::string device_of(const char* listed) {
    const char* colon = strchr(listed, ':');
    return colon ? std::string(listed, static_cast<size_t>(colon - listed)) : std::string(listed);
}

bool read_number(const char* path, uint64_t& v) {
    Buffer buf;
    if (!read_file(path, buf)) return false;
    const char* p = buf.data();
    return parse_u64(p, p + buf.size(), v);
}

bool exists(const char* path) {
    struct stat st;
    return stat(path, &st) == 0;
}

// A disk's device type 5 is a CD-ROM (SCSI TYPE_ROM); sr* are the kernel's CD-ROM names.
bool is_cdrom(const char* root, std::string_view name) {
    if (name.substr(0, 2) == "sr") return true;
    char path[kPath];
    uint64_t type;
    return make_path(path, sizeof path, root, "/sys/block/%.*s/device/type", static_cast<int>(name.size()),
                     name.data()) &&
           read_number(path, type) && type == 5;
}

bool whole_disk(const char* root, std::string_view name) {
    char path[kPath];
    return make_path(path, sizeof path, root, "/sys/block/%.*s/device", static_cast<int>(name.size()),
                     name.data()) &&
           exists(path) && !is_cdrom(root, name);
}

Fd dgram_socket() { return Fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)); }

}  // namespace

FILE* open_mount_table(const char* root) {
    char path[kPath];
    return make_path(path, sizeof path, root, "/proc/self/mounts") ? setmntent(path, "r") : nullptr;
}

bool read_mount(FILE* table, MountEntry& out, Buffer& buf) {
    mntent e;
    char* area = buf.reserve_tail(8192);
    if (!getmntent_r(table, &e, area, 8192)) return false;
    out = {e.mnt_fsname, e.mnt_dir, e.mnt_type, e.mnt_opts};
    return true;
}

bool close_mount_table(FILE* table) { return table && endmntent(table) == 1; }

int read_disk_io(DiskIo* out, int max, const char* root) {
    char path[kPath];
    Buffer buf;
    if (!make_path(path, sizeof path, root, "/proc/diskstats") || !read_file(path, buf)) return -1;
    int n = 0;
    std::string_view text = buf.view();
    while (!text.empty() && n < max) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        const char* p = line.data();
        const char* end = p + line.size();
        skip_field(p, end);  // major
        skip_field(p, end);  // minor
        skip_blanks(p, end);
        const char* name = p;
        skip_field(p, end);
        std::string_view dev(name, static_cast<size_t>(p - name));
        // reads, merged, sectors, ms, writes, merged, sectors, ms, in flight, io ms, weighted ms
        uint64_t f[11];
        bool full = true;
        for (uint64_t& v : f) full = full && parse_u64(p, end, v);
        if (!full || dev.empty() || dev.size() >= sizeof out[n].name || !whole_disk(root, dev)) continue;
        DiskIo& d = out[n++];
        memcpy(d.name, dev.data(), dev.size());
        d.name[dev.size()] = '\0';
        d.reads = f[0];
        d.read_bytes = f[2] * 512;
        d.writes = f[4];
        d.written_bytes = f[6] * 512;
        d.io_ms = f[9];
        d.weighted_ms = f[10];
    }
    return n;
}

int interface_names(std::vector<std::string>* names) {
    Fd s = dgram_socket();
    if (!s.ok()) return -1;
    // Grow the request until the answer leaves room: the list may grow meanwhile.
    std::vector<ifreq> reqs(16);
    ifconf ifc{};
    for (;;) {
        ifc.ifc_len = static_cast<int>(reqs.size() * sizeof(ifreq));
        ifc.ifc_req = reqs.data();
        if (ioctl(s.get(), SIOCGIFCONF, &ifc) != 0) return -1;
        if (static_cast<size_t>(ifc.ifc_len) < reqs.size() * sizeof(ifreq)) break;
        reqs.resize(reqs.size() * 2);
    }
    // Linux lists one entry per address; an interface is one name, listed once.
    std::vector<std::string> own;
    std::vector<std::string>& out = names ? *names : own;
    out.clear();
    const int listed = ifc.ifc_len / static_cast<int>(sizeof(ifreq));
    for (int i = 0; i < listed; ++i) {
        std::string name(reqs[i].ifr_name, strnlen(reqs[i].ifr_name, IFNAMSIZ));
        if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(std::move(name));
    }
    return static_cast<int>(out.size());
}

bool interface_flags(const char* name, unsigned& flags) {
    Fd s = dgram_socket();
    if (!s.ok() || strlen(name) >= IFNAMSIZ) return false;
    ifreq r{};
    memcpy(r.ifr_name, name, strlen(name));
    if (ioctl(s.get(), SIOCGIFFLAGS, &r) != 0) return false;
    flags = static_cast<unsigned short>(r.ifr_flags);
    return true;
}

int interface_hwaddr(const char* name, uint8_t* addr, int size, const char* root) {
    char path[kPath];
    Buffer buf;
    if (!make_path(path, sizeof path, root, "/sys/class/net/%s/address", device_of(name).c_str()) ||
        !read_file(path, buf))
        return 0;
    int n = 0;
    const char* p = buf.data();
    const char* end = p + buf.size();
    while (p + 1 < end && n < size) {
        unsigned v;
        if (sscanf(p, "%2x", &v) != 1) break;
        addr[n++] = static_cast<uint8_t>(v);
        p += 2;
        if (p >= end || *p != ':') break;
        ++p;
    }
    return n;
}

bool link_counters(const char* name, LinkCounters& out, const char* root) {
    const std::string dev = device_of(name);
    char path[kPath];
    if (!make_path(path, sizeof path, root, "/sys/class/net/%s/statistics", dev.c_str()) || !exists(path))
        return false;
    struct Row {
        const char* file;
        uint64_t LinkCounters::*field;
    };
    static constexpr Row kRows[] = {
        {"rx_bytes", &LinkCounters::rbytes},     {"tx_bytes", &LinkCounters::obytes},
        {"rx_errors", &LinkCounters::ierrors},   {"tx_errors", &LinkCounters::oerrors},
        {"multicast", &LinkCounters::multircv},  {"rx_packets", &LinkCounters::ipackets},
        {"tx_packets", &LinkCounters::opackets},
    };
    out = LinkCounters{};
    for (const Row& r : kRows) {
        uint64_t v = 0;
        if (make_path(path, sizeof path, root, "/sys/class/net/%s/statistics/%s", dev.c_str(), r.file) &&
            read_number(path, v))
            out.*r.field = v;
    }
    // speed is in Mb/s; virtual links refuse to tell it.
    uint64_t mbps = 0;
    if (make_path(path, sizeof path, root, "/sys/class/net/%s/speed", dev.c_str()) && read_number(path, mbps))
        out.ifspeed = mbps * 1000000ull;
    return true;
}

InterfaceAddresses::InterfaceAddresses() {
    if (getifaddrs(&list_) != 0) list_ = nullptr;
}

InterfaceAddresses::~InterfaceAddresses() {
    if (list_) freeifaddrs(list_);
}

}  // namespace plat
